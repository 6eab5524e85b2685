# All dependencies are Debian packages installed by scripts/setup.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(Protobuf REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(CURL REQUIRED)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
find_program(PROTOC protoc REQUIRED)
if(TOLVANE_BENCH)
  find_package(benchmark REQUIRED)
endif()

# The source revision printed by the version line: a 40-digit commit id fixed at configure time.
execute_process(
  COMMAND git rev-parse HEAD
  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
  OUTPUT_VARIABLE TOLVANE_REVISION
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET)
if(NOT TOLVANE_REVISION MATCHES "^[0-9a-f]{40}$")
  set(TOLVANE_REVISION "0000000000000000000000000000000000000000")
endif()

# tolvane_build_info: <tolvane/build_info.hpp> with the program version and source revision.
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/generated/tolvane/build_info.hpp" CONTENT [[
#pragma once
#include <string_view>
namespace tolvane::build_info {
inline constexpr std::string_view version = "@PROJECT_VERSION@";
inline constexpr std::string_view revision = "@TOLVANE_REVISION@";
}  // namespace tolvane::build_info
]] @ONLY)
add_library(tolvane_build_info INTERFACE)
target_include_directories(tolvane_build_info INTERFACE "${CMAKE_BINARY_DIR}/generated")

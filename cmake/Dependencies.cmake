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

# tolvane_build_info: <tolvane/build_info.hpp> with the program version, and the source revision (the
# checkout's commit id) in a source file that a step of every build refreshes, so the version line follows
# new commits without a reconfigure. The step rewrites the file only when the id changed; Ninja then sees
# it unchanged and rebuilds nothing.
find_package(Git QUIET)
set(TOLVANE_REVISION_SOURCE "${CMAKE_BINARY_DIR}/generated/build_revision.cpp")
set(_tolvane_revision_command
  "${CMAKE_COMMAND}" "-DSOURCE_DIR=${CMAKE_SOURCE_DIR}" "-DOUTPUT=${TOLVANE_REVISION_SOURCE}"
  "-DGIT_EXECUTABLE=${GIT_EXECUTABLE}" -P "${CMAKE_SOURCE_DIR}/cmake/write_revision.cmake")
execute_process(COMMAND ${_tolvane_revision_command} COMMAND_ERROR_IS_FATAL ANY)
add_custom_target(tolvane_revision
  COMMAND ${_tolvane_revision_command}
  BYPRODUCTS "${TOLVANE_REVISION_SOURCE}"
  COMMENT "Reading the source revision"
  VERBATIM)
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/generated/tolvane/build_info.hpp" CONTENT [[
#pragma once
#include <string_view>
namespace tolvane::build_info {
inline constexpr std::string_view version = "@PROJECT_VERSION@";
// The commit id of the source tree at the last build, or forty zeros outside a git checkout.
extern const std::string_view revision;
}  // namespace tolvane::build_info
]] @ONLY)
add_library(tolvane_build_info STATIC "${TOLVANE_REVISION_SOURCE}")
add_dependencies(tolvane_build_info tolvane_revision)
target_include_directories(tolvane_build_info PUBLIC "${CMAKE_BINARY_DIR}/generated")

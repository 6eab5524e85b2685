include(GoogleTest)

# Warnings for the project's own code only; dependencies' headers are included as system headers.
set(TOLVANE_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
# g++ 12 at -O2 inlines Asio's coroutine frame allocator and then flags the frame's own operator delete as
# mismatched with it, a false positive on every optimised awaitable function.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TOLVANE_WARNINGS -Wno-mismatched-new-delete)
endif()

# tolvane_component(NAME [DEPS target...] [PRIVATE_DEPS target...] [TEST_DEPS target...] [RESOURCE_LOCK name])
#
# Declares the component of the current folder: a static library tolvane_<NAME> from src/**/*.cpp with
# the public headers in include/, and, when tests/*.cpp exist, one GoogleTest program
# tolvane_<NAME>_tests labelled "unit" whose cases ctest runs one by one.
function(tolvane_component name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  set(target tolvane_${name})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                         PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  if(sources)
    target_compile_options(${target} PRIVATE ${TOLVANE_WARNINGS})
  endif()
  set(lock)
  if(ARG_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  tolvane_tests(${name} DIR "${CMAKE_CURRENT_SOURCE_DIR}/tests" LABEL unit DEPS ${target} ${ARG_TEST_DEPS} ${lock})
endfunction()

# Test programs are compiled in unity batches: their sources include the same heavy headers (GoogleTest,
# Asio, grpc++, the module under test), and a batch parses them once for several files. Every preset
# builds them this way, so a file-scope name that two test files of one program share breaks every build,
# not only CI's (tests/README.md says how test files keep their helpers apart).
set(TOLVANE_TEST_UNITY_BATCH 4 CACHE STRING "Test sources compiled together in one unity batch (0: all of a program, 1: each alone)")

# tolvane_tests(NAME DIR dir LABEL label DEPS target... [TWO_SLOT_SUITES suite...] [SHARED_SUITES suite...]
#               [RESOURCE_LOCK name])
# One GoogleTest program from DIR/*.cpp, its cases registered with ctest under LABEL, each case on its own
# (a process of its own, one of ctest's -j slots). RESOURCE_LOCK: every case holds the named lock, for
# programs whose cases use one fixed resource (a fixed port).
#
# TWO_SLOT_SUITES: the cases of these suites are counted as two of ctest's slots (PROCESSORS 2), for the
# few that take every core they get (a load generator at a whole appliance), beside which another test's
# program starts under the sanitizer builds would outlast the deadlines the system keeps (a proxy worker
# has 15 s to connect to its pipe).
#
# SHARED_SUITES: each of these suites is ONE ctest entry, named SUITE.*, that runs the program with
# --gtest_filter=SUITE.* in one process, so that the suite's SetUpTestSuite (an appliance started once,
# say) is shared by its cases; a suite whose cases each start their own gains nothing from it. Use it only
# for a suite whose cases merely read what that SetUpTestSuite built: a case that changes it makes the
# cases after it depend on the order and on one another. A failed case fails the entry, and a repeat
# (ctest --repeat until-pass:2) runs the whole suite again. A parameterised suite is named with its
# instantiation's prefix ("Phases/InterruptedRestart"). A suite may be in both lists.
function(tolvane_tests name)
  cmake_parse_arguments(ARG "" "DIR;LABEL;RESOURCE_LOCK" "DEPS;TWO_SLOT_SUITES;SHARED_SUITES" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  if(NOT tests)
    return()
  endif()
  set(exe tolvane_${name}_tests)
  add_executable(${exe} ${tests})
  if(NOT TOLVANE_TEST_UNITY_BATCH EQUAL 1)
    set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TOLVANE_TEST_UNITY_BATCH})
  endif()
  target_compile_options(${exe} PRIVATE ${TOLVANE_WARNINGS})
  target_include_directories(${exe} PRIVATE "${ARG_DIR}")
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${exe} PRIVATE TOLVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                            TOLVANE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(common LABELS ${ARG_LABEL} TIMEOUT 300)
  if(ARG_RESOURCE_LOCK)
    list(APPEND common RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  # The cases of a two-slot suite that is not shared are discovered on their own, with their weight.
  set(two_slot_filter "")
  set(excluded "")
  foreach(suite IN LISTS ARG_TWO_SLOT_SUITES)
    if(NOT suite IN_LIST ARG_SHARED_SUITES)
      string(APPEND two_slot_filter ":${suite}.*")
    endif()
  endforeach()
  foreach(suite IN LISTS ARG_TWO_SLOT_SUITES ARG_SHARED_SUITES)
    string(APPEND excluded ":${suite}.*")
  endforeach()
  if(two_slot_filter)
    string(SUBSTRING "${two_slot_filter}" 1 -1 two_slot_filter)
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${two_slot_filter}"
                         PROPERTIES ${common} PROCESSORS 2)
  endif()
  if(excluded)
    string(SUBSTRING "${excluded}" 1 -1 excluded)
    set(filter TEST_FILTER "-${excluded}")
  else()
    set(filter "")
  endif()
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${filter}
                       PROPERTIES ${common} PROCESSORS 1)
  foreach(suite IN LISTS ARG_SHARED_SUITES)
    set(processors 1)
    if(suite IN_LIST ARG_TWO_SLOT_SUITES)
      set(processors 2)
    endif()
    add_test(NAME "${suite}.*" COMMAND ${exe} "--gtest_filter=${suite}.*")
    # Its cases' deadlines add up, as one of them would have had 300 s.
    set_tests_properties("${suite}.*" PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 900 PROCESSORS ${processors})
    if(ARG_RESOURCE_LOCK)
      set_tests_properties("${suite}.*" PROPERTIES RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
    endif()
  endforeach()
endfunction()

# The programs allocate on every request (header fields, strings, coroutine frames); tcmalloc's
# thread-cached fast path costs a fraction of glibc's malloc/free there. The sanitizer builds keep their
# own allocator, which they need to find memory faults.
option(TOLVANE_TCMALLOC "Link the programs with tcmalloc (gperftools' minimal build) when it is installed" ON)
if(TOLVANE_TCMALLOC AND NOT TOLVANE_SANITIZE)
  pkg_check_modules(TCMALLOC_MINIMAL IMPORTED_TARGET libtcmalloc_minimal)
  if(NOT TCMALLOC_MINIMAL_FOUND)
    message(STATUS "libtcmalloc_minimal not found: the programs use the C library's allocator")
  endif()
endif()

# tolvane_program(NAME SOURCES file... DEPS target...): an executable of the project's own code.
function(tolvane_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TOLVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  # The sanitizer builds' programs are position-dependent: the agent is hundreds of megabytes there, and as
  # a PIE each of its starts applies five million relocations first, over a second of a core for every
  # program a test runs (AddressSanitizer keeps its shadow mapping for a fixed-address program as well).
  if(TOLVANE_SANITIZE)
    target_link_options(${name} PRIVATE -no-pie)
  endif()
  if(TARGET PkgConfig::TCMALLOC_MINIMAL)
    target_link_libraries(${name} PRIVATE PkgConfig::TCMALLOC_MINIMAL)
  endif()
endfunction()

# tolvane_subdirectories(): adds every child folder of the current one that has a CMakeLists.txt, so
# components under sim/ and bench/ need no shared list.
function(tolvane_subdirectories)
  file(GLOB children LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(dir IN LISTS children)
    if(IS_DIRECTORY "${dir}" AND EXISTS "${dir}/CMakeLists.txt")
      add_subdirectory("${dir}")
    endif()
  endforeach()
endfunction()

# Simulator programs are collected in one folder so tests and the demo can put it first on PATH.
set(TOLVANE_SIM_BIN_DIR "${CMAKE_BINARY_DIR}/sim/bin")

# tolvane_sim_program(NAME SOURCES file... DEPS target... [OUTPUT_NAME name])
# A stand-in program written to build/<preset>/sim/bin/<OUTPUT_NAME or NAME>.
function(tolvane_sim_program name)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  tolvane_program(${name} SOURCES ${ARG_SOURCES} "${CMAKE_SOURCE_DIR}/sim/common/no_leak_check.cpp" DEPS ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${TOLVANE_SIM_BIN_DIR}")
  if(ARG_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME "${ARG_OUTPUT_NAME}")
  endif()
  set_property(GLOBAL APPEND PROPERTY TOLVANE_SIM_PROGRAMS ${name})
endfunction()

# tolvane_fuzz_target(NAME SOURCE file DEPS target... CORPUS dir)
# A libFuzzer entry point (LLVMFuzzerTestOneInput). Every build gets NAME_replay, which feeds each file of
# CORPUS to the entry point and is run by ctest (label "fuzz"); with TOLVANE_FUZZ=ON under clang the real
# fuzzer NAME is built too.
option(TOLVANE_FUZZ "Build libFuzzer programs (clang only)" OFF)
function(tolvane_fuzz_target name)
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS" "DEPS" ${ARGN})
  add_executable(${name}_replay ${ARG_SOURCE} "${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp")
  target_compile_options(${name}_replay PRIVATE ${TOLVANE_WARNINGS})
  target_link_libraries(${name}_replay PRIVATE ${ARG_DEPS})
  add_test(NAME ${name}.corpus COMMAND ${name}_replay "${ARG_CORPUS}")
  set_tests_properties(${name}.corpus PROPERTIES LABELS fuzz TIMEOUT 300)
  if(TOLVANE_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${name} ${ARG_SOURCE})
    target_compile_options(${name} PRIVATE ${TOLVANE_WARNINGS} -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    add_dependencies(tolvane_fuzzers ${name} ${name}_replay)
    set_property(GLOBAL APPEND PROPERTY TOLVANE_FUZZ_TARGETS "${name}\t$<TARGET_FILE:${name}>\t${ARG_CORPUS}")
  endif()
endfunction()

# Under TOLVANE_FUZZ, the target tolvane_fuzzers builds every fuzzer and its replay program, and
# fuzz_targets.tsv in the build folder lists them (name, program, corpus folder; one a line) for
# scripts/fuzz.
if(TOLVANE_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_custom_target(tolvane_fuzzers)
  function(_tolvane_write_fuzz_list)
    get_property(rows GLOBAL PROPERTY TOLVANE_FUZZ_TARGETS)
    list(JOIN rows "\n" text)
    file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/fuzz_targets.tsv" CONTENT "${text}\n")
  endfunction()
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _tolvane_write_fuzz_list)
endif()

# Writes the source file that defines tolvane::build_info::revision, the commit id the version line prints.
#
#   cmake -DSOURCE_DIR=<source tree> -DOUTPUT=<file.cpp> [-DGIT_EXECUTABLE=<git>] -P write_revision.cmake
#
# Run at every build, not only at configure time: a value fixed when the build directory was configured
# goes stale with the next commit. The file is rewritten only when its text changes, so a build at the
# same commit compiles and links nothing again.
#
# The revision is `git rev-parse HEAD` when SOURCE_DIR is the top of a git checkout, and forty zeros
# otherwise (a source archive, or a tree that merely sits inside some other repository).
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "write_revision.cmake needs -DSOURCE_DIR=... and -DOUTPUT=...")
endif()
if(NOT GIT_EXECUTABLE)
  find_program(GIT_EXECUTABLE git)
endif()

set(zeros "0000000000000000000000000000000000000000")
set(revision "${zeros}")
if(GIT_EXECUTABLE AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --show-toplevel HEAD
    RESULT_VARIABLE status
    OUTPUT_VARIABLE lines
    ERROR_VARIABLE error
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "\n" ";" lines "${lines}")
  list(LENGTH lines count)
  if(status EQUAL 0 AND count EQUAL 2)
    list(GET lines 0 top)
    list(GET lines 1 head)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
    string(LENGTH "${head}" length)
    # CMake's regular expressions have no {n} repetition: the length is checked on its own.
    if(top STREQUAL source AND length EQUAL 40 AND head MATCHES "^[0-9a-f]+$")
      set(revision "${head}")
    endif()
  else()
    # A checkout whose commit cannot be read (an unborn branch, a repository git refuses to open) still
    # builds, but says why its version line shows zeros.
    string(STRIP "${error}" error)
    message(WARNING "the version line's revision is zeros: git rev-parse HEAD in ${SOURCE_DIR} failed: ${error}")
  endif()
endif()

set(text "// Generated at build time by cmake/write_revision.cmake; do not edit.
#include <tolvane/build_info.hpp>

namespace tolvane::build_info {
const std::string_view revision = \"${revision}\";
}  // namespace tolvane::build_info
")

set(current "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" current)
endif()
if(NOT current STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()

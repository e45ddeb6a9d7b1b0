# Installs the build into a fresh prefix and checks what landed there: the
# tool runs, and man renders the manual page without a warning.
#   cmake -DBUILD_DIR=<build tree> -DWORK_DIR=<scratch directory> -P check_install.cmake
# Prints "SKIP: ..." (the test counts as skipped) when man is missing.
string(RANDOM LENGTH 12 suffix)
set(prefix "${WORK_DIR}/install-check-${suffix}")

function(fail message)
  file(REMOVE_RECURSE "${prefix}")
  message(FATAL_ERROR "${message}")
endfunction()

execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  fail("cmake --install failed (${status}):\n${output}")
endif()

foreach(file bin/slotpatch share/man/man1/slotpatch.1)
  if(NOT EXISTS "${prefix}/${file}")
    fail("${file} was not installed")
  endif()
endforeach()

# The installed program, not the one in the build tree, answers.
execute_process(COMMAND "${prefix}/bin/slotpatch" RESULT_VARIABLE status ERROR_VARIABLE usage)
if(NOT status EQUAL 1 OR NOT usage MATCHES "^usage : ")
  fail("installed bin/slotpatch does not run as the tool (status ${status}): ${usage}")
endif()

find_program(MAN man)
if(NOT MAN)
  file(REMOVE_RECURSE "${prefix}")
  message("SKIP: no man program to render the page with (Debian: man-db)")
  return()
endif()
set(ENV{MANWIDTH} 80)
execute_process(COMMAND "${MAN}" --warnings -l "${prefix}/share/man/man1/slotpatch.1"
                RESULT_VARIABLE status OUTPUT_VARIABLE page ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "" OR NOT page MATCHES "slotpatch target defs_path")
  fail("man -l on the installed page (status ${status}) warned:\n${warnings}")
endif()

file(REMOVE_RECURSE "${prefix}")

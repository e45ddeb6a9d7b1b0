# Installs the build into a fresh prefix, stripped as the README says, and
# checks what landed there: the tool runs and carries neither symbols nor
# debug information, and man renders the manual page, which names VERSION,
# without a warning.
#   cmake -DBUILD_DIR=<build tree> -DWORK_DIR=<scratch directory> -DVERSION=<version>
#         -P check_install.cmake
# Prints "SKIP: ..." (the test counts as skipped) when man is missing.
string(RANDOM LENGTH 12 suffix)
set(prefix "${WORK_DIR}/install-check-${suffix}")

function(fail message)
  file(REMOVE_RECURSE "${prefix}")
  message(FATAL_ERROR "${message}")
endfunction()

execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}" --strip
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  fail("cmake --install failed (${status}):\n${output}")
endif()

foreach(file bin/slotpatch share/man/man1/slotpatch.1.gz)
  if(NOT EXISTS "${prefix}/${file}")
    fail("${file} was not installed")
  endif()
endforeach()

# The installed program, not the one in the build tree, answers.
execute_process(COMMAND "${prefix}/bin/slotpatch" RESULT_VARIABLE status ERROR_VARIABLE usage)
if(NOT status EQUAL 1 OR NOT usage MATCHES "^usage : ")
  fail("installed bin/slotpatch does not run as the tool (status ${status}): ${usage}")
endif()

# A stripped ELF file has no .symtab nor .debug_* sections left, so their
# names are gone from its table of section names.
file(STRINGS "${prefix}/bin/slotpatch" sections REGEX "^\\.(symtab|debug_[a-z]+)$")
if(sections)
  fail("installed bin/slotpatch is not stripped: ${sections}")
endif()

find_program(MAN man)
if(NOT MAN)
  file(REMOVE_RECURSE "${prefix}")
  message("SKIP: no man program to render the page with (Debian: man-db)")
  return()
endif()
set(ENV{MANWIDTH} 80)
execute_process(COMMAND "${MAN}" --warnings -l "${prefix}/share/man/man1/slotpatch.1.gz"
                RESULT_VARIABLE status OUTPUT_VARIABLE page ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "" OR NOT page MATCHES "slotpatch \\[--host=host\\] target defs_path")
  fail("man -l on the installed page (status ${status}) warned:\n${warnings}")
endif()
if(NOT page MATCHES "slotpatch ${VERSION}")
  fail("the installed page does not name version ${VERSION}:\n${page}")
endif()

file(REMOVE_RECURSE "${prefix}")

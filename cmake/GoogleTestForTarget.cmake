# GoogleTest for the system the programs are built for. A native build uses
# the installed package; a cross build for Windows compiles it from the
# sources (Debian: package googletest in /usr/src/googletest), as no
# prebuilt Windows library is around.
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(SLOTPATCH_GOOGLETEST_SOURCE_DIR "/usr/src/googletest"
      CACHE PATH "GoogleTest sources for the cross build")
  if(NOT EXISTS "${SLOTPATCH_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "No GoogleTest sources in ${SLOTPATCH_GOOGLETEST_SOURCE_DIR} "
                        "(set SLOTPATCH_GOOGLETEST_SOURCE_DIR)")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory("${SLOTPATCH_GOOGLETEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest"
                   EXCLUDE_FROM_ALL)
  # Its own code is not held to this project's warnings policy.
  set_target_properties(gtest gtest_main PROPERTIES COMPILE_WARNING_AS_ERROR OFF)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(WARNING "No Wine found: the Windows tests are built but cannot run here")
  endif()
else()
  find_package(GTest REQUIRED)
endif()

# gtest_discover_tests, with the test list read when ctest runs instead of
# after the link: a cross build then needs no emulator to build.
function(slotpatch_discover_tests target)
  if(CMAKE_CROSSCOMPILING)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${ARGN})
  else()
    gtest_discover_tests(${target} ${ARGN})
  endif()
endfunction()

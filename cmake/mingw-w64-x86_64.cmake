# Cross build for 64-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-x86-64-posix).
# The programs are linked statically, so a bare slotpatch.exe runs on any
# Windows without the MinGW runtime DLLs beside it. Tests run under Wine
# when it is installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SLOTPATCH_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SLOTPATCH_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SLOTPATCH_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${SLOTPATCH_MINGW_PREFIX}-windres)

# No link time in the PE header (TimeDateStamp 0), so that the same source
# gives the same programs from every build; Windows reads the field for
# nothing a program here needs. strip, as cpack runs it for the .zip (and
# `cmake --install --strip`), writes the field again: SOURCE_DATE_EPOCH,
# which cpack has (PackageFiles.cmake), or else the time it runs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp")

# Libraries and headers come from the MinGW sysroot only; programs run on
# the build host.
set(CMAKE_FIND_ROOT_PATH /usr/${SLOTPATCH_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian puts the 64-bit loader outside PATH when the 32-bit one is missing.
find_program(SLOTPATCH_WINE NAMES wine wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(SLOTPATCH_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SLOTPATCH_WINE})
endif()

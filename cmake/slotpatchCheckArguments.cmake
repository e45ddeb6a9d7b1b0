# Part of slotpatch's CMake package (slotpatchConfig.cmake includes it).
#
# What both of the package's functions check of their arguments first: no
# stray ones, a target that is a program or a shared library, a DEFS_PATH;
# and DESTINATION's default, the install tree's bin directory. A macro: it
# works on the caller's `where`, `target` and arg_ variables, and leaves the
# target's TYPE in the caller's `type`, and in `relative` whether DEFS_PATH
# is relative for the system the target is built for (for Windows, where it
# starts with none of a drive letter, '/' and '\'), which the install then
# takes under its prefix.
macro(_slotpatch_check_arguments)
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${where}: unexpected arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET "${target}")
    message(FATAL_ERROR "${where}: no target ${target}")
  endif()
  get_target_property(type "${target}" TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
    message(FATAL_ERROR "${where}: ${target} is a ${type}, not an executable or a shared library")
  endif()
  if(arg_DEFS_PATH STREQUAL "")
    message(FATAL_ERROR "${where}: DEFS_PATH <path> is missing")
  endif()
  set(relative TRUE)
  if(arg_DEFS_PATH MATCHES "^/" OR (WIN32 AND arg_DEFS_PATH MATCHES "^([A-Za-z]:|\\\\)"))
    set(relative FALSE)
  endif()
  if(NOT DEFINED arg_DESTINATION)
    include(GNUInstallDirs)
    set(arg_DESTINATION "${CMAKE_INSTALL_BINDIR}")
  endif()
endmacro()

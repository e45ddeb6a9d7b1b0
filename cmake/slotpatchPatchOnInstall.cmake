# Part of slotpatch's CMake package (slotpatchConfig.cmake includes it).
#
#   slotpatch_patch_on_install(<target> DEFS_PATH <path>
#                              [DESTINATION <dir>] [COMPONENT <component>]
#                              [NO_CODESIGN] [SIGNATURE_UNCHECKED])
#       after install(TARGETS <target> ...): `cmake --install` runs slotpatch
#       on the installed file, so that its patch slots hold <path>. A
#       relative <path> (share/app/defs) is taken under the prefix the
#       install uses, without DESTDIR: `--prefix`, the configured one, or
#       the packaging prefix cpack installs a package under (/usr for a
#       .deb; "/" for an archive without CPACK_PACKAGING_INSTALL_PREFIX,
#       which gives /share/app/defs). An absolute <path> is written as
#       given; where it lies under the configured CMAKE_INSTALL_PREFIX and
#       the install uses another prefix, the install warns. <dir> is
#       the directory given to install(TARGETS), by default
#       ${CMAKE_INSTALL_BINDIR}; <component> the one given there, if any.
#       No backup is left in the install tree (the build tree holds the
#       original), and a file of the project's own under the backup name
#       (app.bak, for app, app.exe or app.dll) is left alone. A failing
#       slotpatch fails the install with slotpatch's message and leaves the
#       installed file as it was, and so does a file without a patch slot,
#       and one whose patched slots, read back with slotpatch --list, do not
#       all hold <path> (an older slotpatch cannot list them: then the patch
#       is not read back). For an Apple target the patched file is
#       signed again, ad hoc, unless NO_CODESIGN is given: patching breaks
#       its signature, and macOS on arm64 runs no unsigned program. A
#       Windows file's Authenticode signature must be judged the same after
#       the patch as before (WinVerifyTrust on Windows, osslsigncode verify
#       elsewhere), which holds for a slot in the signature
#       (SLOTPATCH_SIGNED_SLOT) and not for a plain one in a signed file;
#       SIGNATURE_UNCHECKED leaves that unchecked, for a file that is
#       signed again after the install.
#
# In a cross build the tool of this package may not run on the build host;
# slotpatch_patch_on_install then runs the host's slotpatch instead (the slot
# format is the same on every system): SLOTPATCH_EXECUTABLE when set, else
# the one find_program finds on the host.
#
# What runs at install time is slotpatch_patch_installed_file(), of
# slotpatchPatchInstalledFile.cmake beside this file.

function(slotpatch_patch_on_install target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_CODESIGN;SIGNATURE_UNCHECKED"
                        "DEFS_PATH;DESTINATION;COMPONENT" "")
  set(where "slotpatch_patch_on_install(${target})")
  _slotpatch_check_arguments()
  # They reach the install script as bracket arguments, which end at the
  # first ]==], and install(CODE) would read $< as a generator expression.
  foreach(value IN ITEMS "${arg_DEFS_PATH}" "${arg_DESTINATION}" "${CMAKE_INSTALL_PREFIX}")
    if(value MATCHES [[\]==\]|\$<]])
      message(FATAL_ERROR "${where}: cannot pass on \"${value}\" (it holds ]==] or $<)")
    endif()
  endforeach()

  _slotpatch_install_time_tool("${where}" tool)

  # Only a file built for an Apple system is signed again (APPLE here is the
  # system the project builds for; at install time, the one it runs on).
  set(flags "")
  if(APPLE AND NOT arg_NO_CODESIGN)
    list(APPEND flags CODESIGN)
  endif()
  if(relative)
    list(APPEND flags RELATIVE)
  endif()
  if(arg_SIGNATURE_UNCHECKED)
    list(APPEND flags SIGNATURE_UNCHECKED)
  endif()
  list(JOIN flags " " flags)
  # Every value goes as a bracket argument, which CMake takes word for word:
  # backslashes, quotes, ';' and ${} in a path stay as they are.
  string(CONCAT code
    "include([==[${CMAKE_CURRENT_FUNCTION_LIST_DIR}/slotpatchPatchInstalledFile.cmake]==])\n"
    "  slotpatch_patch_installed_file(\n"
    "    TARGET [==[${target}]==] FILE_NAME [==[$<TARGET_FILE_NAME:${target}>]==]\n"
    "    DESTINATION [==[${arg_DESTINATION}]==] DEFS_PATH [==[${arg_DEFS_PATH}]==]\n"
    "    CONFIGURED_PREFIX [==[${CMAKE_INSTALL_PREFIX}]==] TOOL [==[${tool}]==] ${flags})")
  if(DEFINED arg_COMPONENT)
    install(CODE "${code}" COMPONENT "${arg_COMPONENT}")
  else()
    install(CODE "${code}")
  endif()
endfunction()

# The tool that runs at install time, in `out`: SLOTPATCH_EXECUTABLE when
# set; else this package's own, unless this is a cross build, where that one
# may not run on the build host and the host's slotpatch is looked for.
function(_slotpatch_install_time_tool where out)
  get_property(package_tool GLOBAL PROPERTY _SLOTPATCH_PACKAGE_TOOL)
  get_property(package_system GLOBAL PROPERTY _SLOTPATCH_PACKAGE_SYSTEM)
  if(SLOTPATCH_EXECUTABLE)
    set(tool "${SLOTPATCH_EXECUTABLE}")
  elseif(NOT CMAKE_CROSSCOMPILING)
    if(TARGET slotpatch::slotpatch)
      set(tool "$<TARGET_FILE:slotpatch::slotpatch>")
    else()
      # Imported targets belong to the directory that found the package.
      set(tool "${package_tool}")
    endif()
  else()
    set(hints "")
    if(package_system STREQUAL CMAKE_HOST_SYSTEM_NAME)
      # This package's own tool was built for the build host.
      get_filename_component(hints "${package_tool}" DIRECTORY)
    endif()
    find_program(SLOTPATCH_EXECUTABLE slotpatch HINTS ${hints} NO_CMAKE_FIND_ROOT_PATH
                 DOC "slotpatch for the build host, run at install time in a cross build")
    if(NOT SLOTPATCH_EXECUTABLE)
      message(FATAL_ERROR "${where}: this is a cross build, and no slotpatch for the build host "
                          "was found: install one on the host, or set SLOTPATCH_EXECUTABLE")
    endif()
    set(tool "${SLOTPATCH_EXECUTABLE}")
  endif()
  set(${out} "${tool}" PARENT_SCOPE)
endfunction()

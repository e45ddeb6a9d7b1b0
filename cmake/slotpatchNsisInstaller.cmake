# Part of slotpatch's CMake package (slotpatchConfig.cmake includes it).
#
#   slotpatch_patch_in_nsis_installer(<target> DEFS_PATH <path> [DESTINATION <dir>]
#                                     [HOST <program> [HOST_DESTINATION <dir>]]
#                                     [SIGNATURE_UNCHECKED])
#       before include(CPack), in the directory that includes it, once per
#       target: the NSIS installer cpack makes (NSIS, NSIS64) patches the
#       installed file with <path>, in NSIS syntax, in the directory the user
#       chose (a bracket argument keeps the backslashes:
#       DEFS_PATH [=[$INSTDIR\share\defs]=]). A relative <path>
#       (share/defs), one that, its NSIS variables expanded, starts with
#       none of a drive letter, '\' and '/', is taken under that directory,
#       $INSTDIR, with '\' for '/', as slotpatch.nsh's macros take it.
#       <dir> is the directory given to
#       install(TARGETS), by default ${CMAKE_INSTALL_BINDIR}. A DLL reads its
#       path in the code page of the program that loads it: HOST names that
#       program's target (installed in HOST_DESTINATION, by default
#       ${CMAKE_INSTALL_BINDIR}), whose manifest decides; a DLL without HOST
#       gets the ANSI code page, and is refused when the installer also
#       patches a program. Every target's
#       copy is patched first, and only when all succeeded do they replace the
#       installed files; a failure aborts the install with slotpatch's line
#       (in $TEMP\slotpatch-install.log for a silent install), and so does
#       a copy whose slots, read back with slotpatch --list, do not all
#       hold the path, and so does a patch that changes what Windows says of
#       the file's Authenticode signature (a signed program whose slot is
#       not SLOTPATCH_SIGNED_SLOT), unless SIGNATURE_UNCHECKED is given (for
#       a file signed again after the install). The installer
#       carries slotpatch.exe in $PLUGINSDIR: SLOTPATCH_WINDOWS_EXECUTABLE
#       when set, else this package's tool when it was built for Windows.
#       Makes the installer 64-bit and Unicode (CPACK_NSIS_DEFINES), and
#       CPACK_NSIS_INSTALL_ROOT $PROGRAMFILES64 when unset; works with
#       CPACK_VERBATIM_VARIABLES on or off. The macros it uses, for a
#       hand-written .nsi: slotpatch.nsh, beside this file.

# The NSIS macros, for a hand-written .nsi and for the function below.
set(SLOTPATCH_NSIS_INCLUDE "${CMAKE_CURRENT_LIST_DIR}/slotpatch.nsh")

# Text that CPack hands to NSIS through CPackConfig.cmake the same whether
# CPACK_VERBATIM_VARIABLES is on (everything escaped) or off (nothing
# escaped, so the project's own values are read as CMake code): that option
# changes how every one of the project's variables is written, which is the
# project's call, not ours. A path in it must then hold none of the
# characters either way would treat differently.
function(_slotpatch_nsis_plain_path where what path)
  if(path MATCHES "[\\\"$;'\n]")
    message(FATAL_ERROR "${where}: ${what} ${path} holds one of \\ \" $ ; ' or a line break, "
                        "which cannot reach NSIS the same with CPACK_VERBATIM_VARIABLES on and off")
  endif()
endfunction()

# `defines` with what a 64-bit Unicode installer needs, in `out`; a setting
# of the project's that makes another kind of installer stops configuring.
function(_slotpatch_nsis_defines where defines out)
  string(TOLOWER "\n${defines}\n" lower)
  if(lower MATCHES "\n[ \t]*unicode[ \t]+\"?(false|off|0)\"?[ \t]*\n")
    message(FATAL_ERROR "${where}: CPACK_NSIS_DEFINES turns Unicode off; slotpatch needs a "
                        "Unicode installer, for paths outside the ANSI code page")
  endif()
  if(lower MATCHES "\n[ \t]*target[ \t]+\"?([^ \t\n\"]*)\"?[ \t]*\n"
     AND NOT CMAKE_MATCH_1 STREQUAL "amd64-unicode")
    message(FATAL_ERROR "${where}: CPACK_NSIS_DEFINES sets Target ${CMAKE_MATCH_1}; slotpatch "
                        "needs Target amd64-unicode, a 64-bit installer (a 32-bit one under "
                        "64-bit Windows installs into the 32-bit view of the system)")
  endif()
  set(added "")
  if(NOT lower MATCHES "\n[ \t]*unicode[ \t]")
    string(APPEND added "Unicode true\n")
  endif()
  if(NOT lower MATCHES "\n[ \t]*target[ \t]")
    string(APPEND added "Target amd64-unicode\n")
  endif()
  if(defines STREQUAL "")
    string(REGEX REPLACE "\n$" "" added "${added}")
    set(${out} "${added}" PARENT_SCOPE)
  elseif(added STREQUAL "")
    set(${out} "${defines}" PARENT_SCOPE)
  else()
    # First, as NSIS takes Unicode only before anything it compiles.
    set(${out} "${added}${defines}" PARENT_SCOPE)
  endif()
endfunction()

# The NSIS directory of `destination`, given as `option`, in `out`: under
# $INSTDIR, with '\\' between its parts. Stops configuring where it is not a
# directory inside the install tree, with `why` (if given) at the end.
function(_slotpatch_nsis_dir where option destination out)
  if(IS_ABSOLUTE "${destination}" OR destination MATCHES "[\"`\r\n$]|^\\.\\.(/|$)")
    message(FATAL_ERROR "${where}: ${option} ${destination} is not a directory inside the "
                        "install tree${ARGN}")
  endif()
  string(REPLACE "/" "\\" dir "${destination}")
  string(REGEX REPLACE "\\\\+$" "" dir "${dir}")
  if(dir STREQUAL "" OR dir STREQUAL ".")
    set(${out} "$INSTDIR" PARENT_SCOPE)
  else()
    set(${out} "$INSTDIR\\${dir}" PARENT_SCOPE)
  endif()
endfunction()

function(slotpatch_patch_in_nsis_installer target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "SIGNATURE_UNCHECKED"
                        "DEFS_PATH;DESTINATION;HOST;HOST_DESTINATION" "")
  set(where "slotpatch_patch_in_nsis_installer(${target})")
  if(CPack_CMake_INCLUDED)
    message(FATAL_ERROR "${where}: must come before include(CPack)")
  endif()
  _slotpatch_check_arguments()
  get_property(targets GLOBAL PROPERTY _SLOTPATCH_NSIS_TARGETS)
  if(target IN_LIST targets)
    message(FATAL_ERROR "${where}: called twice for ${target}")
  endif()
  # The path goes into the installer between double quotes, inside a
  # command line quoted with backquotes; a '\' at its end would escape the
  # closing quote of slotpatch's argument.
  if(arg_DEFS_PATH MATCHES "[\"`\r\n]|\\\\$")
    message(FATAL_ERROR "${where}: DEFS_PATH ${arg_DEFS_PATH} holds a \" or ` or a line break, "
                        "or ends in \\, which NSIS cannot pass on to slotpatch as it is")
  endif()
  _slotpatch_nsis_dir("${where}" DESTINATION "${arg_DESTINATION}" dir
                      ", as an installer puts it under $INSTDIR")

  # The tool the installer carries, which runs on the machine it installs on.
  get_property(package_system GLOBAL PROPERTY _SLOTPATCH_PACKAGE_SYSTEM)
  if(SLOTPATCH_WINDOWS_EXECUTABLE)
    set(tool "${SLOTPATCH_WINDOWS_EXECUTABLE}")
  elseif(package_system STREQUAL "Windows")
    get_property(tool GLOBAL PROPERTY _SLOTPATCH_PACKAGE_TOOL)
  else()
    message(FATAL_ERROR "${where}: this slotpatch package was built for ${package_system}, "
                        "and the installer needs slotpatch.exe: find_package an install of "
                        "slotpatch's Windows build, or set SLOTPATCH_WINDOWS_EXECUTABLE")
  endif()
  if(NOT EXISTS "${tool}")
    message(FATAL_ERROR "${where}: ${tool} does not exist")
  endif()
  if(tool MATCHES "[\"\r\n]")
    message(FATAL_ERROR "${where}: cannot pass the name ${tool} to NSIS (it holds a \")")
  endif()

  # A DLL reads its slot in the code page of the program that loads it.
  if(DEFINED arg_HOST)
    if(NOT type MATCHES "LIBRARY$")
      message(FATAL_ERROR "${where}: HOST ${arg_HOST} is for a DLL, and ${target} is a ${type}")
    endif()
    if(NOT TARGET "${arg_HOST}")
      message(FATAL_ERROR "${where}: no target ${arg_HOST} (HOST)")
    endif()
    get_target_property(host_type "${arg_HOST}" TYPE)
    if(NOT host_type STREQUAL "EXECUTABLE")
      message(FATAL_ERROR "${where}: HOST ${arg_HOST} is a ${host_type}, not a program")
    endif()
    if(NOT DEFINED arg_HOST_DESTINATION)
      include(GNUInstallDirs)
      set(arg_HOST_DESTINATION "${CMAKE_INSTALL_BINDIR}")
    endif()
    _slotpatch_nsis_dir("${where}" HOST_DESTINATION "${arg_HOST_DESTINATION}" host_dir)
  elseif(DEFINED arg_HOST_DESTINATION)
    message(FATAL_ERROR "${where}: HOST_DESTINATION without HOST")
  endif()

  set_property(GLOBAL APPEND PROPERTY _SLOTPATCH_NSIS_TARGETS "${target}")
  # DEFS_PATH goes to the macros as given: they put a relative one under the
  # directory chosen, at install time, as in a hand-written script.
  if(DEFINED arg_HOST)
    set(line "!insertmacro SLOTPATCH_LIBRARY \"${dir}\" \"$<TARGET_FILE_NAME:${target}>\" "
             "\"${arg_DEFS_PATH}\" \"${host_dir}\\$<TARGET_FILE_NAME:${arg_HOST}>\"")
    string(CONCAT line ${line})
  else()
    set(line "!insertmacro SLOTPATCH_FILE \"${dir}\" \"$<TARGET_FILE_NAME:${target}>\" \"${arg_DEFS_PATH}\"")
    if(type MATCHES "LIBRARY$")
      set_property(GLOBAL APPEND PROPERTY _SLOTPATCH_NSIS_HOSTLESS "${target}")
    endif()
  endif()
  if(type STREQUAL "EXECUTABLE")
    set_property(GLOBAL APPEND PROPERTY _SLOTPATCH_NSIS_PROGRAMS "${target}")
  endif()
  if(arg_SIGNATURE_UNCHECKED)
    set(line "!insertmacro SLOTPATCH_SIGNATURE_UNCHECKED
${line}")
  endif()
  set_property(GLOBAL APPEND PROPERTY _SLOTPATCH_NSIS_FILES "${line}")
  set_property(GLOBAL APPEND PROPERTY _SLOTPATCH_NSIS_UNINSTALL_FILES
               "!insertmacro SLOTPATCH_UNINSTALL_FILE \"${dir}\" \"$<TARGET_FILE_NAME:${target}>\"")
  if(targets)
    get_property(first_tool GLOBAL PROPERTY _SLOTPATCH_NSIS_TOOL)
    if(NOT first_tool STREQUAL tool)
      message(FATAL_ERROR "${where}: the installer carries one slotpatch.exe, ${first_tool}, "
                          "and this call would take ${tool}")
    endif()
    return()
  endif()

  # The first call: what the installer includes, and the settings.
  set_property(GLOBAL PROPERTY _SLOTPATCH_NSIS_TOOL "${tool}")
  set(out "${CMAKE_BINARY_DIR}/slotpatch-nsis")
  _slotpatch_nsis_plain_path("${where}" "the build directory" "${out}")
  set(vars CPACK_NSIS_EXTRA_INSTALL_COMMANDS CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS)
  set(lines "!include '${out}/install.nsh'" "!include '${out}/uninstall.nsh'")
  set_property(GLOBAL PROPERTY _SLOTPATCH_NSIS_LINES ${lines})
  foreach(var line IN ZIP_LISTS vars lines)
    if(DEFINED ${var} AND NOT "${${var}}" STREQUAL "")
      set(${var} "${${var}}\n${line}" PARENT_SCOPE)
    else()
      set(${var} "${line}" PARENT_SCOPE)
    endif()
  endforeach()
  _slotpatch_nsis_defines("${where}" "${CPACK_NSIS_DEFINES}" defines)
  set(CPACK_NSIS_DEFINES "${defines}" PARENT_SCOPE)
  if(NOT DEFINED CPACK_NSIS_INSTALL_ROOT)
    set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64" PARENT_SCOPE)
  endif()
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _slotpatch_nsis_finish)
endfunction()

# At the end of the top-level directory: writes what the installer includes,
# and checks that CPack took the settings as they were left (the project may
# have set one of them again after the call).
function(_slotpatch_nsis_finish)
  set(where "slotpatch_patch_in_nsis_installer")
  get_property(tool GLOBAL PROPERTY _SLOTPATCH_NSIS_TOOL)
  get_property(files GLOBAL PROPERTY _SLOTPATCH_NSIS_FILES)
  get_property(uninstall_files GLOBAL PROPERTY _SLOTPATCH_NSIS_UNINSTALL_FILES)
  get_property(lines GLOBAL PROPERTY _SLOTPATCH_NSIS_LINES)
  # A DLL without a host gets the ANSI code page; where the installer also
  # patches a program, which may load it and may run in UTF-8, that could be
  # the wrong one.
  get_property(hostless GLOBAL PROPERTY _SLOTPATCH_NSIS_HOSTLESS)
  get_property(programs GLOBAL PROPERTY _SLOTPATCH_NSIS_PROGRAMS)
  if(hostless AND programs)
    list(JOIN hostless ", " hostless)
    list(JOIN programs ", " programs)
    message(FATAL_ERROR "${where}: the DLL ${hostless} has no HOST, and the installer also "
                        "patches ${programs}: a DLL reads its path in the code page of the "
                        "program that loads it, so name that program with HOST <target>")
  endif()
  set(out "${CMAKE_BINARY_DIR}/slotpatch-nsis")
  list(JOIN files "\n" files)
  list(JOIN uninstall_files "\n" uninstall_files)
  file(GENERATE OUTPUT "${out}/install.nsh" CONTENT "; Made by ${where}: patches the installed files.
!include \"${SLOTPATCH_NSIS_INCLUDE}\"
!insertmacro SLOTPATCH_BEGIN \"${tool}\"
${files}
!insertmacro SLOTPATCH_END
")
  file(GENERATE OUTPUT "${out}/uninstall.nsh" CONTENT "; Made by ${where}.
!include \"${SLOTPATCH_NSIS_INCLUDE}\"
${uninstall_files}
")
  if(NOT CPack_CMake_INCLUDED OR NOT EXISTS "${CPACK_OUTPUT_CONFIG_FILE}")
    message(FATAL_ERROR "${where}: no include(CPack) after it in ${CMAKE_SOURCE_DIR}")
  endif()
  set(written "${CPACK_OUTPUT_CONFIG_FILE}")
  foreach(var IN ITEMS CPACK_NSIS_EXTRA_INSTALL_COMMANDS CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS
                       CPACK_NSIS_DEFINES)
    unset(${var})
  endforeach()
  include("${written}")
  set(vars CPACK_NSIS_EXTRA_INSTALL_COMMANDS CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS)
  foreach(var line IN ZIP_LISTS vars lines)
    string(FIND "${${var}}" "${line}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${where}: ${var} as CPack has it lacks \"${line}\": append to it "
                          "rather than set it, in the directory that includes CPack")
    endif()
  endforeach()
  _slotpatch_nsis_defines("${where}" "${CPACK_NSIS_DEFINES}" defines)
  if(NOT defines STREQUAL CPACK_NSIS_DEFINES)
    message(FATAL_ERROR "${where}: CPACK_NSIS_DEFINES as CPack has it does not make a 64-bit "
                        "Unicode installer: it needs Unicode true and Target amd64-unicode")
  endif()
endfunction()

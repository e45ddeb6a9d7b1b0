# Part of slotpatch's CMake package: what slotpatch_patch_on_install() has
# `cmake --install` run, in the install script, on the file just installed.
#
#   slotpatch_patch_installed_file(TARGET <target> FILE_NAME <name>
#                                  DESTINATION <dir> DEFS_PATH <path>
#                                  [RELATIVE] CONFIGURED_PREFIX <prefix>
#                                  TOOL <slotpatch> [CODESIGN]
#                                  [SIGNATURE_UNCHECKED])
#
# RELATIVE: <path> is relative, and is taken under the prefix this install
# uses (see _slotpatch_install_prefix below); else it is written as given,
# with a warning where it lies under <prefix>, the CMAKE_INSTALL_PREFIX of
# the configuration, and this install uses another prefix.
#
# The tool patches a copy of the installed file in a private directory
# beside it, so that its backup lands there and leaves with the directory:
# the install tree holds no backup, and a file of the project's own under
# the backup name is never replaced. The patched copy then takes the
# installed file's name in one rename, which the same directory keeps on
# one file system. The tool runs in that directory on the bare name, as
# the backup name comes from the last '.' in the name as given: in a full
# path that would be the one in the directory's own name.
#
# When CMake finds the installed file up to date, it is already patched;
# patching it again with the same path gives the same bytes, since a patch
# writes only the path and its NUL, at the same places.
#
# A Windows file's Authenticode signature must fare the same before and
# after the patch (unless SIGNATURE_UNCHECKED): where the slot lies in the
# signed part of the file, the patch breaks the signature, and the install
# fails. The verdict comes from WinVerifyTrust (slotpatch --verify-signature)
# where the install runs on Windows, else from osslsigncode verify for a
# file that carries a signature.
#
# Every failure leaves the installed file as it was and removes the private
# directory before it stops the install.

include("${CMAKE_CURRENT_LIST_DIR}/slotpatchSignatureSlot.cmake")

function(slotpatch_patch_installed_file)
  cmake_parse_arguments(PARSE_ARGV 0 arg "CODESIGN;RELATIVE;SIGNATURE_UNCHECKED"
                        "TARGET;FILE_NAME;DESTINATION;DEFS_PATH;CONFIGURED_PREFIX;TOOL" "")
  set(where "slotpatch_patch_on_install(${arg_TARGET})")
  set(name "${arg_FILE_NAME}")
  set(tool "${arg_TOOL}")
  _slotpatch_defs_path("${where}" "${arg_DEFS_PATH}" "${arg_RELATIVE}" "${arg_CONFIGURED_PREFIX}" defs)
  _slotpatch_installed_dir("${arg_DESTINATION}" dir)
  set(file "${dir}/${name}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${where}: ${file} is not installed; "
                        "it must follow install(TARGETS ${arg_TARGET} ...) with the same DESTINATION")
  endif()

  _slotpatch_work_dir("${where}" "${dir}" "${file}" work)
  set(copy "${work}/${name}")
  # The copy gets the installed file's permissions, which the patch keeps.
  file(COPY_FILE "${file}" "${copy}" RESULT status)
  if(NOT status STREQUAL "0")
    file(REMOVE_RECURSE "${work}")
    message(FATAL_ERROR "${where}: cannot copy ${file} into ${work}: ${status}")
  endif()

  if(NOT arg_SIGNATURE_UNCHECKED)
    _slotpatch_signature_of("${where}" "${tool}" "${work}" "${file}" "${copy}" signature)
  endif()

  execute_process(COMMAND "${tool}" "${name}" "${defs}"
                  WORKING_DIRECTORY "${work}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE error)
  if(NOT status STREQUAL "0")
    # slotpatch names the copy by its bare name, the installed file's own.
    _slotpatch_command_failed("${work}" "slotpatch failed on ${file}" "${status}" "${error}")
  endif()
  string(REGEX MATCHALL "Found keyword" slots "${output}")
  list(LENGTH slots slots)
  if(slots EQUAL 0)
    file(REMOVE_RECURSE "${work}")
    message(FATAL_ERROR "slotpatch found no patch slot in ${file}, which is left as it was")
  endif()

  _slotpatch_read_back("${where}" "${tool}" "${work}" "${name}" "${file}" "${defs}")
  if(NOT arg_SIGNATURE_UNCHECKED)
    _slotpatch_signature_of("${where}" "${tool}" "${work}" "${file}" "${copy}" after)
    if(NOT after STREQUAL signature)
      file(REMOVE_RECURSE "${work}")
      message(FATAL_ERROR "${where}: the patch changes the verdict on the signature of ${file} "
                          "(${signature} before, ${after} after): its slot lies in the signed "
                          "part of the file, not in its signature (SLOTPATCH_SIGNED_SLOT); "
                          "the file is left as it was. SIGNATURE_UNCHECKED leaves it unchecked, "
                          "for a file signed again after the install")
    endif()
  endif()
  if(arg_CODESIGN)
    _slotpatch_sign_again("${work}" "${copy}" "${file}")
  endif()

  file(RENAME "${copy}" "${file}" RESULT status)
  file(REMOVE_RECURSE "${work}")
  if(NOT status STREQUAL "0")
    message(FATAL_ERROR "${where}: cannot move the patched copy over ${file}, "
                        "which is left as it was: ${status}")
  endif()
  message(STATUS "Patched: ${file}, slots: ${slots}, defs: ${defs}")
endfunction()

# The prefix this install puts the files under, without DESTDIR, in `out`:
# CMAKE_INSTALL_PREFIX as the install script has it (`cmake --install
# --prefix`, the configured one, or the packaging prefix of a cpack
# generator that stages under DESTDIR, as DEB and RPM do), or "" where it
# cannot be told. cpack's archive generators (TGZ, ZIP, ...) stage without
# DESTDIR: their CMAKE_INSTALL_PREFIX is the staging directory followed by
# the packaging prefix, CPACK_PACKAGING_INSTALL_PREFIX; cpack told both to
# slotpatchCPackPrefix.cmake, which it ran before this install.
function(_slotpatch_install_prefix out)
  set(prefix "${CMAKE_INSTALL_PREFIX}")
  get_property(role GLOBAL PROPERTY CMAKE_ROLE)
  set(staging "$ENV{_SLOTPATCH_CPACK_STAGING}")
  if(role STREQUAL "CPACK" AND NOT staging STREQUAL "")
    string(FIND "${prefix}/" "${staging}/" at)
    if(at EQUAL 0)
      # An empty packaging prefix is "/", as for cpack.
      set(prefix "$ENV{_SLOTPATCH_CPACK_PREFIX}/")
    endif()
  elseif(role STREQUAL "CPACK" AND "$ENV{DESTDIR}" STREQUAL "")
    set(prefix "")
  endif()
  # "/usr/" and "/usr" are one prefix, and "/" is "/".
  string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")
  set(${out} "${prefix}" PARENT_SCOPE)
endfunction()

# The path the slots get, in `out`: `defs` under the install's prefix where
# `relative` is set, else as given; an absolute one under `configured`, the
# prefix of the configuration, warns where this install uses another.
function(_slotpatch_defs_path where defs relative configured out)
  _slotpatch_install_prefix(prefix)
  if(prefix STREQUAL "")
    if(relative)
      message(FATAL_ERROR "${where}: DEFS_PATH ${defs} is relative, and cpack installs into its "
                          "staging directory ${CMAKE_INSTALL_PREFIX} without telling slotpatch the "
                          "packaging prefix: find_package(slotpatch) before include(CPack), in its "
                          "directory, and append to CPACK_INSTALL_SCRIPTS rather than set it")
    endif()
    set(${out} "${defs}" PARENT_SCOPE)
    return()
  endif()
  string(REGEX REPLACE "/$" "" base "${prefix}")
  if(relative)
    set(${out} "${base}/${defs}" PARENT_SCOPE)
    return()
  endif()
  string(REGEX REPLACE "(.)/+$" "\\1" configured "${configured}")
  string(REGEX REPLACE "/$" "" configured_base "${configured}")
  string(FIND "${defs}" "${configured_base}/" at)
  if(NOT prefix STREQUAL configured AND at EQUAL 0)
    string(LENGTH "${configured_base}/" length)
    string(SUBSTRING "${defs}" ${length} -1 rest)
    message(WARNING "${where}: DEFS_PATH ${defs} lies under the prefix configured, ${configured}, "
                    "and this install uses the prefix ${prefix}: the slots get ${defs} as given. "
                    "DEFS_PATH ${rest}, relative, follows the prefix of the install.")
  endif()
  set(${out} "${defs}" PARENT_SCOPE)
endfunction()

# The directory the file was installed in, in `out`: <destination> under the
# install prefix unless it is absolute, and under DESTDIR when that is set.
function(_slotpatch_installed_dir destination out)
  if(IS_ABSOLUTE "${destination}")
    set(dir "${destination}")
  else()
    set(dir "${CMAKE_INSTALL_PREFIX}/${destination}")
  endif()
  if(DEFINED ENV{DESTDIR} AND NOT "$ENV{DESTDIR}" STREQUAL "")
    # As CMake installs files: under DESTDIR, without a drive letter.
    string(REGEX REPLACE "^[A-Za-z]:" "" dir "${dir}")
    set(dir "$ENV{DESTDIR}${dir}")
  endif()
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

# A fresh directory in `dir`, made, in `out`: a name that nothing uses yet,
# with 16 random letters and digits, so that another install beside this
# one never picks it too.
function(_slotpatch_work_dir where dir file out)
  foreach(try RANGE 9)
    string(RANDOM LENGTH 16 work)
    set(work "${dir}/.slotpatch-install-${work}")
    if(NOT EXISTS "${work}")
      break()
    endif()
  endforeach()
  if(EXISTS "${work}")
    message(FATAL_ERROR "${where}: no free name for a directory beside ${file}")
  endif()
  file(MAKE_DIRECTORY "${work}")
  set(${out} "${work}" PARENT_SCOPE)
endfunction()

# Stops the install after a command that did not succeed, with `what` and
# how the command ended: "exit status N" for a number, else what
# execute_process said (a signal, or why it could not start), and the
# command's error output.
function(_slotpatch_command_failed work what status error)
  file(REMOVE_RECURSE "${work}")
  string(STRIP "${error}" error)
  if(status MATCHES "^[0-9]+$")
    set(status "exit status ${status}")
  endif()
  message(FATAL_ERROR "${what} (${status}), which is left as it was: ${error}")
endfunction()

# The version of `tool`, in `out`; stops the install where it gives none.
function(_slotpatch_tool_version where tool work file out)
  execute_process(COMMAND "${tool}" --version OUTPUT_VARIABLE version
                  RESULT_VARIABLE status ERROR_QUIET)
  string(REGEX MATCH "^slotpatch ([0-9]+\\.[0-9]+\\.[0-9]+)" version "${version}")
  set(version "${CMAKE_MATCH_1}")
  if(NOT status STREQUAL "0" OR version STREQUAL "")
    file(REMOVE_RECURSE "${work}")
    message(FATAL_ERROR "${where}: ${tool} --version gave no version "
                        "(${status}); ${file} is left as it was")
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

# What is said of the signature of `copy`, in `out`: on a Windows host,
# WinVerifyTrust's code (slotpatch --verify-signature, 1.3.0 and later;
# "unasked" for an older tool); elsewhere "unsigned" for a file without a
# certificate table, else osslsigncode's verdict, which stops the install
# where osslsigncode is missing.
function(_slotpatch_signature_of where tool work file copy out)
  if(CMAKE_HOST_WIN32)
    _slotpatch_tool_version("${where}" "${tool}" "${work}" "${file}" version)
    if(version VERSION_LESS 1.3.0)
      set(${out} "unasked" PARENT_SCOPE)
      return()
    endif()
    execute_process(COMMAND "${tool}" "--verify-signature=${copy}" RESULT_VARIABLE status
                    OUTPUT_VARIABLE output ERROR_VARIABLE error)
    if(NOT output MATCHES "^(0x[0-9A-F]+) ")
      _slotpatch_command_failed("${work}" "slotpatch --verify-signature gave no verdict on ${file}"
                                "${status}" "${error}")
    endif()
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
    return()
  endif()
  _slotpatch_certificate_table("${copy}" offset size)
  if(offset STREQUAL "")
    set(${out} "unsigned" PARENT_SCOPE)
    return()
  endif()
  if(NOT SLOTPATCH_OSSLSIGNCODE)
    find_program(SLOTPATCH_OSSLSIGNCODE osslsigncode)
  endif()
  if(NOT SLOTPATCH_OSSLSIGNCODE)
    file(REMOVE_RECURSE "${work}")
    message(FATAL_ERROR "${where}: ${file} is signed, and osslsigncode, which checks that the "
                        "patch keeps its signature where the install does not run on Windows, "
                        "was not found: install it, or set SLOTPATCH_OSSLSIGNCODE; the file is "
                        "left as it was")
  endif()
  _slotpatch_signature_verdict("${SLOTPATCH_OSSLSIGNCODE}" "${copy}" verdict)
  set(${out} "${verdict}" PARENT_SCOPE)
endfunction()

# What the patched copy's slots hold, read back with --list (slotpatch 1.3.0
# and later; an older tool, as a cross build's host may have, is asked its
# version first and checks nothing). Stops the install unless every slot
# listed holds `defs`.
function(_slotpatch_read_back where tool work name file defs)
  _slotpatch_tool_version("${where}" "${tool}" "${work}" "${file}" version)
  if(version VERSION_LESS 1.3.0)
    message(STATUS "slotpatch ${version} cannot list slots (1.3.0 and later can): "
                   "the patch of ${file} is not read back")
    return()
  endif()

  execute_process(COMMAND "${tool}" "--list=${name}"
                  WORKING_DIRECTORY "${work}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE listed ERROR_VARIABLE error)
  _slotpatch_as_listed("${defs}" shown shown_bytes)
  # Line by line, never as a list: a path may hold a ';'.
  string(REPLACE "\r\n" "\n" rest "${listed}")
  set(wrong "")
  if(NOT status STREQUAL "0" OR NOT error STREQUAL "" OR NOT rest MATCHES "\n$")
    set(wrong "\n  ${rest}${error}")
  endif()
  while(wrong STREQUAL "" AND NOT rest STREQUAL "")
    string(FIND "${rest}" "\n" end)
    string(SUBSTRING "${rest}" 0 ${end} line)
    math(EXPR end "${end} + 1")
    string(SUBSTRING "${rest}" ${end} -1 rest)
    # if() evaluates parentheses first: the match must come before.
    set(path "")
    if(line MATCHES "^[0-9]+ [-0-9]+ (.*)$")
      set(path "${CMAKE_MATCH_1}")
    endif()
    if(NOT path STREQUAL shown AND NOT path STREQUAL shown_bytes)
      string(APPEND wrong "\n  ${line}")
    endif()
  endwhile()
  if(NOT wrong STREQUAL "")
    file(REMOVE_RECURSE "${work}")
    message(FATAL_ERROR "${where}: the patched copy of ${file} does not hold "
                        "${shown} in every slot; the file is left as it was. "
                        "slotpatch --list: ${wrong}")
  endif()
endfunction()

# `path` as --list shows it, in `out`: a backslash doubled, control
# characters as \xhh. In `out_bytes` the same, and on a Windows host, where
# characters the output's code page lacks come as the \xhh of their bytes,
# also with every character beyond ASCII so.
function(_slotpatch_as_listed path out out_bytes)
  string(REPLACE "\\" "\\\\" shown "${path}")
  foreach(code RANGE 1 31)
    string(ASCII ${code} char)
    math(EXPR hex "${code} + 256" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${hex}" 3 2 hex)
    string(TOLOWER "${hex}" hex)
    string(REPLACE "${char}" "\\x${hex}" shown "${shown}")
  endforeach()
  string(ASCII 127 char)
  string(REPLACE "${char}" "\\x7f" shown "${shown}")
  set(shown_bytes "${shown}")
  if(CMAKE_HOST_WIN32)
    set(shown_bytes "")
    string(HEX "${shown}" hex)
    string(LENGTH "${shown}" size)
    math(EXPR last "${size} - 1")
    foreach(at RANGE 0 ${last})
      math(EXPR hex_at "${at} * 2")
      string(SUBSTRING "${hex}" ${hex_at} 2 part)
      if(part MATCHES "^[89a-f]")
        set(part "\\x${part}")
      else()
        string(SUBSTRING "${shown}" ${at} 1 part)
      endif()
      string(APPEND shown_bytes "${part}")
    endforeach()
  endif()
  set(${out} "${shown}" PARENT_SCOPE)
  set(${out_bytes} "${shown_bytes}" PARENT_SCOPE)
endfunction()

# A Mach-O file no longer matches its signature once patched, and macOS on
# arm64 refuses to run it; an ad hoc signature is what the linker gave. The
# copy is signed before it takes the installed file's name; codesign itself
# runs on macOS only (APPLE here is the system the install runs on).
function(_slotpatch_sign_again work copy file)
  if(NOT APPLE)
    message(WARNING "${file} is patched but not signed again: codesign runs on "
                    "macOS only; sign it before it runs on arm64, or pass NO_CODESIGN")
    return()
  endif()
  execute_process(COMMAND codesign --force --sign - "${copy}"
                  RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status STREQUAL "0")
    _slotpatch_command_failed("${work}" "codesign failed on the patched copy of ${file}"
                              "${status}" "${error}")
  endif()
endfunction()

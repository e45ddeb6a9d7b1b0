# Part of slotpatch's CMake package (slotpatchConfig.cmake includes it).
#
#   slotpatch_add_signature_slot(FILE <file> CAPACITY <n> DEFAULT_PATH <path>
#                                [KEY <key>])
#       on a Windows program or DLL signed with Authenticode, after signing
#       (and after any nested signature and timestamp): puts the slot of
#       SLOTPATCH_SIGNED_SLOT(name, <n>, "<path>") (slot.h) into the
#       unauthenticated attributes of the file's signature, where a patch
#       does not break the signature. <key> is the slot's 4 key bytes, as 4
#       ASCII characters (SLOT unless given, as SLOTPATCH_SIGNED_SLOT has);
#       <n> and <key> must be those the program declares. The slot is the
#       keyword, the key, the path field of <n> bytes holding <path> and NUL
#       bytes after it, and the end mark, so that slotpatch checks the
#       capacity as for any slot. Runs when it is called: in a script
#       (cmake -P), at install time (install(CODE)), or as a build step:
#
#         cmake -DFILE=<file> -DCAPACITY=<n> -DDEFAULT_PATH=<path> [-DKEY=<key>]
#               -P ${SLOTPATCH_SIGNATURE_SLOT_SCRIPT}
#
#       It needs osslsigncode (SLOTPATCH_OSSLSIGNCODE, else the one on the
#       PATH) and CMake 3.24. Fails, leaving the file as it was, where the
#       file is not signed, already carries a slot, or where osslsigncode's
#       verdict on the signature (`osslsigncode verify`) is not the same
#       after as before.
#
# How: `osslsigncode add -addUnauthenticatedBlob` puts an attribute into the
# primary signature's unauthenticated attributes, inside its PKCS#7
# structure (not after it, which Windows' EnableCertPaddingCheck treats as
# unsigned): a UTF8String of 1,024 bytes, "---BEGIN_BLOB---", 993 NUL bytes
# and "---END_BLOB---" with its NUL. The slot is written over the NUL bytes
# right after the first marker, which changes no length in the structure:
# it takes up to 961 bytes of path field. A nested signature lives in the
# same attributes, and a timestamp countersigns only the signature's digest:
# both stay as they were. CMake cannot write a NUL byte, so the new file is
# put together from ranges of the old one (file(DOWNLOAD) of a file:// URL)
# and the few other bytes the slot needs; the PE checksum, which no
# signature covers and every patch changes too, is left as osslsigncode set
# it.

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.24)
endif()

# The script, for a build step (above).
set(SLOTPATCH_SIGNATURE_SLOT_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

# The keyword, the key and the end mark, and what the blob leaves room for.
set(_SLOTPATCH_BLOB_BEGIN "---BEGIN_BLOB---")
set(_SLOTPATCH_BLOB_ROOM 993)

# The `size`-byte little-endian number at `offset` of `file`, in `out`.
function(_slotpatch_file_number file offset size out)
  file(READ "${file}" hex OFFSET ${offset} LIMIT ${size} HEX)
  string(LENGTH "${hex}" length)
  math(EXPR want "${size} * 2")
  if(NOT length EQUAL want)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  set(number 0)
  foreach(at RANGE ${size})
    if(at EQUAL 0)
      continue()
    endif()
    math(EXPR from "(${size} - ${at}) * 2")
    string(SUBSTRING "${hex}" ${from} 2 byte)
    math(EXPR number "(${number} << 8) + 0x${byte}")
  endforeach()
  set(${out} "${number}" PARENT_SCOPE)
endfunction()

# The certificate table of the PE file `file`: its offset and size in
# `out_offset` and `out_size`, both empty where the file is no PE file or
# names no table inside itself.
function(_slotpatch_certificate_table file out_offset out_size)
  set(${out_offset} "" PARENT_SCOPE)
  set(${out_size} "" PARENT_SCOPE)
  file(SIZE "${file}" file_size)
  file(READ "${file}" magic LIMIT 2 HEX)
  if(NOT magic STREQUAL "4d5a" OR file_size LESS 64)
    return()
  endif()
  _slotpatch_file_number("${file}" 60 4 headers)
  file(READ "${file}" signature OFFSET ${headers} LIMIT 4 HEX)
  if(NOT signature STREQUAL "50450000")
    return()
  endif()
  math(EXPR at "${headers} + 24")
  _slotpatch_file_number("${file}" ${at} 2 kind)
  if(kind EQUAL 267) # 0x10B, PE32
    set(directories 96)
  elseif(kind EQUAL 523) # 0x20B, PE32+
    set(directories 112)
  else()
    return()
  endif()
  math(EXPR at "${headers} + 24 + ${directories} - 4")
  _slotpatch_file_number("${file}" ${at} 4 count)
  if(NOT count GREATER_EQUAL 5)
    return()
  endif()
  math(EXPR at "${headers} + 24 + ${directories} + 32")
  _slotpatch_file_number("${file}" ${at} 4 offset)
  math(EXPR at "${at} + 4")
  _slotpatch_file_number("${file}" ${at} 4 size)
  if(offset STREQUAL "" OR size STREQUAL "" OR offset EQUAL 0 OR size EQUAL 0)
    return()
  endif()
  math(EXPR end "${offset} + ${size}")
  if(end GREATER file_size)
    return()
  endif()
  set(${out_offset} "${offset}" PARENT_SCOPE)
  set(${out_size} "${size}" PARENT_SCOPE)
endfunction()

# Where `text` (hex, lower case) first starts at a whole byte of `hex`, as a
# byte offset in `out`; -1 where nowhere.
function(_slotpatch_hex_find hex text out)
  set(consumed 0)
  set(at 0)
  while(NOT at EQUAL -1)
    string(FIND "${hex}" "${text}" at)
    if(at EQUAL -1)
      set(${out} -1 PARENT_SCOPE)
      return()
    endif()
    math(EXPR absolute "${consumed} + ${at}")
    math(EXPR odd "${absolute} % 2")
    if(odd EQUAL 0)
      math(EXPR at "${absolute} / 2")
      set(${out} ${at} PARENT_SCOPE)
      return()
    endif()
    math(EXPR next "${at} + 1")
    string(SUBSTRING "${hex}" ${next} -1 hex)
    math(EXPR consumed "${absolute} + 1")
  endwhile()
  set(${out} -1 PARENT_SCOPE)
endfunction()

# osslsigncode's verdict on the signatures of `file`, in `out`: its exit
# status and its lines on each signature, without the names of files and
# times, so that two files whose signatures verify alike get the same one.
function(_slotpatch_signature_verdict osslsigncode file out)
  execute_process(COMMAND "${osslsigncode}" verify -in "${file}" RESULT_VARIABLE status
                  OUTPUT_VARIABLE output ERROR_VARIABLE error)
  string(REGEX MATCHALL "[^\n]*(MISMATCH|Signature verification: [a-z]+|No signature found|Number of verified signatures: [0-9]+)[^\n]*"
         lines "${output}\n${error}")
  string(REGEX REPLACE "[0-9A-F][0-9A-F][0-9A-F][0-9A-F]+" "" lines "${lines}")
  set(${out} "status ${status}: ${lines}" PARENT_SCOPE)
endfunction()

# `path` as a file:// URL, every byte but letters, digits and / . _ - : as
# %hh.
function(_slotpatch_file_url path out)
  file(TO_CMAKE_PATH "${path}" path)
  string(HEX "${path}" hex)
  string(LENGTH "${hex}" length)
  set(url "")
  set(at 0)
  while(at LESS length)
    string(SUBSTRING "${hex}" ${at} 2 byte)
    math(EXPR char_at "${at} / 2")
    string(SUBSTRING "${path}" ${char_at} 1 char)
    math(EXPR code "0x${byte}")
    if(code LESS 128 AND char MATCHES "^[A-Za-z0-9/._:-]$")
      string(APPEND url "${char}")
    else()
      string(APPEND url "%${byte}")
    endif()
    math(EXPR at "${at} + 2")
  endwhile()
  if(NOT url MATCHES "^/")
    set(url "/${url}")
  endif()
  set(${out} "file://${url}" PARENT_SCOPE)
endfunction()

# Appends the bytes `first` to `last` of `file` (none where `last` comes
# before `first`) to the caller's list `pieces`, as a file of its own in the
# caller's `work`.
function(_slotpatch_piece_of_file file first last)
  if(last LESS first)
    return()
  endif()
  list(LENGTH pieces count)
  set(piece "${work}/piece-${count}")
  _slotpatch_file_url("${file}" url)
  file(DOWNLOAD "${url}" "${piece}" RANGE_START ${first} RANGE_END ${last} STATUS status)
  list(GET status 0 code)
  file(SIZE "${piece}" size)
  math(EXPR want "${last} - ${first} + 1")
  if(NOT code EQUAL 0 OR NOT size EQUAL want)
    file(REMOVE_RECURSE "${work}")
    message(FATAL_ERROR "${where}: cannot read bytes ${first} to ${last} of ${file}: ${status}")
  endif()
  list(APPEND pieces "${piece}")
  set(pieces "${pieces}" PARENT_SCOPE)
endfunction()

# Appends the bytes of `text` (no NUL) to the caller's `pieces`.
function(_slotpatch_piece_of_text text)
  list(LENGTH pieces count)
  set(piece "${work}/piece-${count}")
  file(WRITE "${piece}" "${text}")
  list(APPEND pieces "${piece}")
  set(pieces "${pieces}" PARENT_SCOPE)
endfunction()

function(slotpatch_add_signature_slot)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "FILE;CAPACITY;DEFAULT_PATH;KEY" "")
  set(where "slotpatch_add_signature_slot(${arg_FILE})")
  if(CMAKE_VERSION VERSION_LESS 3.24)
    message(FATAL_ERROR "${where} needs CMake 3.24 or newer")
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${where}: unexpected arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT DEFINED arg_KEY)
    set(arg_KEY SLOT)
  endif()
  if(NOT arg_KEY MATCHES "^[ -~][ -~][ -~][ -~]$")
    message(FATAL_ERROR "${where}: KEY ${arg_KEY} is not 4 ASCII characters")
  endif()
  set(max 961)
  if(NOT arg_CAPACITY MATCHES "^[1-9][0-9]*$" OR arg_CAPACITY GREATER max)
    message(FATAL_ERROR "${where}: CAPACITY ${arg_CAPACITY} is not a number from 1 to ${max}, "
                        "the room the signature's attribute has")
  endif()
  string(HEX "${arg_DEFAULT_PATH}" path_hex)
  string(LENGTH "${path_hex}" path_size)
  math(EXPR path_size "${path_size} / 2")
  if(NOT path_size LESS arg_CAPACITY)
    message(FATAL_ERROR "${where}: DEFAULT_PATH ${arg_DEFAULT_PATH} and its NUL do not fit "
                        "CAPACITY ${arg_CAPACITY}")
  endif()
  if(NOT EXISTS "${arg_FILE}" OR IS_DIRECTORY "${arg_FILE}")
    message(FATAL_ERROR "${where}: no such file")
  endif()
  if(NOT SLOTPATCH_OSSLSIGNCODE)
    find_program(SLOTPATCH_OSSLSIGNCODE osslsigncode
                 DOC "osslsigncode, which adds the attribute that holds a signature slot")
  endif()
  if(NOT SLOTPATCH_OSSLSIGNCODE)
    message(FATAL_ERROR "${where}: osslsigncode was not found, and it adds the signature's "
                        "attribute that holds the slot: install it (Debian: apt-get install "
                        "osslsigncode) or set SLOTPATCH_OSSLSIGNCODE to it")
  endif()
  set(osslsigncode "${SLOTPATCH_OSSLSIGNCODE}")
  get_filename_component(file "${arg_FILE}" ABSOLUTE)

  _slotpatch_certificate_table("${file}" offset size)
  if(offset STREQUAL "")
    message(FATAL_ERROR "${where}: the file has no signature (no certificate table in its PE "
                        "headers): sign it first")
  endif()
  file(READ "${file}" table OFFSET ${offset} LIMIT ${size} HEX)
  string(HEX "-*-Patch-*-" keyword_hex)
  _slotpatch_hex_find("${table}" "${keyword_hex}00" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${where}: its signature already carries a patch slot")
  endif()
  _slotpatch_signature_verdict("${osslsigncode}" "${file}" before)

  # Beside the file, on its file system: the new file is renamed over it.
  get_filename_component(dir "${file}" DIRECTORY)
  get_filename_component(name "${file}" NAME)
  string(RANDOM LENGTH 12 random)
  set(work "${dir}/.${name}.slotpatch-${random}")
  file(MAKE_DIRECTORY "${work}")
  set(blob "${work}/blob")
  execute_process(COMMAND "${osslsigncode}" add -addUnauthenticatedBlob -in "${file}"
                          -out "${blob}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE error)
  if(NOT status STREQUAL "0" OR NOT EXISTS "${blob}")
    file(REMOVE_RECURSE "${work}")
    string(STRIP "${output}${error}" error)
    message(FATAL_ERROR "${where}: osslsigncode add -addUnauthenticatedBlob failed (${status}), "
                        "and the file is left as it was: ${error}")
  endif()

  # The blob's first marker inside the new certificate table, and the NUL
  # bytes after it.
  _slotpatch_certificate_table("${blob}" offset size)
  set(start -1)
  if(NOT offset STREQUAL "")
    file(READ "${blob}" table OFFSET ${offset} LIMIT ${size} HEX)
    string(HEX "${_SLOTPATCH_BLOB_BEGIN}" begin_hex)
    _slotpatch_hex_find("${table}" "${begin_hex}" start)
  endif()
  if(NOT start EQUAL -1)
    string(LENGTH "${_SLOTPATCH_BLOB_BEGIN}" begin_size)
    math(EXPR start "${offset} + ${start} + ${begin_size}")
    file(READ "${blob}" room OFFSET ${start} LIMIT ${_SLOTPATCH_BLOB_ROOM} HEX)
    string(REPEAT "00" ${_SLOTPATCH_BLOB_ROOM} zeros)
    if(NOT room STREQUAL zeros)
      set(start -1)
    endif()
  endif()
  if(start EQUAL -1)
    file(REMOVE_RECURSE "${work}")
    message(FATAL_ERROR "${where}: osslsigncode's attribute is not where it should be, or not "
                        "what it should be (${_SLOTPATCH_BLOB_BEGIN} and ${_SLOTPATCH_BLOB_ROOM} "
                        "NUL bytes): this osslsigncode is not one slotpatch knows; the file "
                        "is left as it was")
  endif()

  # The new file: the blob's file with the slot over the NUL bytes.
  set(pieces "")
  file(SIZE "${blob}" blob_size)
  math(EXPR last "${start} - 1")
  _slotpatch_piece_of_file("${blob}" 0 ${last})
  _slotpatch_piece_of_text("-*-Patch-*-")
  _slotpatch_piece_of_file("${blob}" ${start} ${start})
  _slotpatch_piece_of_text("${arg_KEY}${arg_DEFAULT_PATH}")
  math(EXPR last "${start} + ${arg_CAPACITY} - ${path_size} - 1")
  _slotpatch_piece_of_file("${blob}" ${start} ${last})
  string(ASCII 255 high)
  string(ASCII 254 1 low)
  _slotpatch_piece_of_text("${high}Slotpatch End${low}")
  math(EXPR first "${start} + 16 + ${arg_CAPACITY} + 16")
  math(EXPR last "${blob_size} - 1")
  _slotpatch_piece_of_file("${blob}" ${first} ${last})
  set(slotted "${work}/slotted")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E cat ${pieces} OUTPUT_FILE "${slotted}"
                  RESULT_VARIABLE status ERROR_VARIABLE error)

  # What was written, read back: the slot's bytes where they belong, and
  # nothing else moved.
  string(HEX "${arg_KEY}" key_hex)
  math(EXPR nuls "${arg_CAPACITY} - ${path_size}")
  string(REPEAT "00" ${nuls} nuls)
  set(wanted "${keyword_hex}00${key_hex}${path_hex}${nuls}ff536c6f74706174636820456e64fe01")
  math(EXPR slot_size "16 + ${arg_CAPACITY} + 16")
  set(written "")
  set(slotted_size -1)
  if(status STREQUAL "0")
    file(SIZE "${slotted}" slotted_size)
    file(READ "${slotted}" written OFFSET ${start} LIMIT ${slot_size} HEX)
  endif()
  if(NOT slotted_size EQUAL blob_size OR NOT written STREQUAL wanted)
    file(REMOVE_RECURSE "${work}")
    message(FATAL_ERROR "${where}: the slot could not be written into a copy (${status} "
                        "${error}); the file is left as it was")
  endif()
  _slotpatch_signature_verdict("${osslsigncode}" "${slotted}" after)
  if(NOT after STREQUAL before)
    file(REMOVE_RECURSE "${work}")
    message(FATAL_ERROR "${where}: osslsigncode verify judges the signature otherwise with the "
                        "slot (${after}) than without (${before}); the file is left as it was")
  endif()
  file(RENAME "${slotted}" "${file}" RESULT status)
  file(REMOVE_RECURSE "${work}")
  if(NOT status STREQUAL "0")
    message(FATAL_ERROR "${where}: cannot move the file with the slot over it: ${status}")
  endif()
  message(STATUS "${file}: a patch slot of ${arg_CAPACITY} bytes, key ${arg_KEY}, in its "
                 "signature, holding ${arg_DEFAULT_PATH}")
endfunction()

# Run as a script: cmake -DFILE=... -DCAPACITY=... -DDEFAULT_PATH=... [-DKEY=...] -P <this>.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  set(_slotpatch_key "")
  if(DEFINED KEY)
    set(_slotpatch_key KEY "${KEY}")
  endif()
  slotpatch_add_signature_slot(FILE "${FILE}" CAPACITY "${CAPACITY}"
                               DEFAULT_PATH "${DEFAULT_PATH}" ${_slotpatch_key})
endif()

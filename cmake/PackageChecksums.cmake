# Run by cpack after each generator (CPACK_POST_BUILD_SCRIPTS): the
# packages it made get their lines in SHA256SUMS in the directory it puts
# them in, in the format `sha256sum -c SHA256SUMS` reads ("HASH  NAME"), in
# the order of the names. The lines of the other packages there stay while
# their files do, so that the file lists every package cpack made in that
# directory. cpack runs this before it copies the packages there from its
# own directory (CPACK_PACKAGE_FILES), byte for byte.
if(CPACK_OUTPUT_FILE_PREFIX)
  set(directory "${CPACK_OUTPUT_FILE_PREFIX}")
else()
  set(directory "${CPACK_PACKAGE_DIRECTORY}")
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  set(sums "${directory}/SHA256SUMS")
  set(names "${name}")
  file(SHA256 "${package}" "hash_${name}")
  if(EXISTS "${sums}")
    file(STRINGS "${sums}" lines)
    foreach(line IN LISTS lines)
      # (if() expands ${...} before it matches: the names are taken first.)
      if(NOT line MATCHES "^([0-9a-f]+)  (.+)$")
        continue()
      endif()
      set(listed "${CMAKE_MATCH_2}")
      list(FIND names "${listed}" seen)
      if(seen EQUAL -1 AND EXISTS "${directory}/${listed}")
        list(APPEND names "${listed}")
        set("hash_${listed}" "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endif()
  list(SORT names)
  set(text "")
  foreach(listed IN LISTS names)
    string(APPEND text "${hash_${listed}}  ${listed}\n")
  endforeach()
  # Written beside it and renamed, so that a reader never sees half a file.
  file(WRITE "${sums}.new" "${text}")
  file(RENAME "${sums}.new" "${sums}")
  message(STATUS "${name}: its SHA-256 in ${sums}")
endforeach()

# Run by cpack on each package tree before it packs it (CPACK_PRE_BUILD_SCRIPTS).
#
# Every directory gets 0755. CMake creates them with its default permissions
# minus the umask, so a build under umask 077 would otherwise pack 0700
# directories, which dpkg would then create on the user's system.
file(CHMOD_RECURSE "${CPACK_TEMPORARY_DIRECTORY}"
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                           WORLD_READ WORLD_EXECUTE)

# Every entry of the .rpm's tree gets the time SOURCE_DATE_EPOCH
# (PackageFiles.cmake sets it). rpmbuild only lowers later times to it
# (clamp_mtime_to_source_date_epoch, Packaging.cmake) and keeps earlier
# ones, which installed files take from the source's (a checkout older
# than its last commit, a source unpacked with its own times). The archive
# generators give every entry that time themselves.
if(CPACK_GENERATOR STREQUAL "RPM" AND DEFINED ENV{SOURCE_DATE_EPOCH})
  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
  execute_process(COMMAND touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" ${entries}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "touch -d @$ENV{SOURCE_DATE_EPOCH} in ${CPACK_TEMPORARY_DIRECTORY} failed: ${status}")
  endif()
endif()

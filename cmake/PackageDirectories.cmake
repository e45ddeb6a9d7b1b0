# Run by cpack on each package tree before it packs it (CPACK_PRE_BUILD_SCRIPTS):
# every directory gets 0755. CMake creates them with its default permissions
# minus the umask, so a build under umask 077 would otherwise pack 0700
# directories, which dpkg would then create on the user's system.
file(CHMOD_RECURSE "${CPACK_TEMPORARY_DIRECTORY}"
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                           WORLD_READ WORLD_EXECUTE)

# Part of slotpatch's CMake package: a script that cpack runs before it
# installs the project for a package (slotpatchConfig.cmake appends it to
# CPACK_INSTALL_SCRIPTS). It tells the install of the package, which runs in
# the same process, the staging directory and the packaging prefix:
# cpack's archive generators (TGZ, ZIP, ...) install with the staging
# directory in CMAKE_INSTALL_PREFIX, followed by CPACK_PACKAGING_INSTALL_PREFIX,
# and tell the install script nothing else. slotpatch_patch_on_install()
# takes a relative DEFS_PATH under the packaging prefix there
# (slotpatchPatchInstalledFile.cmake). cpack runs it again for every
# generator, before that generator's install.
set(ENV{_SLOTPATCH_CPACK_STAGING} "${CPACK_TEMPORARY_DIRECTORY}")
set(ENV{_SLOTPATCH_CPACK_PREFIX} "${CPACK_PACKAGING_INSTALL_PREFIX}")

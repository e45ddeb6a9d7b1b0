# slotpatch as a package for other projects: `cmake --install` puts, beside
# the tool that Packaging.cmake installs,
#
#   include/slotpatch/slot.h                       the header that declares slots
#   lib/cmake/slotpatch/slotpatchConfig.cmake      find_package(slotpatch CONFIG):
#   lib/cmake/slotpatch/slotpatchConfigVersion.cmake  slotpatch::slotpatch,
#                                                  slotpatch::slot and the
#                                                  modules below
#   lib/cmake/slotpatch/slotpatchCheckArguments.cmake     what both functions check
#   lib/cmake/slotpatch/slotpatchPatchOnInstall.cmake     slotpatch_patch_on_install()
#   lib/cmake/slotpatch/slotpatchPatchInstalledFile.cmake what it runs at install time
#   lib/cmake/slotpatch/slotpatchCPackPrefix.cmake        cpack's packaging prefix, for the above
#   lib/cmake/slotpatch/slotpatchNsisInstaller.cmake      slotpatch_patch_in_nsis_installer()
#   lib/cmake/slotpatch/slotpatchSignatureSlot.cmake      slotpatch_add_signature_slot()
#   lib/cmake/slotpatch/slotpatch.nsh              NSIS macros that patch in an installer
#   share/pkgconfig/slotpatch.pc                   pkg-config --cflags slotpatch
#
# Every path in them is relative to the file that holds it, so the installed
# tree works wherever it is moved, unpacked or staged; only the slotpatch.pc
# of the .deb and the .rpm names its prefix, /usr (see below).
include(CMakePackageConfigHelpers)
include(GNUInstallDirs)

# Where Packaging.cmake installs the tool; the configuration points there.
set(SLOTPATCH_TOOL_DESTINATION bin)
set(SLOTPATCH_CONFIG_DESTINATION lib/cmake/slotpatch)
set(SLOTPATCH_PKGCONFIG_DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/pkgconfig")
set(SLOTPATCH_TOOL_NAME "slotpatch${CMAKE_EXECUTABLE_SUFFIX}")

install(FILES "${PROJECT_SOURCE_DIR}/include/slotpatch/slot.h"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/slotpatch")

set(package_dir "${PROJECT_BINARY_DIR}/package")
configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/slotpatchConfig.cmake.in" "${package_dir}/slotpatchConfig.cmake"
  INSTALL_DESTINATION "${SLOTPATCH_CONFIG_DESTINATION}"
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR SLOTPATCH_TOOL_DESTINATION)
# The header and the tool serve a 32-bit program as well as a 64-bit one.
write_basic_package_version_file("${package_dir}/slotpatchConfigVersion.cmake"
                                 VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion
                                 ARCH_INDEPENDENT)
# The configuration includes its modules from its own directory; they are
# installed as they are, and learn what they need of the package from it.
set(package_modules slotpatchCheckArguments.cmake slotpatchPatchOnInstall.cmake
                    slotpatchPatchInstalledFile.cmake slotpatchCPackPrefix.cmake
                    slotpatchNsisInstaller.cmake slotpatchSignatureSlot.cmake)
list(TRANSFORM package_modules PREPEND "${PROJECT_SOURCE_DIR}/cmake/")
install(FILES "${package_dir}/slotpatchConfig.cmake" "${package_dir}/slotpatchConfigVersion.cmake"
              ${package_modules} "${PROJECT_SOURCE_DIR}/cmake/slotpatch.nsh"
        DESTINATION "${SLOTPATCH_CONFIG_DESTINATION}")

# pkg-config: the .pc of a plain install and of the archives, which may be
# moved or unpacked anywhere, finds the prefix from its own directory
# (pcfiledir), which gives flags such as -I<prefix>/share/pkgconfig/../../include;
# pkg-config --define-prefix gives -I<prefix>/include instead. That of the
# .deb and the .rpm, whose prefix is always the same, names that prefix
# plainly, so that pkg-config leaves out -I/usr/include as a directory the
# compiler searches anyway.
file(RELATIVE_PATH SLOTPATCH_PC_TO_PREFIX "/prefix/${SLOTPATCH_PKGCONFIG_DESTINATION}" "/prefix")
string(REGEX REPLACE "/$" "" SLOTPATCH_PC_TO_PREFIX "${SLOTPATCH_PC_TO_PREFIX}")
set(SLOTPATCH_PC_PREFIX "\${pcfiledir}/${SLOTPATCH_PC_TO_PREFIX}")
configure_file("${PROJECT_SOURCE_DIR}/cmake/slotpatch.pc.in" "${package_dir}/slotpatch.pc" @ONLY)
install(FILES "${package_dir}/slotpatch.pc" DESTINATION "${SLOTPATCH_PKGCONFIG_DESTINATION}")
if(NOT WIN32)
  # The usr component is installed into the tree of the .deb and the .rpm
  # after the rest (PackageFiles.cmake) and puts its .pc over the first. A
  # copy, not file(INSTALL): both files are made in the same second, which
  # file(INSTALL) would take for the installed one being up to date. The
  # copy keeps the mode the build's umask gave the file; it gets 0644, as
  # install(FILES) gives.
  set(SLOTPATCH_PC_PREFIX "${CPACK_SLOTPATCH_SYSTEM_PREFIX}")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/slotpatch.pc.in" "${package_dir}/usr/slotpatch.pc"
                 @ONLY)
  set(installed_pc "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${SLOTPATCH_PKGCONFIG_DESTINATION}/slotpatch.pc")
  install(CODE "file(COPY_FILE [==[${package_dir}/usr/slotpatch.pc]==] \"${installed_pc}\")
  file(CHMOD \"${installed_pc}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)"
          COMPONENT usr EXCLUDE_FROM_ALL)
endif()

# What `cmake --install` puts in place and what cpack packs: the tool, and
# its manual page (Unix) or the README, the pages it links and the licence
# (Windows, where nobody reads roff).
# Packages: a .tar.gz, a .deb and an .rpm on Linux, a .tar.gz elsewhere on
# Unix, a .zip on Windows, and beside them a SHA256SUMS. The packages get
# stripped binaries (CPACK_STRIP_FILES), as does `cmake --install --strip`.
# The same commit gives the same bytes wherever and whenever it is built:
# the compiler names no build directory (CompilerWarnings.cmake), and every
# time stamp is SOURCE_DATE_EPOCH (PackageFiles.cmake), that of the PE
# header of slotpatch.exe too, which the strip writes
# (mingw-w64-x86_64.cmake).
#
# Files that only some packages carry belong to components that a plain
# `cmake --install` leaves out (EXCLUDE_FROM_ALL); PackageFiles.cmake, read by
# cpack once per generator, adds the right one to each package:
#   archive  LICENSE at the top of the .tar.gz
#   docs     the README and the pages it links, in share/doc/slotpatch of
#            the .tar.gz, the .deb and the .rpm
#   debian   usr/share/doc/slotpatch/copyright and changelog.gz in the .deb,
#            which Debian wants instead of a separate licence file
#   rpm      usr/share/licenses/slotpatch/LICENSE in the .rpm, its %license
#   usr      the slotpatch.pc with plain /usr paths of the .deb and the .rpm
#            (SlotpatchPackage.cmake)
include(GNUInstallDirs)

install(TARGETS slotpatch RUNTIME DESTINATION bin)

# The changelog of this (native) package, whose newest entry must be the
# version packed: in the .deb as it is, the %changelog of the .rpm, and the
# packages' time in a source without git.
include(PackageChangelog)

# The README and the pages it links (docs/, bench/README.md), laid out as in
# the source tree so that its links hold: at the top of the .zip, under
# share/doc/slotpatch in the .tar.gz and the .deb. ARGN: install()'s options
# for the component.
function(slotpatch_install_docs destination)
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${destination}" ${ARGN})
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/docs/" DESTINATION "${destination}/docs" ${ARGN}
          FILES_MATCHING PATTERN "*.md")
  install(FILES "${PROJECT_SOURCE_DIR}/bench/README.md" DESTINATION "${destination}/bench"
          ${ARGN})
endfunction()

if(WIN32)
  slotpatch_install_docs(.)
  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION .)
else()
  # Compressed with gzip -9n, as Debian wants: best compression, and no name
  # or time stamp in the header, so the same page gives the same bytes.
  find_program(SLOTPATCH_GZIP gzip REQUIRED)
  function(slotpatch_gzip input output)
    execute_process(COMMAND "${SLOTPATCH_GZIP}" -9nc "${input}" OUTPUT_FILE "${output}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "gzip ${input} failed: ${status}")
    endif()
  endfunction()

  # The page names the version set in this project, like --version does.
  # configure_file re-runs CMake whenever the page's source changes.
  set(SLOTPATCH_MAN_PAGE "${PROJECT_BINARY_DIR}/man/slotpatch.1")
  configure_file("${PROJECT_SOURCE_DIR}/man/slotpatch.1.in" "${SLOTPATCH_MAN_PAGE}" @ONLY)
  slotpatch_gzip("${SLOTPATCH_MAN_PAGE}" "${SLOTPATCH_MAN_PAGE}.gz")
  install(FILES "${SLOTPATCH_MAN_PAGE}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION . COMPONENT archive EXCLUDE_FROM_ALL)
  slotpatch_install_docs("${CMAKE_INSTALL_DOCDIR}" COMPONENT docs EXCLUDE_FROM_ALL)

  # The Debian copyright file, machine-readable format, with the licence
  # text of LICENSE: each line indented by one space, empty lines as " .".
  file(READ "${PROJECT_SOURCE_DIR}/LICENSE" licence)
  string(FIND "${licence}" "Permission is hereby granted" start)
  if(NOT licence MATCHES "Copyright \\(c\\) ([^\n]+)" OR start EQUAL -1)
    message(FATAL_ERROR "LICENSE: no copyright line or no MIT permission notice")
  endif()
  set(SLOTPATCH_COPYRIGHT "${CMAKE_MATCH_1}")
  string(SUBSTRING "${licence}" ${start} -1 licence)
  string(STRIP "${licence}" licence)
  string(REPLACE "\n\n" "\n.\n" licence "${licence}")
  string(REPLACE "\n" "\n " SLOTPATCH_LICENSE_TEXT " ${licence}")
  set(debian_doc "${PROJECT_BINARY_DIR}/debian")
  configure_file("${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in" "${debian_doc}/copyright" @ONLY)

  # The changelog as it is, in the .deb.
  slotpatch_gzip("${PROJECT_SOURCE_DIR}/packaging/debian/changelog" "${debian_doc}/changelog.gz")
  install(FILES "${debian_doc}/copyright" "${debian_doc}/changelog.gz"
          DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT debian EXCLUDE_FROM_ALL)
  # Where Fedora and RHEL want the licence: %{_licensedir}/%{name}.
  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/licenses/slotpatch" COMPONENT rpm
          EXCLUDE_FROM_ALL)
endif()

set(CPACK_PACKAGE_NAME slotpatch)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "write a definitions file path into the patch slots of a program")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "slotpatch writes the full path of a definitions file into every patch slot\n"
    "of an executable file, and keeps the previous file under a backup name\n"
    "ending in .bak. The target name always holds a whole file: the patched\n"
    "copy is written beside it and takes its name only once complete.")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-${CMAKE_SYSTEM_PROCESSOR})
else()
  set(CPACK_GENERATOR TGZ)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    # Without dpkg-shlibdeps cpack would make a .deb with no Depends at all.
    find_program(SLOTPATCH_DPKG_SHLIBDEPS dpkg-shlibdeps)
    if(SLOTPATCH_DPKG_SHLIBDEPS)
      list(APPEND CPACK_GENERATOR DEB)
    else()
      message(STATUS "No .deb package: dpkg-shlibdeps not found (Debian package dpkg-dev)")
    endif()
    find_program(SLOTPATCH_RPMBUILD rpmbuild)
    if(SLOTPATCH_RPMBUILD)
      list(APPEND CPACK_GENERATOR RPM)
    else()
      message(STATUS "No .rpm package: rpmbuild not found (Debian package rpm, Fedora rpm-build)")
    endif()
  endif()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" CPACK_SYSTEM_NAME)
endif()
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/PackageFiles.cmake")
# The builds carry debug information; the packages do not need it.
set(CPACK_STRIP_FILES TRUE)
# Directories in the packages get 0755 whatever the umask of the build, and
# the .rpm's files the time of the others.
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/PackageTree.cmake")
# Each package's line in SHA256SUMS beside it.
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/PackageChecksums.cmake")
set(CPACK_SOURCE_GENERATOR "")

# The packages' time (PackageFiles.cmake): SOURCE_DATE_EPOCH where it is
# set, else the time of the source's last commit, asked of git when cpack
# runs, else the newest changelog entry's.
find_package(Git QUIET)
set(CPACK_SLOTPATCH_GIT "${GIT_EXECUTABLE}")
set(CPACK_SLOTPATCH_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_SLOTPATCH_CHANGELOG_EPOCH "${SLOTPATCH_CHANGELOG_EPOCH}")

# The .deb: slotpatch_VERSION_ARCH.deb, installed under /usr (set in
# PackageFiles.cmake), with the libraries it needs found by dpkg-shlibdeps
# (Debian package dpkg-dev).
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The prefix of the .deb and the .rpm, which their slotpatch.pc names
# (SlotpatchPackage.cmake).
set(CPACK_SLOTPATCH_SYSTEM_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "slotpatch authors <maintainers@slotpatch.dev>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# The .rpm: slotpatch-VERSION-1.ARCH.rpm, under /usr (PackageFiles.cmake),
# with the libraries it needs found by rpmbuild in the binary (autoreq).
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_VENDOR "slotpatch authors")
# rpm's summaries begin with a capital, Debian's do not.
set(CPACK_RPM_PACKAGE_SUMMARY "Write a definitions file path into the patch slots of a program")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
set(CPACK_RPM_PACKAGE_AUTOPROV ON)
set(CPACK_RPM_CHANGELOG_FILE "${PROJECT_BINARY_DIR}/rpm/changelog")
set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/slotpatch/LICENSE")
# Directories the system owns (filesystem, pkgconf, cmake-filesystem); the
# package owns those named slotpatch.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/lib/cmake /usr/share/licenses /usr/share/man /usr/share/man/man1 /usr/share/pkgconfig)
# xz in one thread: more threads would cut the payload into other blocks.
set(CPACK_RPM_COMPRESSION_TYPE xz)
# The same bytes from every build: the header's build time and every file's
# time SOURCE_DATE_EPOCH, no build host's name, and no /usr/lib/.build-id
# links, which the .deb does not have either. The packager is the .deb's
# maintainer. What the tool needs is what the binary links; rpm would also
# require pkg-config for the .pc, which the .deb does not either: the tool's
# users need none.
string(CONCAT CPACK_RPM_SPEC_MORE_DEFINE
    "%define use_source_date_epoch_as_buildtime 1\n"
    "%define clamp_mtime_to_source_date_epoch 1\n"
    "%define _buildhost reproducible\n"
    "%define _build_id_links none\n"
    "%define packager ${CPACK_DEBIAN_PACKAGE_MAINTAINER}\n"
    "%define __requires_exclude ^/usr/bin/pkg-config$")
include(CPack)

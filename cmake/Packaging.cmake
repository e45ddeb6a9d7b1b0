# What `cmake --install` puts in place and what cpack packs: the tool, and
# its manual page (Unix) or the README, the pages it links and the licence
# (Windows, where nobody reads roff).
# Packages: a .tar.gz and a .deb on Linux, a .tar.gz elsewhere on Unix, a
# .zip on Windows. The packages get stripped binaries (CPACK_STRIP_FILES), as
# does `cmake --install --strip`.
#
# Files that only some packages carry belong to components that a plain
# `cmake --install` leaves out (EXCLUDE_FROM_ALL); PackageFiles.cmake, read by
# cpack once per generator, adds the right one to each package:
#   archive  LICENSE at the top of the .tar.gz
#   docs     the README and the pages it links, in share/doc/slotpatch of
#            the .tar.gz and the .deb
#   debian   usr/share/doc/slotpatch/copyright and changelog.gz in the .deb,
#            which Debian wants instead of a separate licence file, and
#            the .deb's slotpatch.pc with plain paths (SlotpatchPackage.cmake)
include(GNUInstallDirs)

install(TARGETS slotpatch RUNTIME DESTINATION bin)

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

  # The changelog of this (native) package, whose newest entry must be the
  # version packed.
  file(STRINGS "${PROJECT_SOURCE_DIR}/packaging/debian/changelog" newest LIMIT_COUNT 1)
  if(NOT newest MATCHES "^slotpatch \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/debian/changelog: the newest entry is not version "
                        "${PROJECT_VERSION}: ${newest}")
  endif()
  # Packed again whenever it changes, as configure_file does for the page.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/packaging/debian/changelog")
  slotpatch_gzip("${PROJECT_SOURCE_DIR}/packaging/debian/changelog" "${debian_doc}/changelog.gz")
  install(FILES "${debian_doc}/copyright" "${debian_doc}/changelog.gz"
          DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT debian EXCLUDE_FROM_ALL)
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
  endif()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" CPACK_SYSTEM_NAME)
endif()
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/PackageFiles.cmake")
# The builds carry debug information; the packages do not need it.
set(CPACK_STRIP_FILES TRUE)
# Directories in the packages get 0755 whatever the umask of the build.
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/PackageDirectories.cmake")
set(CPACK_SOURCE_GENERATOR "")

# The .deb: slotpatch_VERSION_ARCH.deb, installed under /usr (set in
# PackageFiles.cmake), with the libraries it needs found by dpkg-shlibdeps
# (Debian package dpkg-dev).
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The .deb's prefix, which its slotpatch.pc names (SlotpatchPackage.cmake).
set(CPACK_SLOTPATCH_DEB_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "slotpatch authors <maintainers@slotpatch.dev>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)

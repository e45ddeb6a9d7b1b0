# What `cmake --install` puts in place and what cpack packs: the tool, and
# its manual page (Unix) or the README (Windows, where nobody reads roff).
# Packages: a .tar.gz on Unix, a .zip on Windows.
include(GNUInstallDirs)

install(TARGETS slotpatch RUNTIME DESTINATION bin)
if(WIN32)
  if(EXISTS "${PROJECT_SOURCE_DIR}/README.md")
    install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION .)
  endif()
else()
  install(FILES "${PROJECT_SOURCE_DIR}/man/slotpatch.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endif()

set(CPACK_PACKAGE_NAME slotpatch)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Writes the path of a definitions file into the patch slots of an executable")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-${CMAKE_SYSTEM_PROCESSOR})
else()
  set(CPACK_GENERATOR TGZ)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" CPACK_SYSTEM_NAME)
endif()
# The builds carry debug information; the packages do not need it.
set(CPACK_STRIP_FILES TRUE)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)

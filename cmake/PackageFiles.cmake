# Read by cpack once for each generator (CPACK_PROJECT_CONFIG_FILE): what
# goes into that package besides everything `cmake --install` installs.
# The extra components are installed after it into the same package tree
# (see Packaging.cmake).
list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 slotpatch_build_dir)
set(slotpatch_extra_component "")
if(CPACK_GENERATOR STREQUAL "DEB")
  # The Debian copyright file replaces LICENSE, and every path is under /usr
  # whatever prefix the archives use.
  set(slotpatch_extra_component debian docs)
  set(CPACK_PACKAGING_INSTALL_PREFIX "${CPACK_SLOTPATCH_DEB_PREFIX}")
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  set(slotpatch_extra_component archive docs)
endif()
# (The .zip gets LICENSE and the docs from the Windows install itself.)
# Both Unix packages carry the documentation.
foreach(component IN LISTS slotpatch_extra_component)
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${slotpatch_build_dir}" "${CPACK_PACKAGE_NAME}" "${component}" "/")
endforeach()

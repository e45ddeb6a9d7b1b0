# Read by cpack once for each generator (CPACK_PROJECT_CONFIG_FILE): what
# goes into that package besides everything `cmake --install` installs,
# and the time every package carries.
# The extra components are installed after it into the same package tree
# (see Packaging.cmake).
list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 slotpatch_build_dir)
set(slotpatch_extra_component "")
if(CPACK_GENERATOR STREQUAL "DEB")
  # The Debian copyright file replaces LICENSE, and every path is under /usr
  # whatever prefix the archives use.
  set(slotpatch_extra_component debian docs usr)
  set(CPACK_PACKAGING_INSTALL_PREFIX "${CPACK_SLOTPATCH_SYSTEM_PREFIX}")
elseif(CPACK_GENERATOR STREQUAL "RPM")
  # The same files under /usr, with LICENSE where rpm's %license puts it
  # and the changelog in the package's header. Not relocatable: the .pc
  # names /usr.
  set(slotpatch_extra_component rpm docs usr)
  set(CPACK_PACKAGING_INSTALL_PREFIX "${CPACK_SLOTPATCH_SYSTEM_PREFIX}")
  set(CPACK_PACKAGE_RELOCATABLE FALSE)
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  set(slotpatch_extra_component archive docs)
endif()
# (The .zip gets LICENSE and the docs from the Windows install itself.)
# Both Unix packages carry the documentation.
foreach(component IN LISTS slotpatch_extra_component)
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${slotpatch_build_dir}" "${CPACK_PACKAGE_NAME}" "${component}" "/")
endforeach()

# The time in every package (the archives' entries, gzip's and the .deb's
# headers, the .rpm's build time), so that one source gives the same bytes
# from every build: SOURCE_DATE_EPOCH as the caller set it (a
# distribution's build does), else the time of the last commit where the
# source is a git checkout of its own, else the newest changelog entry's.
# Set here for cpack, which reads it from its environment, and for the
# rpmbuild it runs; the next generator finds it set.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(slotpatch_epoch "")
  if(CPACK_SLOTPATCH_GIT)
    # The top of the checkout must be the source itself, not a repository
    # that holds an unpacked source somewhere below.
    execute_process(COMMAND "${CPACK_SLOTPATCH_GIT}" rev-parse --show-toplevel
                    WORKING_DIRECTORY "${CPACK_SLOTPATCH_SOURCE_DIR}"
                    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                    RESULT_VARIABLE status)
    file(REAL_PATH "${CPACK_SLOTPATCH_SOURCE_DIR}" source)
    if(status EQUAL 0 AND top STREQUAL source)
      execute_process(COMMAND "${CPACK_SLOTPATCH_GIT}" log -1 --format=%ct
                      WORKING_DIRECTORY "${CPACK_SLOTPATCH_SOURCE_DIR}"
                      OUTPUT_VARIABLE slotpatch_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE status)
      if(NOT status EQUAL 0 OR NOT slotpatch_epoch MATCHES "^[0-9]+$")
        message(FATAL_ERROR "git log -1 in ${CPACK_SLOTPATCH_SOURCE_DIR} failed: ${status}")
      endif()
      set(slotpatch_epoch_from "the last commit")
    endif()
  endif()
  if(slotpatch_epoch STREQUAL "")
    set(slotpatch_epoch "${CPACK_SLOTPATCH_CHANGELOG_EPOCH}")
    set(slotpatch_epoch_from "the newest entry of packaging/debian/changelog")
  endif()
  if(NOT slotpatch_epoch STREQUAL "")
    message(STATUS "SOURCE_DATE_EPOCH=${slotpatch_epoch}: the time of ${slotpatch_epoch_from}")
    set(ENV{SOURCE_DATE_EPOCH} "${slotpatch_epoch}")
  endif()
endif()

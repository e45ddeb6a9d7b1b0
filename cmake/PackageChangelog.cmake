# The changelog of the packages, kept once in packaging/debian/changelog
# (Debian's format), read when configuring; Packaging.cmake includes it.
# Sets:
#   SLOTPATCH_CHANGELOG_EPOCH  the time of its newest entry, in seconds since
#                              1970 (UTC): the packages' time stamp where
#                              there is neither git nor SOURCE_DATE_EPOCH
#                              (PackageFiles.cmake)
# and writes ${PROJECT_BINARY_DIR}/rpm/changelog, the same entries as the
# .rpm's %changelog. Stops configuring when the newest entry is not
# PROJECT_VERSION or an entry's closing line cannot be read.
set(changelog "${PROJECT_SOURCE_DIR}/packaging/debian/changelog")
# Read again whenever it changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${changelog}")

# The seconds since 1970 of a date in a closing line, "Mon, 21 Dec 2026
# 15:00:00 +0000": days from the civil date (H. Hinnant's algorithm, years
# taken to begin in March), then the time of day, less the zone's offset.
function(slotpatch_changelog_epoch out day month year hour minute second zone)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(FIND months "${month}" m)
  math(EXPR m "${m} + 1")
  if(m LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR m "${m} + 9")
  else()
    math(EXPR m "${m} - 3")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR yoe "${year} - ${era} * 400")
  math(EXPR doy "(153 * ${m} + 2) / 5 + ${day} - 1")
  math(EXPR days "${era} * 146097 + ${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy} - 719468")
  string(SUBSTRING "${zone}" 0 1 sign)
  string(SUBSTRING "${zone}" 1 2 zone_hours)
  string(SUBSTRING "${zone}" 3 2 zone_minutes)
  # (math(EXPR) reads "08" as decimal.)
  math(EXPR seconds "${days} * 86400 + ${hour} * 3600 + ${minute} * 60 + ${second}
                     - (${sign}1) * (${zone_hours} * 3600 + ${zone_minutes} * 60)")
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()

file(STRINGS "${changelog}" lines)
set(SLOTPATCH_CHANGELOG_EPOCH "")
set(rpm_changelog "")
set(entry_version "")
set(entry_items "")
foreach(line IN LISTS lines)
  if(line MATCHES "^slotpatch \\(([^)]+)\\) ")
    set(entry_version "${CMAKE_MATCH_1}")
    if(SLOTPATCH_CHANGELOG_EPOCH STREQUAL "" AND NOT entry_version STREQUAL PROJECT_VERSION)
      message(FATAL_ERROR "packaging/debian/changelog: the newest entry is not version "
                          "${PROJECT_VERSION}: ${line}")
    endif()
    set(entry_items "")
  elseif(line MATCHES "^  \\* (.*)")
    string(APPEND entry_items "- ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^    (.*)")
    string(APPEND entry_items "  ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^ -- (.+)  ([A-Z][a-z][a-z]), ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) ([-+][0-9][0-9][0-9][0-9])$")
    if(SLOTPATCH_CHANGELOG_EPOCH STREQUAL "")
      slotpatch_changelog_epoch(SLOTPATCH_CHANGELOG_EPOCH ${CMAKE_MATCH_3} ${CMAKE_MATCH_4}
                                ${CMAKE_MATCH_5} ${CMAKE_MATCH_6} ${CMAKE_MATCH_7} ${CMAKE_MATCH_8}
                                ${CMAKE_MATCH_9})
    endif()
    # rpm's entry: "* Mon Dec 21 2026 NAME <MAIL> - VERSION-RELEASE", then
    # the items, newest first as in Debian's.
    string(APPEND rpm_changelog "* ${CMAKE_MATCH_2} ${CMAKE_MATCH_4} ${CMAKE_MATCH_3} ${CMAKE_MATCH_5} "
                                "${CMAKE_MATCH_1} - ${entry_version}-1\n${entry_items}\n")
  elseif(line MATCHES "^ -- ")
    message(FATAL_ERROR "packaging/debian/changelog: not a closing line of the form "
                        "\" -- NAME <MAIL>  Mon, 21 Dec 2026 15:00:00 +0000\": ${line}")
  endif()
endforeach()
if(SLOTPATCH_CHANGELOG_EPOCH STREQUAL "")
  message(FATAL_ERROR "packaging/debian/changelog: no entry")
endif()
string(STRIP "${rpm_changelog}" rpm_changelog)
file(WRITE "${PROJECT_BINARY_DIR}/rpm/changelog" "${rpm_changelog}\n")

# What `cmake --install` puts where, and the Debian package made of it (scripts/package runs
# cpack with the DEB generator on a build with BUILD_TESTING=OFF and the prefix /usr).

include(GNUInstallDirs)

install(TARGETS replybot RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Who the package names as its maintainer, in its control file and its changelog. The
# default is a placeholder lintian takes (a real host name, not localhost or .invalid); a
# build for others sets a real address.
set(REPLYBOT_MAINTAINER "replybot developers <replybot@example.org>" CACHE STRING
    "The Debian package's Maintainer field: Name <address>")
# The Debian revision: the package is a packaging of the project's own release, so its
# changelog is changelog.Debian.gz, as for any non-native package.
set(REPLYBOT_DEBIAN_REVISION 1)

# The papers a Debian package carries, each made from one source in the tree: the manual page
# (doc/replybot.8), the changelog (deploy/debian/changelog, its trailer naming the maintainer
# above) and the copyright file (LICENSE, in Debian's machine-readable format), compressed
# the way Debian wants them (gzip -9n: the best compression, no name or time stamp inside, so
# that two builds give the same bytes).
set(papers ${PROJECT_BINARY_DIR}/papers)
file(STRINGS ${PROJECT_SOURCE_DIR}/deploy/debian/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^replybot \\(${PROJECT_VERSION}-${REPLYBOT_DEBIAN_REVISION}\\) ")
  message(FATAL_ERROR "deploy/debian/changelog starts with \"${changelog_head}\", not an entry "
                      "for ${PROJECT_VERSION}-${REPLYBOT_DEBIAN_REVISION}")
endif()
file(READ ${PROJECT_SOURCE_DIR}/deploy/debian/changelog changelog)
string(REGEX REPLACE "\n -- [^\n]*<[^>\n]*>  " "\n -- ${REPLYBOT_MAINTAINER}  " changelog
       "${changelog}")
file(WRITE ${papers}/changelog.Debian "${changelog}")
# The license's own text, after its copyright line, as the body of an "Expat" stanza: every
# line indented by one blank, empty lines written " .".
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE license_lines)
set(license_body "")
set(copyright_holder "")
foreach(line IN LISTS license_lines)
  if(line MATCHES "^Copyright \\(c\\) (.*)$")
    set(copyright_holder "${CMAKE_MATCH_1}")
  elseif(copyright_holder AND NOT license_body AND line STREQUAL "")
    # the blank line after the copyright line
  elseif(copyright_holder)
    if(line STREQUAL "")
      string(APPEND license_body "\n .")
    else()
      string(APPEND license_body "\n ${line}")
    endif()
  endif()
endforeach()
if(NOT copyright_holder)
  message(FATAL_ERROR "LICENSE has no \"Copyright (c) ...\" line")
endif()
file(WRITE ${papers}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: replybot

Files: *
Copyright: ${copyright_holder}
License: Expat

License: Expat${license_body}
")
find_program(REPLYBOT_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${papers}/replybot.8.gz ${papers}/changelog.Debian.gz
  COMMAND ${REPLYBOT_GZIP} -9nc ${PROJECT_SOURCE_DIR}/doc/replybot.8 > ${papers}/replybot.8.gz
  COMMAND ${REPLYBOT_GZIP} -9nc ${papers}/changelog.Debian > ${papers}/changelog.Debian.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/replybot.8 ${papers}/changelog.Debian
  COMMENT "Compressing the manual page and the changelog"
  VERBATIM)
add_custom_target(replybot_papers ALL DEPENDS ${papers}/replybot.8.gz ${papers}/changelog.Debian.gz)
# Configure again when a source of the papers changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/deploy/debian/changelog)
install(FILES ${papers}/replybot.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${papers}/copyright ${papers}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME replybot)

# The unit names the binary by its full path, which is the package's (/usr/bin) as shipped in
# deploy/; the installed copy names the one this install puts in place, under the prefix given
# at install time (cmake --install --prefix). Debian 12 keeps the units of packages in
# /lib/systemd/system (scripts/package sets that); relative, the folder is under the prefix.
# The unit is installed, never enabled: that is the operator's step.
set(REPLYBOT_SYSTEMD_UNIT_DIR lib/systemd/system CACHE PATH
    "Where cmake --install puts replybot.service (relative: under the prefix)")
install(CODE "
  set(bindir [[${CMAKE_INSTALL_BINDIR}]])
  if(NOT IS_ABSOLUTE \"\${bindir}\")
    set(bindir \"\${CMAKE_INSTALL_PREFIX}/\${bindir}\")
  endif()
  file(READ [[${PROJECT_SOURCE_DIR}/deploy/replybot.service]] unit)
  string(REPLACE /usr/bin/replybot \"\${bindir}/replybot\" unit \"\${unit}\")
  file(WRITE [[${PROJECT_BINARY_DIR}/deploy/replybot.service]] \"\${unit}\")
")
install(FILES ${PROJECT_BINARY_DIR}/deploy/replybot.service
        DESTINATION ${REPLYBOT_SYSTEMD_UNIT_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME replybot)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${REPLYBOT_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${REPLYBOT_DEBIAN_REVISION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Keybase chat bot that answers with AI completions")
# Lines of at most 80 characters (lintian: extended-description-line-too-long).
set(CPACK_PACKAGE_DESCRIPTION
    "A daemon beside a logged-in Keybase command-line client: for each text
message that somebody else writes to the bot's account it reads the
conversation, asks an OpenAI-style completion service to continue it, and
posts the continuation as its reply. The systemd unit replybot.service is
installed but not enabled; replybot(8) and /usr/share/doc/replybot/README.md
say how to set it up.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Run-time dependencies only, found by dpkg-shlibdeps in the binary's own libraries (libcurl,
# simdjson, the C and C++ runtimes): nothing of the build comes along.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# And the trust store the completion service's certificate is verified against: libcurl only
# recommends it, so an install without recommends would fail every HTTPS completion.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The symbol table and the debug sections only; the dynamic symbols the loader needs stay.
set(CPACK_STRIP_FILES ON)
# The maintainer scripts reload systemd's view of the unit and stop the service on removal,
# and do nothing where systemd does not run (a chroot, a container).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
    ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

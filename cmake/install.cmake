# What `cmake --install` puts where, and the Debian package made of it (scripts/package runs
# cpack with the DEB generator on a build with BUILD_TESTING=OFF and the prefix /usr).

include(GNUInstallDirs)

install(TARGETS replybot RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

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
set(CPACK_PACKAGE_CONTACT "replybot maintainers <replybot@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Keybase chat bot that answers with AI completions")
set(CPACK_PACKAGE_DESCRIPTION
    "A daemon beside a logged-in Keybase command-line client: for each text message that
somebody else writes to the bot's account it reads the conversation, asks an OpenAI-style
completion service to continue it, and posts the continuation as its reply. The systemd unit
replybot.service is installed but not enabled; /usr/share/doc/replybot/README.md says how to
set it up.")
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

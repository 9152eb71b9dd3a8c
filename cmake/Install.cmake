# Install.cmake: what an installation holds besides the program and its
# NTS modules: the manual page, the units and their helper, the settings
# file, the documents; every mode from these rules.
# The manual page, compressed as packages ship it.
add_custom_command(OUTPUT horal.8.gz
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/doc/horal.8 > horal.8.gz
  DEPENDS doc/horal.8)
add_custom_target(manpage ALL DEPENDS horal.8.gz)
install(FILES ${PROJECT_BINARY_DIR}/horal.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
# Every installed file's and folder's mode comes from these rules, not from
# the source tree's modes (a git archive unpacked under umask 0002 gives
# 0664) or the builder's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(FILES contrib/horal.timer contrib/horal-repair.timer DESTINATION lib/systemd/system)
# The units, their helper and the settings file, with this installation's
# places written into them (InstallTexts.cmake.in).
configure_file(cmake/InstallTexts.cmake.in ${PROJECT_BINARY_DIR}/InstallTexts.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/InstallTexts.cmake)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The package's machine-readable copyright and changelog, where Debian
# policy wants them.
install(FILES contrib/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
add_custom_command(OUTPUT changelog.gz
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/contrib/changelog > changelog.gz
  DEPENDS contrib/changelog)
add_custom_target(changelog ALL DEPENDS changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

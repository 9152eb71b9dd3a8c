# Package.cmake: the Debian package that CPack makes of the installation.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME horal)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "horal developers <maintainers@horal.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "set the system clock from network time servers")
set(CPACK_PACKAGE_DESCRIPTION "horal asks a time server for the time by SNTP (-n),
by NTS-authenticated NTPv4 (--nts) or by the RFC 868 Time Protocol, works out
how far the local clock is off and sets it once, stepped or slewed. It
samples within a bounded window and rejects implausible or forged replies;
asked several servers at once (--server, --pool), it sets the clock only
when a majority of synchronised servers agrees. Its figures can be had as
JSON for monitoring. It runs no daemon: a systemd unit sets the clock at
boot, trying again while the network comes up, and an hourly timer keeps it
near the servers, both telling the kernel the clock is synchronised and
giving way to another time service; they are not enabled on install. With
--nts-state (as the units pass it) an NTS run keeps its session in a
folder of its own user for up to two days, so that later runs send a kept
cookie instead of making a TLS key establishment.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "tzdata-legacy | tzdata")
# The maintainer scripts call deb-systemd-helper and deb-systemd-invoke.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.56~)")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# /etc/default/horal is the administrator's: a conffile, which CPack does
# not mark by itself.
file(WRITE ${PROJECT_BINARY_DIR}/conffiles "/etc/default/horal\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/conffiles
    ${PROJECT_SOURCE_DIR}/contrib/debian/postinst ${PROJECT_SOURCE_DIR}/contrib/debian/prerm
    ${PROJECT_SOURCE_DIR}/contrib/debian/postrm)
# The scripts 0755 and the rest 0644, whatever the source tree's modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# `make package`: a Debian package of the installed suite (CPack). The
# libraries' packages are found by dpkg-shlibdeps; what the programs need
# besides (Qt's display plug-ins, the fonts the windows ask for) is named.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ovrel-sentry)
set(CPACK_PACKAGE_VENDOR "Ovrel Sentry developers")
set(CPACK_PACKAGE_CONTACT "Ovrel Sentry developers <sentry@ovrel.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The install rules read the prefix when they run: staged under DESTDIR, the
# prefix is the real one, as the systemd units name their program by it.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser makes the system user of the feed updates (packaging/debian/).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-liberation2, adduser")
# The maintainer scripts, and the files of /etc/ovrel-sentry as conffiles:
# dpkg replaces one on an upgrade while it is as delivered, asks before
# replacing one the administrator changed, and removes them on purge.
set(ovrel_conffiles /etc/ovrel-sentry/settings.ini)
if(EXISTS ${CMAKE_SOURCE_DIR}/reputation/feeds/feeds.conf)
    list(APPEND ovrel_conffiles /etc/ovrel-sentry/feeds.conf)
endif()
list(JOIN ovrel_conffiles "\n" ovrel_conffiles)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/debian/conffiles CONTENT "${ovrel_conffiles}\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/debian/conffiles ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
# Modes as Debian wants them (0755 scripts, 0644 lists), whatever the checkout's.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The summary, then the long text; CPack indents the lines after the first.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "desktop security suite: malware scanner and file encryption
Ovrel Sentry scans a drive or a folder for known malware by asking a
reputation server about the MD5 digest of every file, and copies, moves
or deletes what is known bad. Optional checks look for API heuristics,
parental-control words, common install paths, executable packers and the
programs behind open ports. Lockbox encrypts single files under a
passphrase. Each user gets a suite folder of their own; a daily scan runs
as a systemd user timer. A system service brings a local reputation tree
up to date each day from the feeds the administrator lists, starting from
a list the package ships, so a scan works as soon as it is installed.")
include(CPack)

# The installed suite: where `cmake --install` puts things under the prefix.
# Included before every folder that installs something, since its first rule
# must run first: it notes which of the suite's folders the install is about
# to make, and packaging/ lists them with the installed files at the end, so
# the uninstall target removes exactly the files and folders the install
# made (a folder that was there before, as /usr/share/man/man1, stays).
set(OVREL_ICON_SIZES 16 22 24 32 48 64 128 256)
# The starter list the feed updater reads (packaging/feeds/).
set(OVREL_INSTALL_FEEDS_DIR share/ovrel-sentry-feeds)
set(OVREL_INSTALL_FOLDERS
    bin lib ${OVREL_INSTALL_PROGRAMS_DIR} lib/systemd lib/systemd/user lib/systemd/system
    share ${OVREL_INSTALL_DATA_DIR} ${OVREL_INSTALL_DATA_DIR}/images ${OVREL_INSTALL_FEEDS_DIR}
    share/applications share/man share/man/man1 share/doc share/doc/ovrel-sentry
    share/lintian share/lintian/overrides
    share/icons share/icons/hicolor)
foreach(size ${OVREL_ICON_SIZES})
    list(APPEND OVREL_INSTALL_FOLDERS share/icons/hicolor/${size}x${size}
         share/icons/hicolor/${size}x${size}/apps)
endforeach()

# The system files' folder (OVREL_SYSCONFDIR) follows from the prefix the
# install is given, as GNUInstallDirs has it for /usr and as the programs
# find it (platform::systemSettingsFile): /etc for /usr, <dir>/etc for
# <dir>/usr (a tree staged under DESTDIR or copied elsewhere), otherwise
# <prefix>/etc.
install(CODE "
    if(CMAKE_INSTALL_PREFIX MATCHES \"^(.*)/usr/?$\")
        set(OVREL_SYSCONFDIR \"\${CMAKE_MATCH_1}/etc\")
    else()
        string(REGEX REPLACE \"/$\" \"\" OVREL_SYSCONFDIR \"\${CMAKE_INSTALL_PREFIX}/etc\")
    endif()
    set(OVREL_FOLDERS_MADE)
    set(folders)
    foreach(folder ${OVREL_INSTALL_FOLDERS})
        list(APPEND folders \"\${CMAKE_INSTALL_PREFIX}/\${folder}\")
    endforeach()
    list(APPEND folders \"\${OVREL_SYSCONFDIR}\" \"\${OVREL_SYSCONFDIR}/ovrel-sentry\")
    foreach(path \${folders})
        if(NOT EXISTS \"\$ENV{DESTDIR}\${path}\")
            list(APPEND OVREL_FOLDERS_MADE \"\${path}\")
        endif()
    endforeach()
")

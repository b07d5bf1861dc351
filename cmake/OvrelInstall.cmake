# The installed suite: where `cmake --install` puts things under the prefix.
# Included before every folder that installs something, since its first rule
# must run first: it notes which of the suite's folders the install is about
# to make, and packaging/ lists them with the installed files at the end, so
# the uninstall target removes exactly the files and folders the install
# made (a folder that was there before, as /usr/share/man/man1, stays).
set(OVREL_ICON_SIZES 16 22 24 32 48 64 128 256)
set(OVREL_INSTALL_FOLDERS
    bin lib ${OVREL_INSTALL_PROGRAMS_DIR} lib/systemd lib/systemd/user
    share ${OVREL_INSTALL_DATA_DIR} ${OVREL_INSTALL_DATA_DIR}/images
    share/applications share/man share/man/man1 share/doc share/doc/ovrel-sentry
    share/icons share/icons/hicolor)
foreach(size ${OVREL_ICON_SIZES})
    list(APPEND OVREL_INSTALL_FOLDERS share/icons/hicolor/${size}x${size}
         share/icons/hicolor/${size}x${size}/apps)
endforeach()

install(CODE "
    set(OVREL_FOLDERS_MADE)
    foreach(folder ${OVREL_INSTALL_FOLDERS})
        set(path \"\${CMAKE_INSTALL_PREFIX}/\${folder}\")
        if(NOT EXISTS \"\$ENV{DESTDIR}\${path}\")
            list(APPEND OVREL_FOLDERS_MADE \"\${path}\")
        endif()
    endforeach()
")

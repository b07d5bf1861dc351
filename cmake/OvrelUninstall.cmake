# Removes what `cmake --install` wrote, as the install's own list names it
# (packaging/CMakeLists.txt): the files first, then the folders the install
# made, deepest first, each only when nothing else is left in it. The list
# holds the paths as written, DESTDIR included.
# Run as: cmake -DMANIFEST=<build>/ovrel_install_manifest.txt -P OvrelUninstall.cmake
if(NOT EXISTS "${MANIFEST}")
    message(FATAL_ERROR "Nothing to uninstall: ${MANIFEST} does not exist (install first).")
endif()
file(STRINGS "${MANIFEST}" entries)
set(folders)
foreach(entry ${entries})
    if(IS_SYMLINK "${entry}" OR (EXISTS "${entry}" AND NOT IS_DIRECTORY "${entry}"))
        message(STATUS "Removing ${entry}")
        file(REMOVE "${entry}")
    elseif(IS_DIRECTORY "${entry}")
        list(APPEND folders "${entry}")
    endif()
endforeach()
# A longer path sorts after its parent; reversed, children come first.
list(SORT folders)
list(REVERSE folders)
foreach(folder ${folders})
    file(GLOB left LIST_DIRECTORIES true "${folder}/*" "${folder}/.*")
    if(left)
        message(STATUS "Keeping ${folder}: it holds files the install did not write")
    else()
        message(STATUS "Removing ${folder}")
        file(REMOVE_RECURSE "${folder}")
    endif()
endforeach()
file(REMOVE "${MANIFEST}")

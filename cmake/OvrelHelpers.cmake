# ovrel_add_test(NAME <name> SOURCES <files...> LIBS <targets...> [TIMEOUT <s>]
#                [DEFINITIONS <defs...>] [DEPENDS <targets...>])
# Builds one Qt Test executable and registers it with ctest. Every test runs
# with QT_QPA_PLATFORM=offscreen. DEPENDS names the programs a test starts as
# child processes, so they are built first. Does nothing when the tests are
# switched off.
function(ovrel_add_test)
    cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;DEFINITIONS;DEPENDS" ${ARGN})
    if(NOT OVREL_TESTS)
        return()
    endif()
    add_executable(${T_NAME} ${T_SOURCES})
    set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} Qt6::Test)
    if(T_DEFINITIONS)
        target_compile_definitions(${T_NAME} PRIVATE ${T_DEFINITIONS})
    endif()
    if(T_DEPENDS)
        add_dependencies(${T_NAME} ${T_DEPENDS})
    endif()
    target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set(env "OVREL_SUITE_DIR=${OVREL_SUITE_DIR};OVREL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    set(env "${env};QT_QPA_PLATFORM=offscreen")
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
endfunction()

# ovrel_publish_headers(<target> [HEADERS <header-only files...>])
# Makes a library's own headers, and only those, its public include path:
# each header of the target's sources (foo.h beside foo.cpp, and the
# HEADERS given) is linked into <build>/include/<target>/<folder>/, so
# `#include "scanner/cache/digestcache.h"` resolves only in a target that
# links the library owning it. The layering is kept by the build.
function(ovrel_publish_headers target)
    cmake_parse_arguments(P "" "" "HEADERS" ${ARGN})
    set(root ${CMAKE_BINARY_DIR}/include/${target})
    file(REMOVE_RECURSE ${root})
    get_target_property(sources ${target} SOURCES)
    set(headers ${P_HEADERS})
    foreach(source IN LISTS sources)
        if(source MATCHES "\\.cpp$")
            string(REGEX REPLACE "\\.cpp$" ".h" header ${source})
            if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
                list(APPEND headers ${header})
            endif()
        elseif(source MATCHES "\\.h$")
            list(APPEND headers ${source})
        endif()
    endforeach()
    foreach(header IN LISTS headers)
        cmake_path(ABSOLUTE_PATH header BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                   NORMALIZE OUTPUT_VARIABLE absolute)
        file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${absolute})
        cmake_path(GET relative PARENT_PATH folder)
        file(MAKE_DIRECTORY ${root}/${folder})
        file(CREATE_LINK ${absolute} ${root}/${relative} SYMBOLIC)
    endforeach()
    target_include_directories(${target} PUBLIC ${root})
endfunction()

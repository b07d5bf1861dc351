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

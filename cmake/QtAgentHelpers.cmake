# Public headers are written as <QtAgent/Name.h> everywhere, in the build tree as once installed.
# The build tree gets forwarding headers under include/QtAgent/ so both spellings agree.
set(QTAGENT_FORWARD_INCLUDE_DIR ${CMAKE_BINARY_DIR}/include)

function(qtagent_public_headers target)
    foreach(header IN LISTS ARGN)
        get_filename_component(abs ${header} ABSOLUTE)
        get_filename_component(name ${header} NAME)
        set(forward ${QTAGENT_FORWARD_INCLUDE_DIR}/QtAgent/${name})
        set(content "#include \"${abs}\"\n")
        if(EXISTS ${forward})
            file(READ ${forward} old)
        else()
            set(old "")
        endif()
        if(NOT old STREQUAL content)
            file(WRITE ${forward} ${content})
        endif()
        install(FILES ${abs} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/QtAgent)
    endforeach()
    target_include_directories(${target} PUBLIC
        $<BUILD_INTERFACE:${QTAGENT_FORWARD_INCLUDE_DIR}>
        $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endfunction()

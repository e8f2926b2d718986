# Lays the public headers out as they are installed (<QtAgent/Name.h>), runs doxygen over them
# and fails when it warns. Each warning names the header's place in the source tree, and a
# summary counts the warnings per header.
cmake_minimum_required(VERSION 3.16)

if(NOT DOXYGEN)
    message(FATAL_ERROR "doxygen was not found: install the Debian package doxygen "
                        "(scripts/test.sh does) and configure again.")
endif()

file(STRINGS ${HEADER_LIST} headers)
file(MAKE_DIRECTORY ${STAGE})
set(names "")
foreach(header IN LISTS headers)
    get_filename_component(name ${header} NAME)
    if(name IN_LIST names)
        message(FATAL_ERROR "Two public headers are called ${name}; they are installed flat.")
    endif()
    list(APPEND names ${name})
    set(source_of_${name} ${header})
    configure_file(${header} ${STAGE}/${name} COPYONLY)
endforeach()
# A header removed from the tree leaves the reference too.
file(GLOB staged RELATIVE ${STAGE} ${STAGE}/*.h)
foreach(name IN LISTS staged)
    if(NOT name IN_LIST names)
        file(REMOVE ${STAGE}/${name})
    endif()
endforeach()

file(REMOVE ${WARNINGS})
execute_process(COMMAND ${DOXYGEN} ${DOXYFILE}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
set(log "")
if(EXISTS ${WARNINGS})
    file(READ ${WARNINGS} log)
endif()
if(log STREQUAL "" AND result EQUAL 0)
    return()
endif()

set(summary "")
foreach(name IN LISTS names)
    string(REPLACE "${STAGE}/${name}:" "${source_of_${name}}:" log "${log}")
    string(REGEX REPLACE "([][+.*()^$?|])" "\\\\\\1" pattern "${source_of_${name}}")
    string(REGEX MATCHALL "${pattern}:[0-9]+: (warning|error):" found "${log}")
    list(LENGTH found count)
    if(count GREATER 0)
        string(APPEND summary "  ${name}: ${count}\n")
    endif()
endforeach()
string(REGEX MATCHALL ": (warning|error):" found "${log}")
list(LENGTH found total)
message("${output}${log}")
message(FATAL_ERROR "doxygen: ${total} warnings in the public headers (exit ${result}):\n"
                    "${summary}")

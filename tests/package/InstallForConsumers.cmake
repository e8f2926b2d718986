# Shared by the scripts that build outside projects against the installed package: installs
# BUILD_DIR into WORK_DIR/prefix (WORK_DIR starts empty) and sets configure_args, the options
# that configure a consumer with the build's compiler and flags against that prefix.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
set(qt Qt${QT_MAJOR})

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "Failed (${result}): ${ARGN}")
    endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(flags "${CXX_FLAGS}")
set(link_flags "")
if(SANITIZE)
    # The installed libraries carry the sanitizer runtime, so the consumer must link it too.
    set(flags "${flags} -fsanitize=address,undefined")
    set(link_flags "-fsanitize=address,undefined")
endif()
set(configure_args -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=${flags}"
    "-DCMAKE_EXE_LINKER_FLAGS=${link_flags}"
    -DCMAKE_PREFIX_PATH=${prefix})

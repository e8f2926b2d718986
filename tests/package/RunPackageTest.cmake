file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
set(build ${WORK_DIR}/consumer-build)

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
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${build} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=${flags}"
    "-DCMAKE_EXE_LINKER_FLAGS=${link_flags}"
    -DCMAKE_PREFIX_PATH=${prefix}
    -DQT_MAJOR=${QT_MAJOR})
run(${CMAKE_COMMAND} --build ${build})
run(${build}/qtagent-consumer)

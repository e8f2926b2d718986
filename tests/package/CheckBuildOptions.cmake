# Configures the project (without building it) with each of QTAGENT_BUILD_TESTS, _BENCH and
# _DEMO off, and all three off, so that none of them comes to need another; and once with
# QTAGENT_INSTALL_DEMO on, the only way the demo gets installed. A build without
# tests must also compile the libraries without QTAGENT_EXPORT_PRIVATE, which together with
# tst_privateexports means it exports no private symbol.
file(REMOVE_RECURSE ${WORK_DIR})

function(configure name)
    set(build ${WORK_DIR}/${name})
    execute_process(
        COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR}
                -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DQTAGENT_QT_MAJOR=${QT_MAJOR} ${ARGN}
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "Configuring with ${ARGN} failed:\n${output}")
    endif()
    if(output MATCHES "CMake (Warning|Error)")
        message(FATAL_ERROR "Configuring with ${ARGN} warned:\n${output}")
    endif()
    file(READ ${build}/compile_commands.json commands)
    set(commands_${name} "${commands}" PARENT_SCOPE)
endfunction()

configure(no-tests -DQTAGENT_BUILD_TESTS=OFF)
configure(no-bench -DQTAGENT_BUILD_BENCH=OFF)
configure(no-demo -DQTAGENT_BUILD_DEMO=OFF)
configure(nothing-but-libraries
    -DQTAGENT_BUILD_TESTS=OFF -DQTAGENT_BUILD_BENCH=OFF -DQTAGENT_BUILD_DEMO=OFF)
configure(install-demo -DQTAGENT_BUILD_TESTS=OFF -DQTAGENT_BUILD_BENCH=OFF -DQTAGENT_INSTALL_DEMO=ON)

# expect(NAME compiles|skips TEXT): whether the build NAME has a compile command holding TEXT.
# Folders are matched as the compiled file's path: a definition may name a data folder anywhere.
function(expect name what text)
    string(FIND "${commands_${name}}" "${text}" at)
    if(what STREQUAL "compiles" AND at EQUAL -1)
        message(FATAL_ERROR "The build ${name} has no compile command with ${text}")
    elseif(what STREQUAL "skips" AND NOT at EQUAL -1)
        message(FATAL_ERROR "The build ${name} has a compile command with ${text}")
    endif()
endfunction()

foreach(name no-tests nothing-but-libraries)
    expect(${name} skips "QTAGENT_EXPORT_PRIVATE")
    expect(${name} skips "\"file\": \"${SOURCE_DIR}/tests/")
endforeach()
# The same look must find the definition where tests are built, or it proves nothing.
expect(no-bench compiles "QTAGENT_EXPORT_PRIVATE")
expect(no-bench skips "\"file\": \"${SOURCE_DIR}/bench/")
expect(no-demo skips "\"file\": \"${SOURCE_DIR}/demo/")
expect(no-demo compiles "\"file\": \"${SOURCE_DIR}/bench/")
expect(nothing-but-libraries compiles "\"file\": \"${SOURCE_DIR}/library/")

# expect_demo_install(NAME installs|skips): whether the build NAME's install script for the demo
# folder installs corvane-demo and its style sheet.
function(expect_demo_install name what)
    file(READ ${WORK_DIR}/${name}/demo/cmake_install.cmake script)
    foreach(text "corvane-demo" "dark.qss")
        string(FIND "${script}" "${text}" at)
        if(what STREQUAL "installs" AND at EQUAL -1)
            message(FATAL_ERROR "The build ${name} does not install ${text}")
        elseif(what STREQUAL "skips" AND NOT at EQUAL -1)
            message(FATAL_ERROR "The build ${name} installs ${text}")
        endif()
    endforeach()
endfunction()

expect_demo_install(no-tests skips)
expect_demo_install(install-demo installs)

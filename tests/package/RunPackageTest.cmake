# Installs the build into a scratch prefix and builds two outside projects against it, the way
# a user's project finds the package: one that asks for Core alone (with Qt Gui, Widgets and Sql
# made unfindable) and one that asks for everything. Probes then pin what each component form of
# find_package() loads and how a missing or unknown component fails.
include(${CMAKE_CURRENT_LIST_DIR}/InstallForConsumers.cmake)

# The demo comes along only when QTAGENT_INSTALL_DEMO asks for it; the licence always does.
if(INSTALL_DEMO AND NOT EXISTS ${prefix}/bin/corvane-demo)
    message(FATAL_ERROR "QTAGENT_INSTALL_DEMO is on, but corvane-demo was not installed")
elseif(NOT INSTALL_DEMO AND EXISTS ${prefix}/bin)
    file(GLOB installed_programs ${prefix}/bin/*)
    message(FATAL_ERROR "Installing the library installed programs: ${installed_programs}")
endif()
if(NOT EXISTS ${prefix}/share/doc/QtAgent/LICENSE)
    message(FATAL_ERROR "The licence was not installed")
endif()

# Any attempt to find these fails, as on a machine that has only QtCore and QtNetwork. When
# nothing looks for them, CMake reports them as unused variables: that warning is the point.
set(without_gui_modules
    -DCMAKE_DISABLE_FIND_PACKAGE_${qt}Gui=TRUE
    -DCMAKE_DISABLE_FIND_PACKAGE_${qt}Widgets=TRUE
    -DCMAKE_DISABLE_FIND_PACKAGE_${qt}Sql=TRUE)

# The ELF dependencies of a binary must not name Qt Gui, Widgets or Sql.
function(expect_no_gui_or_sql binary)
    if(NOT READELF)
        return()
    endif()
    execute_process(COMMAND ${READELF} -d ${binary} OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "Failed (${result}): ${READELF} -d ${binary}")
    endif()
    if(dynamic MATCHES "lib${qt}(Gui|Widgets|Sql)")
        message(FATAL_ERROR "${binary} needs lib${qt}${CMAKE_MATCH_1}")
    endif()
endfunction()

# Core alone.
set(build ${WORK_DIR}/core-build)
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR}/core -B ${build} ${configure_args} ${without_gui_modules})
run(${CMAKE_COMMAND} --build ${build})
run(${build}/qtagent-core-consumer)
file(GLOB core_library ${prefix}/lib*/libQtAgentCore.so)
foreach(binary IN LISTS core_library ITEMS ${build}/qtagent-core-consumer)
    expect_no_gui_or_sql(${binary})
endforeach()

# Every component.
set(build ${WORK_DIR}/full-build)
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR}/full -B ${build} ${configure_args})
run(${CMAKE_COMMAND} --build ${build})
run(${build}/qtagent-consumer)

# probe(NAME SUCCEEDS|FAILS [MATCH regex] ARGS -D...): configures the probe project only.
function(probe name outcome)
    cmake_parse_arguments(PARSE_ARGV 2 probe "" "MATCH" "ARGS")
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_DIR}/probe -B ${WORK_DIR}/probe-${name}
                            ${configure_args} ${probe_ARGS}
                    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(outcome STREQUAL "SUCCEEDS" AND NOT result EQUAL 0)
        message(FATAL_ERROR "Probe ${name} failed:\n${output}")
    elseif(outcome STREQUAL "FAILS" AND result EQUAL 0)
        message(FATAL_ERROR "Probe ${name} succeeded but should have failed:\n${output}")
    endif()
    if(probe_MATCH AND NOT output MATCHES "${probe_MATCH}")
        message(FATAL_ERROR "Probe ${name} did not say '${probe_MATCH}':\n${output}")
    endif()
endfunction()

probe(sql-loads-core-not-widgets SUCCEEDS ARGS
    "-DFIND_ARGS=COMPONENTS;Sql"
    "-DEXPECT_TARGETS=QtAgent::Core;QtAgent::Sql;${qt}::Sql"
    "-DABSENT_TARGETS=QtAgent::Widgets;${qt}::Widgets"
    "-DEXPECT_TRUE=QtAgent_Core_FOUND;QtAgent_Sql_FOUND")
# Qt 5 names the missing package (Qt5Widgets), Qt 6 the first missing module ("Gui").
probe(widgets-needs-qt-widgets FAILS MATCH "(${qt}|component \")(Gui|Widgets)" ARGS
    "-DFIND_ARGS=COMPONENTS;Widgets" ${without_gui_modules})
probe(optional-widgets-without-qt-widgets SUCCEEDS ARGS
    "-DFIND_ARGS=COMPONENTS;Core;OPTIONAL_COMPONENTS;Widgets" ${without_gui_modules}
    "-DEXPECT_TARGETS=QtAgent::Core"
    "-DABSENT_TARGETS=QtAgent::Widgets"
    "-DEXPECT_TRUE=QtAgent_Core_FOUND"
    "-DEXPECT_FALSE=QtAgent_Widgets_FOUND")
probe(unknown-component-fails FAILS MATCH "no component 'Bogus'" ARGS
    "-DFIND_ARGS=COMPONENTS;Core;Bogus")
probe(optional-unknown-component SUCCEEDS ARGS
    "-DFIND_ARGS=COMPONENTS;Core;OPTIONAL_COMPONENTS;Bogus"
    "-DEXPECT_TRUE=QtAgent_Core_FOUND"
    "-DEXPECT_FALSE=QtAgent_Bogus_FOUND")
# The keychain component links QtKeychain privately: asked for alone it needs no Qt Gui,
# Widgets or Sql, and loads nothing but Core beside it.
if(HAVE_KEYCHAIN)
    probe(keychain-needs-only-core SUCCEEDS ARGS
        "-DFIND_ARGS=COMPONENTS;Keychain" ${without_gui_modules}
        "-DEXPECT_TARGETS=QtAgent::Core;QtAgent::Keychain"
        "-DABSENT_TARGETS=QtAgent::Widgets;QtAgent::Sql"
        "-DEXPECT_TRUE=QtAgent_Core_FOUND;QtAgent_Keychain_FOUND")
endif()

# A build without tests must export no private symbol, and this build has tests, so it checks
# the two things that decide it instead of building the library a second time:
#  - private units (_p.h, .cpp) mark what the tests reach with a *_PRIVATE_EXPORT macro, never
#    with a public export macro or a visibility attribute of their own, and public headers never
#    use a private macro (a build without tests would then not export their API);
#  - without QTAGENT_EXPORT_PRIVATE the private macros expand to nothing, also while the
#    library itself is compiled.
set(failures "")

file(GLOB_RECURSE private_units ${SOURCE_DIR}/library/*_p.h ${SOURCE_DIR}/library/*.cpp)
foreach(file IN LISTS private_units)
    file(STRINGS ${file} lines REGEX "QTAGENT_(CORE|WIDGETS|SQL|PDF|KEYCHAIN)_EXPORT|Q_DECL_EXPORT|visibility")
    foreach(line IN LISTS lines)
        file(RELATIVE_PATH name ${SOURCE_DIR} ${file})
        string(APPEND failures "${name} exports outside the private macros: ${line}\n")
    endforeach()
endforeach()

file(GLOB_RECURSE public_headers ${SOURCE_DIR}/library/*.h)
list(FILTER public_headers EXCLUDE REGEX "_p\\.h$")
list(FILTER public_headers EXCLUDE REGEX "/QtAgentGlobal\\.h$")
foreach(file IN LISTS public_headers)
    file(STRINGS ${file} lines REGEX "_PRIVATE_EXPORT")
    foreach(line IN LISTS lines)
        file(RELATIVE_PATH name ${SOURCE_DIR} ${file})
        string(APPEND failures "public header ${name} uses a private export macro: ${line}\n")
    endforeach()
endforeach()

# What the preprocessor makes of an export macro of QtAgentGlobal.h under the given definitions.
string(REPLACE "|" ";" qt_includes "${QT_INCLUDES}")
list(TRANSFORM qt_includes PREPEND "-I")
file(MAKE_DIRECTORY ${WORK_DIR})
function(expansion macro out)
    set(probe ${WORK_DIR}/expansion.cpp)
    file(WRITE ${probe} "#include \"${SOURCE_DIR}/library/core/QtAgentGlobal.h\"\n"
                        "qtagent_expansion_begin ${macro} qtagent_expansion_end\n")
    execute_process(COMMAND ${CXX_COMPILER} -std=c++17 -fPIC -E -P ${qt_includes} ${ARGN} ${probe}
                    RESULT_VARIABLE result OUTPUT_VARIABLE text ERROR_VARIABLE errors)
    if(NOT result EQUAL 0 OR NOT text MATCHES "qtagent_expansion_begin([^\n]*)qtagent_expansion_end")
        message(FATAL_ERROR "Cannot expand ${macro} of QtAgentGlobal.h:\n${errors}")
    endif()
    string(STRIP "${CMAKE_MATCH_1}" value)
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

foreach(component CORE WIDGETS SQL PDF KEYCHAIN)
    expansion(QTAGENT_${component}_PRIVATE_EXPORT value -DQTAGENT_${component}_BUILD)
    if(NOT value STREQUAL "")
        string(APPEND failures "Without QTAGENT_EXPORT_PRIVATE, QTAGENT_${component}_PRIVATE_EXPORT "
                               "is '${value}' in the library's build\n")
    endif()
    # The same probe must see the export that the test build does want, or it proves nothing.
    expansion(QTAGENT_${component}_PRIVATE_EXPORT value -DQTAGENT_${component}_BUILD
              -DQTAGENT_EXPORT_PRIVATE)
    expansion(QTAGENT_${component}_EXPORT public -DQTAGENT_${component}_BUILD)
    if(value STREQUAL "" OR NOT value STREQUAL public)
        string(APPEND failures "With QTAGENT_EXPORT_PRIVATE, QTAGENT_${component}_PRIVATE_EXPORT "
                               "is '${value}', not the public export '${public}'\n")
    endif()
endforeach()

if(failures)
    message(FATAL_ERROR "${failures}")
endif()

# The English translations of the widgets and the demo. Source texts are Chinese, so only
# *_en.ts files exist; a locale without a translation shows the source texts.
#
# The .qm files are compiled with the LinguistTools functions of the Qt major in use and
# embedded as resources, so a program finds them wherever the library or the demo is installed.
if(QTAGENT_QT_MAJOR EQUAL 5)
    find_package(Qt5LinguistTools QUIET)
else()
    find_package(Qt6 QUIET COMPONENTS LinguistTools)
endif()
if(TARGET ${QT}::lrelease AND TARGET ${QT}::lupdate AND TARGET ${QT}::rcc)
    set(QTAGENT_HAVE_TRANSLATIONS ON)
else()
    set(QTAGENT_HAVE_TRANSLATIONS OFF)
    message(STATUS "Qt LinguistTools not found: building without the English translations")
endif()

set(QTAGENT_TRANSLATIONS_DIR ${PROJECT_SOURCE_DIR}/translations)

# qtagent_embed_translations(TARGET RESOURCE_NAME PREFIX TS_FILE...)
# Compiles the .ts files and adds them to TARGET as the resource RESOURCE_NAME under PREFIX.
# A static TARGET must call Q_INIT_RESOURCE(RESOURCE_NAME) before loading them.
function(qtagent_embed_translations target resource_name prefix)
    if(NOT QTAGENT_HAVE_TRANSLATIONS)
        return()
    endif()
    set(output_dir ${CMAKE_CURRENT_BINARY_DIR}/translations)
    file(MAKE_DIRECTORY ${output_dir})
    set_source_files_properties(${ARGN} PROPERTIES OUTPUT_LOCATION ${output_dir})
    if(QTAGENT_QT_MAJOR EQUAL 5)
        qt5_add_translation(qm_files ${ARGN})
    else()
        qt6_add_translation(qm_files ${ARGN})
    endif()

    set(content "<RCC>\n    <qresource prefix=\"${prefix}\">\n")
    foreach(qm IN LISTS qm_files)
        get_filename_component(name ${qm} NAME)
        string(APPEND content "        <file alias=\"${name}\">${qm}</file>\n")
    endforeach()
    string(APPEND content "    </qresource>\n</RCC>\n")
    set(qrc ${CMAKE_CURRENT_BINARY_DIR}/${resource_name}.qrc)
    file(GENERATE OUTPUT ${qrc} CONTENT "${content}")

    # rcc is run by hand: the resource lists files that exist only once lrelease ran.
    set(source ${CMAKE_CURRENT_BINARY_DIR}/qrc_${resource_name}.cpp)
    add_custom_command(OUTPUT ${source}
        COMMAND ${QT}::rcc --name ${resource_name} --output ${source} ${qrc}
        DEPENDS ${qrc} ${qm_files} ${QT}::rcc
        COMMENT "Embedding the translations of ${target}")
    set_source_files_properties(${source} PROPERTIES SKIP_AUTOMOC ON GENERATED ON)
    target_sources(${target} PRIVATE ${source})
endfunction()

# cmake --build BUILD_DIR --target update-translations
# Refreshes translations/*.ts from the sources with lupdate. Line numbers are left out so a
# change elsewhere in a file does not touch the .ts; vanished texts are dropped.
if(QTAGENT_HAVE_TRANSLATIONS)
    add_custom_target(update-translations
        COMMAND ${QT}::lupdate -silent -no-obsolete -locations none -source-language zh_CN
                -target-language en ${PROJECT_SOURCE_DIR}/library/widgets
                -ts ${QTAGENT_TRANSLATIONS_DIR}/qtagent_widgets_en.ts
        COMMAND ${QT}::lupdate -silent -no-obsolete -locations none -source-language zh_CN
                -target-language en ${PROJECT_SOURCE_DIR}/demo
                -ts ${QTAGENT_TRANSLATIONS_DIR}/corvane-demo_en.ts
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        COMMENT "Refreshing translations/*.ts with lupdate"
        VERBATIM)
endif()

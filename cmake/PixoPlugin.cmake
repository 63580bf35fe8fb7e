# pixo_add_plugin(NAME PLUGIN <plugin class files> SOURCES <handler and format files>
#                 [LIBRARIES <libs>] [REQUIRES <found-variable>...])
#
# Builds pixo_<NAME>_core, a static library of the handler and format code with the
# shared frame compiled in (tests and fuzzers link it), and the plug-in module
# pixo_<NAME>, which lands in <build>/plugins/imageformats.
set(PIXO_PLUGIN_OUTPUT_DIR ${CMAKE_BINARY_DIR}/plugins/imageformats)
# Relative to the install prefix, as packagers expect (DESTDIR and --prefix both
# work). The prefix defaults to Qt's own, so that a plain cmake --install puts
# the plug-ins where that Qt looks for them.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
    set(CMAKE_INSTALL_PREFIX "${QT6_INSTALL_PREFIX}" CACHE PATH "Install prefix" FORCE)
endif()
set(PIXO_PLUGIN_INSTALL_DIR "${QT6_INSTALL_PLUGINS}/imageformats"
    CACHE STRING "Where cmake --install puts the plug-ins, relative to the prefix")
set_property(GLOBAL PROPERTY PIXO_PLUGINS "")

function(pixo_add_plugin name)
    cmake_parse_arguments(P "" "" "PLUGIN;SOURCES;LIBRARIES;REQUIRES" ${ARGN})
    string(TOUPPER ${name} upper)
    set(missing "")
    foreach(req IN LISTS P_REQUIRES)
        if(NOT ${req})
            list(APPEND missing ${req})
        endif()
    endforeach()
    set(default ON)
    if(missing)
        set(default OFF)
    endif()
    option(PIXO_PLUGIN_${upper} "Build the ${name} plug-in" ${default})
    if(NOT PIXO_PLUGIN_${upper})
        if(missing)
            message(STATUS "Pixo: the ${name} plug-in is switched off: ${missing} not found")
        endif()
        return()
    endif()
    if(missing)
        message(FATAL_ERROR "Pixo: the ${name} plug-in needs ${missing}")
    endif()

    add_library(pixo_${name}_core STATIC ${P_SOURCES})
    set_target_properties(pixo_${name}_core PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_include_directories(pixo_${name}_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(pixo_${name}_core PUBLIC pixo_common Qt6::Core Qt6::Gui ${P_LIBRARIES})

    add_library(pixo_${name} MODULE ${P_PLUGIN})
    target_link_libraries(pixo_${name} PRIVATE pixo_${name}_core)
    set_target_properties(pixo_${name} PROPERTIES
        PREFIX "lib"
        LIBRARY_OUTPUT_DIRECTORY ${PIXO_PLUGIN_OUTPUT_DIR}
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    install(TARGETS pixo_${name} LIBRARY DESTINATION ${PIXO_PLUGIN_INSTALL_DIR})
    set_property(GLOBAL APPEND PROPERTY PIXO_PLUGINS ${name})
endfunction()

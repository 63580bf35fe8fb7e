# A build whose plug-ins are installed elsewhere than in Qt's plug-in folder,
# once relative to the prefix (--prefix) and once absolute (DESTDIR), as
# packagers do: the installed command must find them there by itself.
#   cmake -DSOURCE=<source tree> -DWORK=<folder> -DPLUGINS=<all plug-in names>
#         -DCOMPILER=<c++> -DSAMPLE=<a QOI file> -P plugin-dir.cmake
# Only the QOI and SGI plug-ins are built, to keep it quick (the SGI build
# options assume that its plug-in is on).
file(REMOVE_RECURSE ${WORK})
set(off "")
foreach(name IN LISTS PLUGINS)
    if(NOT name MATCHES "^(qoi|rgb)$")
        string(TOUPPER ${name} upper)
        list(APPEND off -DPIXO_PLUGIN_${upper}=OFF)
    endif()
endforeach()

function(check_step result what)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${what} failed: ${result}")
    endif()
endfunction()

# Builds with PIXO_PLUGIN_INSTALL_DIR=plugin_dir and the given prefix, installs
# (under DESTDIR when destdir is set), and runs the installed command.
function(install_and_run plugin_dir prefix destdir)
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -G Ninja -DCMAKE_BUILD_TYPE=Release
                            -DCMAKE_CXX_COMPILER=${COMPILER} -DPIXO_TESTS=OFF -DPIXO_BENCH=OFF -DPIXO_FUZZ=OFF
                            -DPIXO_SANITIZE=OFF -DCMAKE_INSTALL_PREFIX=${prefix}
                            -DPIXO_PLUGIN_INSTALL_DIR=${plugin_dir} ${off}
                    OUTPUT_QUIET RESULT_VARIABLE result ERROR_VARIABLE err)
    check_step("${result}" "configuring: ${err}")
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build RESULT_VARIABLE result)
    check_step("${result}" "building")
    if(destdir)
        set(ENV{DESTDIR} ${destdir})
        execute_process(COMMAND ${CMAKE_COMMAND} --install ${WORK}/build OUTPUT_QUIET RESULT_VARIABLE result)
        unset(ENV{DESTDIR})
    else()
        execute_process(COMMAND ${CMAKE_COMMAND} --install ${WORK}/build --prefix ${prefix} OUTPUT_QUIET
                        RESULT_VARIABLE result)
    endif()
    check_step("${result}" "installing")
    if(IS_ABSOLUTE ${plugin_dir})
        set(installed ${destdir}${plugin_dir})
    else()
        set(installed ${destdir}${prefix}/${plugin_dir})
    endif()
    if(NOT EXISTS ${installed}/libpixo_qoi.so)
        message(FATAL_ERROR "the plug-in is not in ${installed}")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=QT_PLUGIN_PATH ${destdir}${prefix}/bin/pixo
                            convert ${SAMPLE} ${WORK}/out.png
                    RESULT_VARIABLE result ERROR_VARIABLE err)
    check_step("${result}" "pixo convert with the plug-ins in ${plugin_dir}: ${err}")
endfunction()

install_and_run(lib/pixo/imageformats ${WORK}/prefix "")
install_and_run(${WORK}/elsewhere/plugins/imageformats /opt/pixo ${WORK}/dest)

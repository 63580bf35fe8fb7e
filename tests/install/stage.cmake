# Installs the build into a staging folder as a user would (cmake --install),
# and leaves the build's install_manifest.txt as it was: it lists what the
# user's own install put where, for uninstalling.
#   cmake -DBUILD=<build tree> -DSTAGE=<folder> [-DUSE_DESTDIR=ON] -P stage.cmake
# USE_DESTDIR stages under DESTDIR for a build whose plug-in folder is absolute
# (and so ignores --prefix); otherwise the staging folder is the prefix.
file(REMOVE_RECURSE ${STAGE})
set(manifest ${BUILD}/install_manifest.txt)
set(had_manifest OFF)
if(EXISTS ${manifest})
    file(READ ${manifest} saved)
    set(had_manifest ON)
endif()
if(USE_DESTDIR)
    set(ENV{DESTDIR} ${STAGE})
    execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} RESULT_VARIABLE result)
else()
    execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${STAGE} RESULT_VARIABLE result)
endif()
if(had_manifest)
    file(WRITE ${manifest} "${saved}")
else()
    file(REMOVE ${manifest})
endif()
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

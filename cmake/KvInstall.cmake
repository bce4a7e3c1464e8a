# Installed layout (GNUInstallDirs), relative to the prefix:
#   bin/                              kvhost, kvappserver, kvdbinit, kvoperator
#   lib/<arch>/kvt83000/              libkvhost_core.so, libkvhost.so (the host's, private)
#   lib/<arch>/kvappserver/           libkvhost_core.so (the server's own copy)
#   lib/<arch>/kvt83000/packages/     Pkg_kvt83000.so, Pkg_kvt83010.so, where kvhost looks for them
#   share/kvt83000/                   schema.sql, demo.sql, demo-context.ini, help/
#   share/doc/kvt83000-host/, share/doc/kvt83000-server/
#                                     each package's documents, copyright and changelog
#   share/man/man1/                   kvhost.1.gz, kvappserver.1.gz, kvdbinit.1.gz, kvoperator.1.gz
#   /etc/kvappserver/, /lib/systemd/system/, lib/sysusers.d/: the server's service
# Programs find the rest relative to their own folder, so nothing of this
# machine is compiled in and the tree may be installed under any prefix.
# Components: host and server, one Debian package each. Both need
# libkvhost_core.so; each installs it in a folder of its own, so that the two
# packages share no file and a server machine gets no widgets.
include(GNUInstallDirs)

set(KV_INSTALL_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/kvt83000)
set(KV_INSTALL_SERVER_LIBDIR ${CMAKE_INSTALL_LIBDIR}/kvappserver)
set(KV_INSTALL_PACKAGEDIR ${KV_INSTALL_PRIVATE_LIBDIR}/packages)
set(KV_INSTALL_DATAROOT ${CMAKE_INSTALL_DATADIR}/kvt83000)

# kv_relative(VAR FROM TO): the path from one installed folder to another.
function(kv_relative var from to)
    file(RELATIVE_PATH rel "${CMAKE_INSTALL_PREFIX}/${from}" "${CMAKE_INSTALL_PREFIX}/${to}")
    set(${var} "${rel}" PARENT_SCOPE)
endfunction()
kv_relative(kv_bin_to_libs ${CMAKE_INSTALL_BINDIR} ${KV_INSTALL_PRIVATE_LIBDIR})
kv_relative(kv_bin_to_server_libs ${CMAKE_INSTALL_BINDIR} ${KV_INSTALL_SERVER_LIBDIR})
kv_relative(kv_bin_to_packages ${CMAKE_INSTALL_BINDIR} ${KV_INSTALL_PACKAGEDIR})
kv_relative(kv_bin_to_data ${CMAKE_INSTALL_BINDIR} ${KV_INSTALL_DATAROOT})
kv_relative(kv_packages_to_libs ${KV_INSTALL_PACKAGEDIR} ${KV_INSTALL_PRIVATE_LIBDIR})

# Where the installed programs look, relative to their own folder; in the
# build tree everything sits beside them in bin/ and is found there first.
target_compile_definitions(kvhostapp PRIVATE
    KV_PACKAGE_DIR_FROM_BIN="${kv_bin_to_packages}"
    KV_PACKAGE_FILE="$<TARGET_FILE_NAME:Pkg_kvt83000>"
    KV_PERIOD_PACKAGE_FILE="$<TARGET_FILE_NAME:Pkg_kvt83010>")
target_compile_definitions(kvhost PRIVATE KV_HELP_DIR_FROM_BIN="${kv_bin_to_data}/help")
target_compile_definitions(kvdbinit PRIVATE KV_SQL_DIR_FROM_BIN="${kv_bin_to_data}")

# The build tree keeps its absolute run paths; the installed files get
# $ORIGIN-relative ones (CMake rewrites them on install).
set(kv_server_programs kvappserver kvdbinit kvoperator)
set(kv_programs kvhostapp ${kv_server_programs})
set_target_properties(kvhostapp PROPERTIES INSTALL_RPATH "$ORIGIN/${kv_bin_to_libs}")
set_target_properties(${kv_server_programs} PROPERTIES INSTALL_RPATH "$ORIGIN/${kv_bin_to_server_libs}")
set_target_properties(kvhost_core kvhost PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(Pkg_kvt83000 Pkg_kvt83010 PROPERTIES INSTALL_RPATH "$ORIGIN/${kv_packages_to_libs}")

# The manual pages and the server's configuration file, written by the
# programs themselves from the option lists their --help shows.
set(kv_generated ${CMAKE_BINARY_DIR}/generated)
set(kv_pages kvhostapp=kvhost kvappserver=kvappserver kvdbinit=kvdbinit kvoperator=kvoperator)
set(kv_page_files)
foreach(pair ${kv_pages})
    string(REPLACE "=" ";" pair ${pair})
    list(GET pair 0 target)
    list(GET pair 1 name)
    add_custom_command(OUTPUT ${kv_generated}/${name}.1.gz
        COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DARGS=--manpage
                -DOUTPUT=${kv_generated}/${name}.1.gz -DGZIP=ON -P ${CMAKE_CURRENT_LIST_DIR}/KvDocument.cmake
        DEPENDS ${target} ${CMAKE_CURRENT_LIST_DIR}/KvDocument.cmake
        COMMENT "Manual page ${name}(1)" VERBATIM)
    list(APPEND kv_page_files ${kv_generated}/${name}.1.gz)
endforeach()
# The package's values set, every other option commented out with its default.
set(kv_conf_values --db /var/lib/kvappserver/erp.db --driver QSQLITE --listen 127.0.0.1 --port 8300)
add_custom_command(OUTPUT ${kv_generated}/kvappserver.conf
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:kvappserver> "-DARGS=--print-config;${kv_conf_values}"
            -DOUTPUT=${kv_generated}/kvappserver.conf -P ${CMAKE_CURRENT_LIST_DIR}/KvDocument.cmake
    DEPENDS kvappserver ${CMAKE_CURRENT_LIST_DIR}/KvDocument.cmake
    COMMENT "Configuration file kvappserver.conf" VERBATIM)
# Debian's changelog, compressed as policy asks.
add_custom_command(OUTPUT ${kv_generated}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/debian/changelog ${kv_generated}/changelog
    COMMAND gzip -9nf ${kv_generated}/changelog
    DEPENDS ${PROJECT_SOURCE_DIR}/debian/changelog VERBATIM)
add_custom_target(kv_documents ALL DEPENDS ${kv_page_files} ${kv_generated}/kvappserver.conf ${kv_generated}/changelog.gz)

# Everything the packages hold, for a build of just that (scripts/package.sh).
add_custom_target(kv_installed DEPENDS ${kv_programs} Pkg_kvt83000 Pkg_kvt83010 kvdbinit_scripts kv_documents)

install(TARGETS kvhost_core kvhost
    LIBRARY DESTINATION ${KV_INSTALL_PRIVATE_LIBDIR} COMPONENT host)
install(TARGETS kvhostapp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT host)
install(TARGETS Pkg_kvt83000 Pkg_kvt83010 LIBRARY DESTINATION ${KV_INSTALL_PACKAGEDIR} COMPONENT host)
install(FILES database/demo-context.ini DESTINATION ${KV_INSTALL_DATAROOT} COMPONENT host)
# Each package the documents its programs' help and its unit name.
install(FILES README.md docs/PROTOCOL.md docs/DATABASE.md debian/copyright ${kv_generated}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kvt83000-host COMPONENT host)
install(FILES ${kv_generated}/kvhost.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT host)
# lintian's overrides, each with its reason.
install(FILES debian/host.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    RENAME kvt83000-host COMPONENT host)

install(TARGETS ${kv_server_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
# The same library again, built once: the build tree and the tests link the
# one shared libkvhost_core.so.
install(TARGETS kvhost_core
    LIBRARY DESTINATION ${KV_INSTALL_SERVER_LIBDIR} COMPONENT server)
install(FILES database/schema.sql database/demo.sql DESTINATION ${KV_INSTALL_DATAROOT} COMPONENT server)
install(FILES README.md docs/DATABASE.md docs/PROTOCOL.md docs/AUTHORITY.md docs/PERFORMANCE.md debian/copyright
    ${kv_generated}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kvt83000-server COMPONENT server)
install(FILES ${kv_generated}/kvappserver.1.gz ${kv_generated}/kvdbinit.1.gz ${kv_generated}/kvoperator.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
install(FILES debian/server.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    RENAME kvt83000-server COMPONENT server)
# The service's files go where systemd and administrators look for them:
# /etc for the configuration (the prefix's etc/ under any other prefix),
# the unit in /lib/systemd/system as Debian 12 keeps units (the prefix's
# lib/systemd/system under any other prefix), lib/sysusers.d
# under the prefix (/usr/lib on Debian).
install(FILES ${kv_generated}/kvappserver.conf appserver/sefazws/autorizadores.txt
    DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/kvappserver COMPONENT server)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(kv_unit_dir /lib/systemd/system)
else()
    set(kv_unit_dir lib/systemd/system)
endif()
install(FILES debian/kvappserver.service DESTINATION ${kv_unit_dir} COMPONENT server)
install(FILES debian/kvappserver.sysusers
    DESTINATION lib/sysusers.d RENAME kvappserver.conf COMPONENT server)

include(${CMAKE_CURRENT_LIST_DIR}/KvPackaging.cmake)

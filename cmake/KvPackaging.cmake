# Debian packages (cpack -G DEB, see scripts/package.sh), one per component:
#   kvt83000-host    the host application, its libraries, the screen's
#                    package, the demo working context and the documentation
#   kvt83000-server  the application server, kvdbinit and kvoperator with
#                    their own copy of libkvhost_core.so, the schema and demo
#                    scripts, the systemd service and its configuration
# A server machine needs no widgets, a desktop no server; no file belongs to
# both packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kvt83000)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "kvt83000")
set(CPACK_PACKAGE_CONTACT "Equipe do ERP <erp@example.com>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Stripped programs and libraries (scripts/package.sh strips as dh_strip
# does); their debug symbols stay beside the packages as separate files in
# Debian's .build-id layout (scripts/package.sh). Not CPack's -dbgsym
# packages: both would hold libkvhost_core's one debug file, so they could
# not be installed together.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL host server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Shared-library dependencies (Qt, SQLite, libc, libstdc++) come from
# dpkg-shlibdeps, for each package from its own files only; our private
# libraries are found in the build tree and add no dependency of their own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})

# The first line of each description is the package's synopsis.
set(CPACK_COMPONENT_HOST_DESCRIPTION "aplicação hospedeira do ERP com a tela de consulta da NF-e
kvhost, a janela principal do ERP, com a tela Consulta Situação Nota Fiscal
Eletrônica (KVT83000): consulta na SEFAZ, pelo servidor de aplicação
kvappserver (pacote kvt83000-server), a situação de uma NF-e e oferece
atualizar a situação guardada no ERP.

Para ler o banco SQLite do ERP numa máquina com o kvt83000-server, o
operador entra no grupo kvleitores: sudo usermod -aG kvleitores OPERADOR.
A remoção e o expurgo tiram só os arquivos do pacote; as configurações dos
usuários (~/.config/kvt83000) ficam.")
set(CPACK_DEBIAN_HOST_PACKAGE_NAME kvt83000-host)
# Plugins loaded at run time, which dpkg-shlibdeps cannot see:
#   qt6-qpa-plugins     the window-system plugins (xcb, wayland)
#   libqt6sql6-sqlite   the QSQLITE driver, the default database
#   qt6-translations-l10n  Qt's Portuguese standard buttons
#   libqt6sql6-psql, libqt6sql6-ibase  only for an ERP on PostgreSQL or Firebird
set(CPACK_DEBIAN_HOST_PACKAGE_DEPENDS "qt6-qpa-plugins, libqt6sql6-sqlite")
set(CPACK_DEBIAN_HOST_PACKAGE_RECOMMENDS "qt6-translations-l10n")
set(CPACK_DEBIAN_HOST_PACKAGE_SUGGESTS "libqt6sql6-psql, libqt6sql6-ibase, kvt83000-server")
# An earlier build had libkvhost_core.so in a package of its own, in the
# host's folder: the host takes the file over and that package goes.
set(CPACK_DEBIAN_HOST_PACKAGE_REPLACES "kvt83000-core")
set(CPACK_DEBIAN_HOST_PACKAGE_BREAKS "kvt83000-core")

set(CPACK_COMPONENT_SERVER_DESCRIPTION "servidor de aplicação do módulo de situação da NF-e
kvappserver atende as telas do ERP que consultam a situação de uma NF-e na
SEFAZ (pelo simulador ou pelo web service), com kvdbinit, que cria o banco
do ERP, e kvoperator, que cadastra, lista e desativa os operadores.

A instalação cria o usuário de sistema kvappserver, o grupo kvleitores (os
leitores do banco do ERP), a pasta /var/lib/kvappserver e nela, só na
primeira vez, um banco vazio erp.db, e inicia o serviço kvappserver.
A remoção (remove) para o serviço e tira os programas; a configuração em
/etc/kvappserver fica. O expurgo (purge) tira também kvappserver.conf.
O banco em /var/lib/kvappserver, o usuário kvappserver, o grupo kvleitores e
/etc/kvappserver/environment ficam sempre: guardam os dados da empresa e
as suas senhas, e só o administrador os apaga.")
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME kvt83000-server)
# Run-time plugins again (see above); passwd brings useradd for postinst.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "libqt6sql6-sqlite, passwd")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "libqt6sql6-psql, libqt6sql6-ibase")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/debian/server/conffiles
    ${PROJECT_SOURCE_DIR}/debian/server/postinst
    ${PROJECT_SOURCE_DIR}/debian/server/prerm
    ${PROJECT_SOURCE_DIR}/debian/server/postrm)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

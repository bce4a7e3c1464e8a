// The host's settings of the link to the application server.
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "hostsession.h"
#include "netconnection.h"

namespace {

TEST(ServerSettings, TheServerGroupGivesThePasswordAndTheTlsSettingsToTheConnection)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("host.ini");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[Sessao]\nOperador=JOSE\nWebURL=erp.exemplo\n"
               "[Servidor]\nSenha=\"  com espaços, e vírgula \"\nTLS=sim\nCA=/etc/kv/ca.pem\n"
               "Certificado=/etc/kv/servidor.pem\nNomeCertificado=appserver.exemplo\n");
    file.close();

    QSettings settings(path, QSettings::IniFormat);
    THostContext context;
    context.Load(settings);
    EXPECT_EQ(context.senha, QStringLiteral("  com espaços, e vírgula ")) << "the password as written";
    EXPECT_TRUE(context.tls);
    EXPECT_EQ(context.tlsCaFile, QStringLiteral("/etc/kv/ca.pem"));
    EXPECT_EQ(context.tlsPinnedCertFile, QStringLiteral("/etc/kv/servidor.pem"));
    EXPECT_EQ(context.tlsPeerName, QStringLiteral("appserver.exemplo"));

    const THostContext before = HostSession::Context();
    HostSession::Set(context);
    const TNetSecurity security = TNetSecurity::FromHostSession();
    HostSession::Set(before);
    EXPECT_EQ(security.operador, QStringLiteral("JOSE"));
    EXPECT_EQ(security.senha, context.senha);
    EXPECT_TRUE(security.tls);
    EXPECT_EQ(security.caFile, context.tlsCaFile);
    EXPECT_EQ(security.pinnedCertFile, context.tlsPinnedCertFile);
    EXPECT_EQ(security.peerName, context.tlsPeerName);
}

} // namespace

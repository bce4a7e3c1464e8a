// The working context read from the host's settings file.
#include "hostsession.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class HostContextFile : public ::testing::Test {
protected:
    THostContext LoadFrom(const QByteArray &ini, THostContext context = {})
    {
        const QString path = m_dir.filePath(QStringLiteral("host.ini"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(ini);
        file.close();
        QSettings settings(path, QSettings::IniFormat);
        context.Load(settings);
        return context;
    }
    void TearDown() override { HostSession::Set(THostContext()); }
    QTemporaryDir m_dir;
};

TEST_F(HostContextFile, ReadsTheSessionGroup)
{
    const THostContext context = LoadFrom(
        "[Outro]\nFiliProc=9999\n"
        "[Sessao]\nModuFili=true\nModuloAtiv=7\nFiliProc=0001\nFiliProcFat=0002\nEmprProc=01\n"
        "IEstProc=123456789012\nIMunProc=M-55\nDataProc=15/03/2024\nDataProc_0001=2024-02-29\n"
        "DataProc_0002=01/01/2024\nDataProc\\0004=2024-05-02\nOperador=JOSE\nWebURL=10.0.0.5\nWebPort=9100\nCallTimeoutMs=1500\n");
    EXPECT_TRUE(context.moduFili);
    EXPECT_EQ(context.moduloAtiv, 7);
    EXPECT_EQ(context.filiProc, QStringLiteral("0001"));
    EXPECT_EQ(context.filiProcFat, QStringLiteral("0002"));
    EXPECT_EQ(context.emprProc, QStringLiteral("01"));
    EXPECT_EQ(context.iEstProc, QStringLiteral("123456789012"));
    EXPECT_EQ(context.iMunProc, QStringLiteral("M-55"));
    EXPECT_EQ(context.dataProcDefault, QDate(2024, 3, 15));
    EXPECT_EQ(context.dataProc.value(QStringLiteral("0001")), QDate(2024, 2, 29));
    EXPECT_EQ(context.dataProc.value(QStringLiteral("0002")), QDate(2024, 1, 1));
    EXPECT_EQ(context.dataProc.value(QStringLiteral("0004")), QDate(2024, 5, 2));
    EXPECT_EQ(context.operador, QStringLiteral("JOSE"));
    EXPECT_EQ(context.webUrl, QStringLiteral("10.0.0.5"));
    EXPECT_EQ(context.webPort, 9100);
    EXPECT_EQ(context.callTimeoutMs, 1500);

    HostSession::Set(context);
    EXPECT_EQ(HostSession::DataProc(QStringLiteral("0001")), QDate(2024, 2, 29));
    EXPECT_EQ(HostSession::DataProc(QStringLiteral("0003")), QDate(2024, 3, 15)); // the default
    EXPECT_EQ(HostSession::FiliProc(), QStringLiteral("0001"));
    EXPECT_EQ(HostSession::WebPort(), 9100);
}

TEST_F(HostContextFile, AbsentKeysKeepWhatTheContextHeld)
{
    THostContext before;
    before.filiProc = QStringLiteral("0005");
    before.webPort = 1234;
    before.moduFili = true;
    const THostContext context = LoadFrom("[Sessao]\nEmprProc=02\nDataProc=nao e data\n", before);
    EXPECT_EQ(context.filiProc, QStringLiteral("0005"));
    EXPECT_EQ(context.webPort, 1234);
    EXPECT_TRUE(context.moduFili);
    EXPECT_EQ(context.webUrl, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(context.emprProc, QStringLiteral("02"));
    EXPECT_FALSE(context.dataProcDefault.isValid());

    HostSession::Set(context);
    EXPECT_EQ(HostSession::DataProc(QStringLiteral("0005")), QDate::currentDate());
}

// The reply frame's bound: the setting when positive, else the default.
TEST_F(HostContextFile, FrameBoundComesFromTheSettingsOrTheDefault)
{
    struct Case {
        const char *ini;
        int expected;
    };
    const Case cases[] = {
        {"[Sessao]\nOperador=JOSE\n", THostContext::DefaultMaxFrameBytes},
        {"[Sessao]\nMaxFrameBytes=1048576\n", 1048576},
        {"[Sessao]\nMaxFrameBytes=0\n", THostContext::DefaultMaxFrameBytes},
        {"[Sessao]\nMaxFrameBytes=-5\n", THostContext::DefaultMaxFrameBytes},
    };
    for (const Case &c : cases) {
        HostSession::Set(LoadFrom(c.ini));
        EXPECT_EQ(HostSession::MaxFrameBytes(), c.expected) << c.ini;
    }
    EXPECT_EQ(THostContext::DefaultMaxFrameBytes, 32 * 1024 * 1024);
}

} // namespace

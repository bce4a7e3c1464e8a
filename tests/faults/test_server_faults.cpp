// The application server going away or hanging while the screen works:
// unreachable at open, stopped between two calls, killed in the middle of a
// call, silent past the call timeout. The server is a process of its own.
#include "fault_support.h"

#include "busy.h"
#include "netconnection.h"

#include <QFile>
#include <QTest>
#include <QTimer>

namespace {

enum class Trap { Before, Write };

QStringList ServerArgs(const QString &db, const QString &method = {}, Trap at = Trap::Before,
                       const QString &marker = {})
{
    QStringList args{QStringLiteral("--db"), db};
    if (!method.isEmpty())
        args << QStringLiteral("--trap") << method << QStringLiteral("--trap-at")
             << (at == Trap::Write ? QStringLiteral("write") : QStringLiteral("before"))
             << QStringLiteral("--marker") << marker;
    return args;
}

} // namespace

class ServerFaultTest : public FaultScreenTest {
protected:
    // Brings the production server back on the port the screen knows, or
    // on another one it is then pointed at.
    void RestartProductionServer()
    {
        const quint16 port = server.Port();
        server.Kill();
        if (!server.Start(AppServerExe(), ServerArgs(dbPath), port)) {
            ASSERT_TRUE(server.Start(AppServerExe(), ServerArgs(dbPath))) << server.Output().toStdString();
        }
        Repoint(server.Port());
    }

    TServerProcess server;
};

TEST_F(ServerFaultTest, UnreachableAtOpenThenTheServerComesUp)
{
    TServerProcess probe; // a port that is surely free: taken, then given back
    ASSERT_TRUE(probe.Start(AppServerExe(), ServerArgs(dbPath)));
    const quint16 port = probe.Port();
    probe.Stop();

    TfrmSituacao *f = OpenScreen(port);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(dialogs->Texts().isEmpty()) << "opening must not complain";
    EXPECT_FALSE(f->netSituacao->Connected());
    const QString before = ErpState(dbPath);

    Confirm(Demo::Transmitida);
    ExpectOneMessage({QStringLiteral("Não foi possível conectar ao servidor de aplicação 127.0.0.1:%1").arg(port),
                      QStringLiteral("conexão recusada")});
    EXPECT_EQ(ErpState(dbPath), before);

    ASSERT_TRUE(server.Start(AppServerExe(), ServerArgs(dbPath), port) ||
                server.Start(AppServerExe(), ServerArgs(dbPath)));
    Repoint(server.Port());
    ExpectUsable();
}

TEST_F(ServerFaultTest, StoppedBetweenTwoCalls)
{
    ASSERT_TRUE(server.Start(AppServerExe(), ServerArgs(dbPath))) << server.Output().toStdString();
    OpenScreen(server.Port());
    ExpectUsable();
    const QString before = ErpState(dbPath);

    server.Stop();
    QTest::qWait(100); // the operator looks at the screen meanwhile
    Confirm(Demo::Transmitida);
    ExpectOneMessage({QStringLiteral("servidor de aplicação 127.0.0.1:%1").arg(server.Port())});
    EXPECT_EQ(ErpState(dbPath), before);

    RestartProductionServer();
    ExpectUsable();
}

// A call the server never finishes: killed while it runs, or still running
// when the call's time is up. `write` traps stop inside the method's
// transaction with its first row written; `before` ones before the module
// runs. Whatever the call would have changed stays as it was.
struct BrokenCall {
    const char *name;
    QString method;
    Trap at;
    bool kill;          // false: the server hangs past the call timeout
    QString numero;
    QStringList fragments;
};

void PrintTo(const BrokenCall &c, std::ostream *os)
{
    *os << c.name;
}

class BrokenCallTest : public ServerFaultTest, public ::testing::WithParamInterface<BrokenCall> {};

TEST_P(BrokenCallTest, LeavesTheErpAsItWasAndTheScreenUsable)
{
    const BrokenCall &c = GetParam();
    const QString marker = dir.filePath(QStringLiteral("trap.marker"));
    ASSERT_TRUE(server.Start(FaultServerExe(), ServerArgs(dbPath, c.method, c.at, marker)))
        << server.Output().toStdString();
    const int timeoutMs = c.kill ? 30000 : 800;
    OpenScreen(server.Port(), timeoutMs);
    const QString before = ErpState(dbPath);

    // Killed from inside the screen's wait, the moment the trap closes.
    QTimer watcher;
    if (c.kill) {
        QObject::connect(&watcher, &QTimer::timeout, [&] {
            if (QFile::exists(marker)) {
                watcher.stop();
                server.Kill();
            }
        });
        watcher.start(5);
    }
    Confirm(c.numero); // the scripted dialogs answer Yes to the offered update
    watcher.stop();

    QStringList fragments = c.fragments;
    for (QString &f : fragments)
        f.replace(QStringLiteral("%port"), QString::number(server.Port()));
    ExpectOneMessage(fragments);
    EXPECT_TRUE(QFile::exists(marker)) << "the trap never closed";

    // A server that crashed inside a transaction leaves its journal for the
    // next one to roll back; the screen's own reads wait for that too.
    RestartProductionServer();
    EXPECT_EQ(ErpState(dbPath), before);
    ExpectUsable();

    // The same Confirm goes through now.
    dialogs->Reset();
    Confirm(c.numero);
    EXPECT_FALSE(dialogs->Texts().isEmpty());
    EXPECT_FALSE(BusyIndicatorVisible());
    EXPECT_NE(ErpState(dbPath), before);
}

namespace {

const QString Dropped = QStringLiteral("A conexão com o servidor de aplicação 127.0.0.1:%port caiu durante a chamada ");
const QString Silent = QStringLiteral("O servidor de aplicação 127.0.0.1:%port não respondeu à chamada ");

const BrokenCall BrokenCalls[] = {
    {"KilledInGetSituacao", "GetSituacao", Trap::Before, true, Demo::Transmitida, {Dropped + "GetSituacao."}},
    {"KilledInGetAtualSituBeforeItRuns", "GetAtual_Situ", Trap::Before, true, Demo::Transmitida, {Dropped + "GetAtual_Situ."}},
    {"KilledInGetAtualSituWithTheRowWritten", "GetAtual_Situ", Trap::Write, true, Demo::Transmitida, {Dropped + "GetAtual_Situ."}},
    {"KilledInAtualizaLoteNFeWithTheRowWritten", "AtualizaLoteNFe", Trap::Write, true, Demo::NaoConsta, {Dropped + "AtualizaLoteNFe."}},
    {"HangsInGetSituacao", "GetSituacao", Trap::Before, false, Demo::Transmitida, {Silent + "GetSituacao em 0,8 s."}},
    {"HangsInGetAtualSituHoldingItsTransaction", "GetAtual_Situ", Trap::Write, false, Demo::Transmitida, {Silent + "GetAtual_Situ em 0,8 s."}},
    {"HangsInAtualizaLoteNFeHoldingItsTransaction", "AtualizaLoteNFe", Trap::Write, false, Demo::NaoConsta, {Silent + "AtualizaLoteNFe em 0,8 s."}},
    {"HangsInGetNotaFiscal", "GetNotaFiscal", Trap::Before, false, Demo::Transmitida, {Silent + "GetNotaFiscal em 0,8 s."}},
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Server, BrokenCallTest, ::testing::ValuesIn(BrokenCalls),
                         [](const ::testing::TestParamInfo<BrokenCall> &info) { return std::string(info.param.name); });

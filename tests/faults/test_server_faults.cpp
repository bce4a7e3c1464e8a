// The application server going away or hanging while the screen works:
// unreachable at open, stopped between two calls, killed in the middle of a
// call, silent past the call timeout. The server is a process of its own.
#include "fault_support.h"

#include "busy.h"
#include "netconnection.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

namespace {

enum class Trap { Before, Write, After };

QStringList ServerArgs(const QString &db, const QString &method = {}, Trap at = Trap::Before,
                       const QString &marker = {})
{
    QStringList args{QStringLiteral("--db"), db};
    if (!method.isEmpty())
        args << QStringLiteral("--trap") << method << QStringLiteral("--trap-at")
             << (at == Trap::Write   ? QStringLiteral("write")
                 : at == Trap::After ? QStringLiteral("after")
                                     : QStringLiteral("before"))
             << QStringLiteral("--marker") << marker;
    else // kvappserver: the fixture's operator has a quick hash
        args << QStringLiteral("--min-iterations") << QStringLiteral("1000") << QStringLiteral("--max-iterations")
             << QStringLiteral("1000");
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

// A server that takes connections and never says a word: the screen opens
// and its Confirm fails, each within the connect bound, whatever the call
// timeout (0 once meant waiting for good with the operator's input held).
TEST_F(ServerFaultTest, ASilentServerHoldsTheScreenOnlyForTheConnectBound)
{
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    context.connectTimeoutMs = 1500;

    QElapsedTimer clock;
    clock.start();
    TfrmSituacao *f = OpenScreen(silent.serverPort(), 0);
    ASSERT_NE(f, nullptr);
    EXPECT_LT(clock.elapsed(), 20000) << "normal is 1,5 s";
    EXPECT_TRUE(dialogs->Texts().isEmpty()) << "opening must not complain";
    EXPECT_FALSE(f->netSituacao->Connected());
    const QString before = ErpState(dbPath);

    clock.restart();
    Confirm(Demo::Transmitida);
    EXPECT_LT(clock.elapsed(), 20000) << "normal is 1,5 s";
    ExpectOneMessage({QStringLiteral("Não foi possível conectar ao servidor de aplicação 127.0.0.1:%1: o servidor "
                                     "não respondeu em 1,5 s.")
                          .arg(silent.serverPort())});
    EXPECT_EQ(ErpState(dbPath), before);

    ASSERT_TRUE(server.Start(AppServerExe(), ServerArgs(dbPath))) << server.Output().toStdString();
    Repoint(server.Port());
    ExpectUsable();
}

// The host's settings name two servers on the same database; the first one
// dies right after committing a write, before its reply goes out. The
// screen asks the second one with the write's identity and goes on as if
// nothing had happened: the change is made once, the batch concluded.
struct DiedAfterCommit {
    const char *name;
    QString method;
    QString numero;
};

void PrintTo(const DiedAfterCommit &c, std::ostream *os)
{
    *os << c.name;
}

class DiedAfterCommitTest : public ServerFaultTest, public ::testing::WithParamInterface<DiedAfterCommit> {};

TEST_P(DiedAfterCommitTest, TheNextServerGivesTheRecordedOutcome)
{
    const DiedAfterCommit &c = GetParam();
    const bool naoConsta = c.numero == Demo::NaoConsta;
    const QString lancto = naoConsta ? Demo::Lancto1006 : Demo::Lancto1004;
    const QString lote = naoConsta ? Demo::Lote1006 : Demo::Lote1004;
    const QString marker = dir.filePath(QStringLiteral("trap.marker"));
    TServerProcess first;
    ASSERT_TRUE(first.Start(FaultServerExe(), ServerArgs(dbPath, c.method, Trap::After, marker)))
        << first.Output().toStdString();
    ASSERT_TRUE(server.Start(AppServerExe(), ServerArgs(dbPath))) << server.Output().toStdString();
    context.webUrl = QStringLiteral("127.0.0.1:%1,127.0.0.1:%2").arg(first.Port()).arg(server.Port());
    OpenScreen(first.Port(), 30000);
    ASSERT_TRUE(frmSituacao);
    const TOutcome expected = Reference(c.numero, lancto, lote);

    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (QFile::exists(marker)) {
            watcher.stop();
            first.Kill();
        }
    });
    watcher.start(5);
    Confirm(c.numero);
    watcher.stop();

    EXPECT_TRUE(QFile::exists(marker)) << "the trap never closed";
    EXPECT_FALSE(first.Running());
    EXPECT_EQ(Outcome(lancto, lote), expected);
    ExpectUsable();
}

const DiedAfterCommit DiedAfterCommits[] = {
    {"Update", "GetAtual_Situ", Demo::Transmitida},
    {"BatchAfterUpdate", "AtualizaLoteNFe", Demo::Transmitida},
    {"BatchNotHeld", "AtualizaLoteNFe", Demo::NaoConsta},
};

INSTANTIATE_TEST_SUITE_P(Server, DiedAfterCommitTest, ::testing::ValuesIn(DiedAfterCommits),
                         [](const ::testing::TestParamInfo<DiedAfterCommit> &info) {
                             return std::string(info.param.name);
                         });

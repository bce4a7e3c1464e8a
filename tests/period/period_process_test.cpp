// The period run lives on the server: servers as processes of their own
// (kvperiodserver: the real shell, module and runner), reached over the
// wire on loopback, killed in the middle of a run and started again, or two
// of them on one database.

#include <QDir>
#include <QJsonDocument>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QJsonDocument>
#include <QSqlQuery>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

#include "auth.h"
#include "fixture.h"
#include "period_support.h"
#include "serverprocess.h"
#include "sqlscript.h"
#include "wireformat.h"

namespace {

const QString Operador = DemoOperador;
// Used for the stored password's hash and for both iteration bounds of the server, so the two must
// stay equal. The low count keeps logins quick.
constexpr int QuickIterations = 1000;
// Invoices added to the head office's period, so that a run lasts long
// enough to be killed in the middle: accepted here, unknown there.
constexpr int Extra = 300;

// kvperiodserver as a process, named `name` in its claims, writing the keys
// it asks about to `log`.
class TPeriodServer {
public:
    // Runs also when an ASSERT leaves the test early. The servers are locals of the test body, so
    // they are gone before the fixture's database and log directory are.
    ~TPeriodServer() { Kill(); }

    // Port 0 lets the system pick a free port, so two servers can run side by side; the port
    // really taken comes back in the start result.
    bool Start(const TDbSettings &db, const QString &name, const QString &log, int delayMs)
    {
        m_process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KV_PERIOD_LOG"), log);
        env.insert(QStringLiteral("KV_PERIOD_DELAY_MS"), QString::number(delayMs));
        env.insert(QStringLiteral("KV_PERIOD_SERVER"), name);
        env.insert(QStringLiteral("KV_DB_PASSWORD"), db.password);
        m_process->setProcessEnvironment(env);
        // Two queries in flight bound what a kill can cut short. Claims of 3600 seconds outlast
        // the tests, so a resumed run cannot be owed to a claim running out.
        QStringList args{"--db", db.database, "--driver", db.driver, "--port", "0", "--workers", "4",
                         "--min-iterations", QString::number(QuickIterations), "--max-iterations",
                         QString::number(QuickIterations), "--period-in-flight", "2", "--period-threads", "3",
                         "--period-claim-seconds", "3600"};
        if (!db.host.isEmpty())
            args << "--db-host" << db.host << "--db-port" << QString::number(db.port) << "--db-user" << db.user;
        // The server's errors show up in the test's own output, while its standard output stays
        // readable here for the line that announces the port.
        m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const TStartedServer started = StartServerProcess(*m_process, QStringLiteral(KV_PERIODSERVER_EXE), args);
        // Adds the reason to the report without ending the test; the caller's ASSERT_TRUE on the
        // result does that.
        if (!started)
            ADD_FAILURE() << started.failure.toStdString();
        m_port = started.port;
        return bool(started);
    }

    // SIGKILL cannot be caught, so the server gets no chance to close its port or stop its runner.
    // Lines already written to the log remain.
    void Kill()
    {
        // processId() is 0 when nothing runs, and kill(0, ...) would signal the test's own process
        // group. The check also makes a second Kill, as from the destructor, do nothing.
        if (!m_process || m_process->state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(m_process->processId()), SIGKILL);
        // Once the process is reaped its log no longer grows and its database connections are
        // gone, so both can be read as the kill left them.
        m_process->waitForFinished(10000);
    }

    quint16 Port() const { return m_port; }

private:
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
};

// A file that cannot be opened counts as no lines, which lets a caller poll it. Skipping empty
// parts drops the piece after the last newline.
QStringList Lines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

class PeriodProcessTest : public ::testing::Test {
protected:
    // A failed ASSERT in here keeps the test body from running, so no test works on a partly
    // filled table.
    void SetUp() override
    {
        KV_SKIP_WITHOUT_ENGINE();
        QSqlDatabase erp = db.Db();
        RunSqlScript(erp, DemoPath());
        TDbAuthenticator::Store(erp, PasswordHash::Make(Operador, DemoSenha, QuickIterations),
                                QStringLiteral("Renata Cristina Albuquerque"));
        // Numbers run from 000005000 to 000005299, so each key differs. The parts make 20 + 5 + 9
        // + 1 + 8 = 43 characters, and the check digit is the 44th.
        for (int i = 0; i < Extra; ++i) {
            const QString numero = QString::number(5000 + i).rightJustified(9, '0');
            // cUF, AAMM, the head office's CNPJ, model, series 1, number, emission type, cNF.
            const QString chave = KeyWithDigit(QStringLiteral("35260345987321000160") + QStringLiteral("55001")
                                               + numero + QStringLiteral("1") + QStringLiteral("12345678"));
            QSqlQuery insert(erp);
            ASSERT_TRUE(insert.prepare(
                "INSERT INTO NOTAFISCAL (CDFILIAL, NRLANCTONF, NRNOTAFISCALELE, NRACESSONFE, IDTIPOEMISNFE,"
                " IDSTATUSNFE, IDSTATUS, CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE, DTEMISSAO)"
                " VALUES ('0001', :L, :N, :K, '1', 'A', 'P', '01', '114528731027', '48172093', '1', :D)"));
            insert.bindValue(":L", QString::number(9000000 + i).rightJustified(10, '0'));
            insert.bindValue(":N", numero);
            insert.bindValue(":K", chave);
            // Must lie within the dates that Start asks for, February and March 2026, or the extra
            // invoices would drop out of the run and KeyCount would be wrong.
            insert.bindValue(":D", QDate(2026, 3, 20));
            ASSERT_TRUE(insert.exec());
        }
        settings = db.Database().Owner();
        // Taken after the inserts, so that the extra invoices are compared too.
        stored = Snapshot();
    }

    QString Log(const QString &name) const { return dir.filePath(name + QStringLiteral(".log")); }

    // Returns the run's identifier, by which its progress is asked. A refused or failed call is
    // reported here and gives an empty one.
    QString Start(TWireClient &client)
    {
        const QJsonArray reply =
            client.Call("IniciaConciliacao", {Operador, "0001", "01", "114528731027", "48172093", "", "2026-02-01",
                                              "2026-03-31", "ACDPRT"});
        EXPECT_EQ(reply.at(0).toString(), "S") << Json(reply);
        return reply.at(1).toString();
    }

    // Keys of the run's rows at one stage.
    QSet<QString> StageKeys(const QString &etapa) const
    {
        // Rows are not filtered by run, so this holds while a test starts a single run on its
        // database.
        QSet<QString> keys;
        QSqlQuery query(db.Db());
        EXPECT_TRUE(query.exec(QStringLiteral("SELECT NRACESSONFE FROM CONCNFE_ITEM WHERE IDETAPA = '%1'").arg(etapa)));
        while (query.next())
            keys.insert(query.value(0).toString());
        return keys;
    }

    // What the run must leave as it was: every invoice's status and batch,
    // and the audit.
    QStringList Snapshot() const
    {
        QStringList lines;
        QSqlQuery query(db.Db());
        // The fixed order makes two snapshots comparable as lists.
        EXPECT_TRUE(query.exec("SELECT CDFILIAL, NRLANCTONF, IDSTATUSNFE FROM NOTAFISCAL ORDER BY CDFILIAL, NRLANCTONF"));
        while (query.next())
            lines.append(query.value(0).toString() + query.value(1).toString() + query.value(2).toString());
        lines.append(db.Value("SELECT COUNT(*) FROM AUDITSITUNFE"));
        return lines;
    }

    TErpFixture db;
    QTemporaryDir dir;
    TDbSettings settings;
    QStringList stored;
};

// 17 + 300 = 317 keys are asked about; the invoice without a key still has a row, hence KeyCount +
// 1 = 318 wherever rows are counted.
constexpr int KeyCount = 17 + Extra; // every invoice of the filter but the one without a key

TEST_F(PeriodProcessTest, AServerKilledMidRunResumesAtStartAskingNoAnsweredKeyAgain)
{
    TPeriodServer first;
    // With 20 ms an answer and two in flight, 317 keys take over 3 seconds, while the 40 lines
    // waited for below come after about 0.4 seconds. That leaves room to kill in the middle.
    ASSERT_TRUE(first.Start(settings, "servidor-a", Log("antes"), 20));
    QString run;
    {
        // The client disconnects at the end of this block, so the run has to go on with nobody
        // connected.
        TWireClient client;
        ASSERT_TRUE(client.Connect(first.Port()));
        run = Start(client);
    }
    // Waits up to about 6 seconds; if the lines do not come, the ASSERT_GE after the kill reports
    // it.
    for (int i = 0; i < 600 && Lines(Log("antes")).size() < 40; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    first.Kill();
    const QStringList before = Lines(Log("antes"));
    ASSERT_GE(before.size(), 40);
    ASSERT_LT(before.size(), KeyCount) << "the run ended before the kill";
    // Both sets must be read between the kill and the second start, which moves the rows on.
    const QSet<QString> answered = StageKeys("R");
    const QSet<QString> inFlight = StageKeys("C");
    EXPECT_LE(inFlight.size(), 2);

    TPeriodServer second;
    // The same name as before, so that the new process can recognise the claims of the killed one.
    // A log of its own keeps its questions apart.
    ASSERT_TRUE(second.Start(settings, "servidor-a", Log("depois"), 0));
    TWireClient client;
    ASSERT_TRUE(client.Connect(second.Port()));
    const QHash<QString, QString> progress = client.WaitFinished(run);
    EXPECT_EQ(progress.value("QTCONSULTADAS").toInt(), KeyCount);
    EXPECT_EQ(progress.value("QTTOTAL").toInt(), KeyCount + 1);

    const QStringList after = Lines(Log("depois"));
    // Counts each key over both logs. Say 45 were asked before the kill, 43 of them answered and 2
    // in flight: the second server asks 317 - 43 = 274, and 45 + 274 = 319 lines are 317 keys with
    // two asked twice.
    QHash<QString, int> asked;
    for (const QString &key : before + after)
        ++asked[key];
    EXPECT_EQ(asked.size(), KeyCount);
    for (const QString &key : after)
        EXPECT_FALSE(answered.contains(key)) << "answered before the kill, asked again: " << key.toStdString();
    for (auto it = asked.begin(); it != asked.end(); ++it) {
        // Only a query the kill cut short is asked once more.
        if (it.value() > 1) {
            EXPECT_TRUE(inFlight.contains(it.key())) << it.key().toStdString();
        }
        EXPECT_LE(it.value(), 2);
    }
    // Resuming must carry on with the rows already there, not add them again.
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM CONCNFE_ITEM"), QString::number(KeyCount + 1));
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM CONCNFE_ITEM WHERE IDETAPA NOT IN ('R', 'S')"), "0");
    EXPECT_EQ(Snapshot(), stored);
}

TEST_F(PeriodProcessTest, TwoServersOnOneDatabaseShareARunAskingEachKeyOnce)
{
    TPeriodServer a;
    TPeriodServer b;
    // Different names keep the two servers' claims apart, and the delay makes the run last long
    // enough for the second to join.
    ASSERT_TRUE(a.Start(settings, "servidor-a", Log("a"), 30));
    ASSERT_TRUE(b.Start(settings, "servidor-b", Log("b"), 30));
    TWireClient client;
    ASSERT_TRUE(client.Connect(a.Port()));
    // Only the first server is told of the run; the second can learn of it just through the
    // database.
    const QString run = Start(client);
    client.WaitFinished(run);
    const QStringList byA = Lines(Log("a"));
    const QStringList byB = Lines(Log("b"));
    QHash<QString, int> asked;
    for (const QString &key : byA + byB)
        ++asked[key];
    // 317 distinct keys, each with a count of 1, rule out both a key left out and one claimed by
    // both servers.
    EXPECT_EQ(asked.size(), KeyCount);
    for (auto it = asked.begin(); it != asked.end(); ++it)
        EXPECT_EQ(it.value(), 1) << it.key().toStdString();
    EXPECT_GT(byA.size(), 0);
    // Without this the test would also pass if one server did all the work.
    EXPECT_GT(byB.size(), 0);
    EXPECT_EQ(Snapshot(), stored);
}

} // namespace

// kvperiodbench: the period reconciliation's pace and memory, on the real
// status module and period runner over a database of its own on the engine
// KV_TEST_ENGINE names (SQLite by default; psql with the variables of
// scripts/dbservers.sh) (docs/PERFORMANCE.md, "Conciliação do período").
//
//   kvperiodbench [--invoices 1000] [--delay-ms 100] [--in-flight 4]
//                 [--large 100000]
//
// Pace: a period of `invoices` invoices asked of a stand-in authority that
// answers each query after `delay-ms`, `in-flight` at a time; printed as the
// ratio of the run's time to its floor, invoices × delay ÷ in-flight.
// Memory: runs over `large` / 10 and `large` invoices with an authority that
// answers at once, and the whole list of rows read page by page; printed as
// the growth of the process's resident memory over its size before the run,
// per row, and the time from the start to the first row listed.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>

#include "accesskey.h"
#include "datapacket.h"
#include "dbconnectionsetup.h"
#include "dbsetup.h"
#include "hostexceptions.h"
#include "periodrunner.h"
#include "sefazsim.h"
#include "sqlscript.h"
#include "testengine.h"
#include "statusmodule.h"

namespace {

// A stand-in of the authority that takes `delayMs` per query and answers
// that it holds none of the generated keys.
class TStandIn : public IAuthority {
public:
    explicit TStandIn(int delayMs) : m_delayMs(delayMs) {}
    TSefazAnswer QueryStatus(const TSefazRequest &) const override
    {
        if (m_delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_delayMs));
        TSefazAnswer answer;
        answer.cStat = QStringLiteral("217");
        answer.message = QStringLiteral("217 - Rejeição: NF-e não consta na base de dados da SEFAZ");
        return answer;
    }

private:
    int m_delayMs;
};

// The process's resident memory, in KiB.
long ResidentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

// A new database on the engine of KV_TEST_ENGINE (SQLite, or the
// PostgreSQL that scripts/dbservers.sh started): the schema, the demo and
// `invoices` more invoices of the head office in March 2026.
std::unique_ptr<TTestDatabase> Database(int invoices)
{
    auto database = std::make_unique<TTestDatabase>();
    const QString connection = QStringLiteral("gerador");
    {
        QSqlDatabase db = database->Connect(connection);
        RunSqlScript(db, QStringLiteral(KV_SOURCE_DIR "/database/schema.sql"));
        RunSqlScript(db, QStringLiteral(KV_SOURCE_DIR "/database/demo.sql"));
        db.transaction();
        {
            QSqlQuery insert(db);
            insert.prepare(QStringLiteral(
                "INSERT INTO NOTAFISCAL (CDFILIAL, NRLANCTONF, NRNOTAFISCALELE, NRACESSONFE, IDTIPOEMISNFE,"
                " IDSTATUSNFE, IDSTATUS, CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE, DTEMISSAO)"
                " VALUES ('0001', :L, :N, :K, '1', 'A', 'P', '01', '114528731027', '48172093', '1', :D)"));
            for (int i = 0; i < invoices; ++i) {
                const QString numero = QString::number(100000 + i).rightJustified(9, QLatin1Char('0'));
                const QString first43 = QStringLiteral("352603459873210001605500") + QStringLiteral("1") + numero
                                        + QStringLiteral("1") + QStringLiteral("12345678");
                insert.bindValue(QStringLiteral(":L"), QString::number(5000000 + i).rightJustified(10, QLatin1Char('0')));
                insert.bindValue(QStringLiteral(":N"), numero);
                insert.bindValue(QStringLiteral(":K"), first43 + QString::number(Nfe::KeyCheckDigit(first43)));
                insert.bindValue(QStringLiteral(":D"), QDate(2026, 3, 1).addDays(i % 28));
                if (!insert.exec())
                    throw EDatabaseError(QStringLiteral("não foi possível gerar as notas fiscais"));
            }
        }
        db.commit();
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return database;
}

struct TRunResult {
    double seconds = 0;
    double firstRowSeconds = -1;
    long growthKiB = 0;
    int rows = 0;
};

QJsonArray Call(TStatusModule &module, const QString &method, const QStringList &args)
{
    TCallContext context;
    context.operador = QStringLiteral("RALBUQUERQUE");
    QJsonArray json;
    for (const QString &arg : args)
        json.append(arg);
    return module.Invoke(method, json, context).value.toArray();
}

TRunResult Run(const TTestDatabase &database, const IAuthority &authority, const TPeriodSettings &settings,
               bool readAll)
{
    const QString connection = QStringLiteral("servidor");
    TRunResult result;
    {
        QSqlDatabase db = database.Connect(connection);
        Db::SetUpConnection(db);
        TStatusModule module(connection, authority);
        TPeriodRunner runner(connection, authority, settings, QStringLiteral("bench"));
        runner.Start();
        module.SetPeriodRunner(&runner);
        const long before = ResidentKiB();
        long peak = before;
        QElapsedTimer timer;
        timer.start();
        const QJsonArray started =
            Call(module, QStringLiteral("IniciaConciliacao"),
                 {QStringLiteral("RALBUQUERQUE"), QStringLiteral("0001"), QStringLiteral("01"),
                  QStringLiteral("114528731027"), QStringLiteral("48172093"), QString(), QStringLiteral("2026-03-01"),
                  QStringLiteral("2026-03-31"), QStringLiteral("A")});
        if (started.at(0).toString() != QLatin1String("S"))
            throw EDatabaseError(started.at(1).toString());
        const QString run = started.at(1).toString();
        for (;;) {
            if (result.firstRowSeconds < 0) {
                const QJsonArray rows = Call(module, QStringLiteral("LinhasConciliacao"),
                                             {run, QStringLiteral("0"), QStringLiteral("1"), QString()});
                if (!TDataPacket::FromJson(rows.at(1)).rows.isEmpty())
                    result.firstRowSeconds = double(timer.nsecsElapsed()) / 1e9;
            }
            const QJsonArray progress = Call(module, QStringLiteral("ProgressoConciliacao"), {run});
            peak = std::max(peak, ResidentKiB());
            if (TDataPacket::FromJson(progress.at(1)).rows.value(0).value(0) == QLatin1String("F"))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        result.seconds = double(timer.nsecsElapsed()) / 1e9;
        if (readAll) {
            const int page = settings.maxPageRows;
            for (int inicio = 0;; inicio += page) {
                const QJsonArray rows = Call(module, QStringLiteral("LinhasConciliacao"),
                                             {run, QString::number(inicio), QString::number(page), QString()});
                const int n = int(TDataPacket::FromJson(rows.at(1)).rows.size());
                result.rows += n;
                peak = std::max(peak, ResidentKiB());
                if (n < page)
                    break;
            }
        }
        result.growthKiB = peak - before;
        runner.Stop();
    }
    QSqlDatabase::removeDatabase(connection);
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOptions({{"invoices", "Notas fiscais da medida de ritmo (padrão 1000).", "N", "1000"},
                       {"delay-ms", "Tempo de resposta da SEFAZ simulada, em ms (padrão 100).", "MS", "100"},
                       {"in-flight", "Consultas ao mesmo tempo (padrão 4).", "N", "4"},
                       {"large", "Notas fiscais do período grande da medida de memória (padrão 100000).", "N",
                        "100000"}});
    parser.process(app);
    const int invoices = parser.value("invoices").toInt();
    const int delayMs = parser.value("delay-ms").toInt();
    const int inFlight = parser.value("in-flight").toInt();
    const int large = parser.value("large").toInt();
    // As kvappserver --sqlite-sync normal: every answer is two short
    // transactions, and the measure is of the runner, not of the disk.
    Db::SetSqliteSync(Db::TSqliteSync::Normal);
    try {
        TPeriodSettings settings;
        settings.inFlight = inFlight;
        settings.threads = inFlight + 1;
        settings.queriesPerMinute = 100000;
        settings.maxInvoices = 2 * std::max(large, invoices);
        {
            const TStandIn standIn(delayMs);
            const TRunResult pace = Run(*Database(invoices), standIn, settings, false);
            const double floor = invoices * (delayMs / 1000.0) / inFlight;
            std::printf("ritmo: %d notas, SEFAZ em %d ms, %d ao mesmo tempo: %.2f s; piso %.2f s; razão %.3f\n",
                        invoices, delayMs, inFlight, pace.seconds, floor, pace.seconds / floor);
        }
        const TStandIn instant(0);
        settings.queriesPerMinute = 100000000;
        long growth[2] = {0, 0};
        const int sizes[2] = {large / 10, large};
        for (int i = 0; i < 2; ++i) {
            const int n = sizes[i];
            const TRunResult memory = Run(*Database(n), instant, settings, true);
            growth[i] = memory.growthKiB;
            std::printf("memória: %d notas: +%ld KiB, %d linhas lidas; primeira linha em %.2f s, conciliação em "
                        "%.2f s\n",
                        n, memory.growthKiB, memory.rows, memory.firstRowSeconds, memory.seconds);
        }
        // Flat in N: the large period's growth over the small one's, per row
        // more, is what a row costs; the growth itself per row bounds it.
        std::printf("memória por linha: %.1f bytes a mais por linha de %d para %d; no máximo %.1f bytes\n",
                    double(growth[1] - growth[0]) * 1024.0 / double(sizes[1] - sizes[0]), sizes[0], sizes[1],
                    double(growth[1]) * 1024.0 / double(sizes[1]));
    } catch (const EDatabaseError &error) {
        std::fprintf(stderr, "kvperiodbench: %s\n", qPrintable(error.Message()));
        return 1;
    } catch (const std::runtime_error &error) {
        std::fprintf(stderr, "kvperiodbench: %s\n", error.what());
        return 1;
    }
    return 0;
}

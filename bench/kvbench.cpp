// kvbench: the screen and the application server on a large generated ERP
// database, each figure measured beside its raw floor in the same run and
// reported as a ratio (docs/PERFORMANCE.md):
//
//   1. Confirm end to end ÷ its SQL run bare plus its frames over a bare
//      loopback socket (goal at most 1.5)
//   2. the lookup of a period of 100,000 invoices, click to the lookup
//      dialog's model filled ÷ the same work done bare: the same rows read
//      with SQLite's C API, the reply's texts written as JSON, the same
//      reply decoded, its bytes copied over loopback (goal at most 3), and
//      the memory each listed row adds; beside it the host's resident
//      growth over the reply's bytes while it receives that reply and
//      loads the screen's data set from it (peak, and held once loaded)
//   3. opening the screen ÷ opening an empty window (goal at most 3)
//   4. GetSituacao calls per second ÷ a bare echo of the same frames
//      (goal at least 0.5)
//   5. how the figures grow from 1,000 to 1,000,000 invoices
//
//   kvbench [--out FILE.md] [--quick] [--repetitions 5] [--workers N] [--benchmark_filter=...]
//
// The server runs the production worker pool (--workers, default as
// kvappserver's).
//
// Each measure is repeated (--repetitions) and reported by its least and
// its median; a ratio is judged on the medians, and one whose measures did
// not run is "não medido". Generated databases are kept under the build
// folder (bench-data/) for the next run. --quick stops at 100,000 invoices.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <vector>

#include "Cli_kvt83000.h"
#include "benchcases.h"
#include "benchcommon.h"
#include "benchenv.h"
#include "benchhost.h"
#include "benchreport.h"
#include "benchresults.h"
#include "dialogs.h"
#include "mainwindow.h"
#include "serveroptions.h"

int main(int argc, char **argv)
{
    using namespace KvBench;
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // As kvappserver does: SQLite's allocation statistics would have the
    // workers queue on one mutex. Said before SQLite starts.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    g_workers = TServerOptions::DefaultWorkers();
    QString out = QStringLiteral(KV_BENCH_CACHE "/../bench-results.md");
    bool quick = false;
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QLatin1String("--quick"))
            quick = true;
        else if (arg == QLatin1String("--repetitions") && i + 1 < argc)
            g_repetitions = std::clamp(QString::fromLocal8Bit(argv[++i]).toInt(), 1, 100);
        else if (arg == QLatin1String("--workers") && i + 1 < argc)
            g_workers = std::clamp(QString::fromLocal8Bit(argv[++i]).toInt(), 1, 256);
        else if (arg == QLatin1String("--out") && i + 1 < argc)
            out = QString::fromLocal8Bit(argv[++i]);
        else
            args.push_back(argv[i]);
    }
    int count = int(args.size());
    QApplication app(count, args.data());
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtDebugMsg && type != QtInfoMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    benchmark::Initialize(&count, args.data());

    THost host;
    g_host = &host;
    SetHostDialogs(&host.dialogs);
    host.window = std::make_unique<THostMainWindow>();
    host.window->resize(1024, 720);
    host.window->show();
    if (!QTest::qWaitForWindowExposed(host.window.get()))
        std::fprintf(stderr, "kvbench: a janela não apareceu\n");
    Cli_kvt83000_Initialization();

    try {
        for (int invoices : {1000, 10000, 100000, 1000000}) {
            if (quick && invoices > 100000)
                break;
            g_envs.push_back(MakeEnv(ScaleOf(invoices)));
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kvbench: %s\n", e.what());
        return 1;
    }
    for (size_t i = 0; i < g_envs.size(); ++i)
        RegisterFor(g_envs[i].get(), i + 1 == g_envs.size());

    TCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    const QString md = Report();
    std::printf("\n%s\n", qPrintable(md));
    QFile file(out);
    if (file.open(QIODevice::WriteOnly))
        file.write(md.toUtf8());
    std::printf("Resultados gravados em %s\n", qPrintable(QFileInfo(out).absoluteFilePath()));

    host.window.reset();
    SetHostDialogs(nullptr);
    for (auto &env : g_envs)
        env->server->Stop();
    return 0;
}

// The benchmarks, each measure beside its floor.

#include "benchcases.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QSqlDatabase>
#include <QWidget>

#include <malloc.h>
#include <algorithm>

#include "benchcommon.h"
#include "benchfloors.h"
#include "benchhost.h"
#include "benchmemory.h"
#include "benchnet.h"
#include "checkresult.h"
#include "dataset.h"
#include "dbconnectionsetup.h"
#include "dbgeral.h"
#include "lookupdialog.h"
#include "netconnection.h"
#include "wireformat.h"
#include "btnpesquisa.h"
#include "editplus.h"
#include "dateeditplus.h"

namespace KvBench {

// Registers Google Benchmark cases that time the screen and the server over one generated
// database, and beside them floors that do the same work bare: SQL straight on the file, JSON
// decoded or written, frames echoed over loopback. RegisterFor only registers; the bodies run
// later, so the environment they capture by pointer must outlive the run. Screen cases share
// g_host: each points it at its own database with Use, opens the screen, measures, then closes it.
// Server cases send one prepared frame over and over on a raw socket, after a bind frame sent
// outside the timing.
std::string Tag(int invoices)
{
    // Parentheses matter here: with braces the pair would be taken as a list of two characters,
    // not as one slash.
    std::string tag(1, '/');
    tag += std::to_string(invoices);
    return tag;
}

TErpScale ScaleOf(int invoices)
{
    TErpScale s;
    s.invoices = invoices;
    // A tenth of the invoices, held between 100 and 100000: 500 invoices give 50, raised to 100;
    // 20000 give 2000; 5000000 give 500000, cut to 100000.
    s.periodInvoices = std::min(100000, std::max(100, invoices / 10));
    return s;
}

// With `large`, most cases run for longer and the screen-opening cases at the end are added. All
// cases report wall-clock time, because part of the work is done by server or echo threads, which
// the CPU time of the benchmark's own thread would leave out.
void RegisterFor(TScaleEnv *env, bool large)
{
    const std::string tag = Tag(env->scale.invoices);

    // 1. Confirm, and its floor.
    benchmark::RegisterBenchmark(("Confirm/tela" + tag).c_str(), [env](benchmark::State &state) {
        g_host->Use(*env);
        g_host->Open();
        // First and last day are the same, so the confirm works on a period of one day, and the
        // floor below builds its GetNotaFiscal arguments from that same day.
        SetPeriod(env->ConfirmDate(), env->ConfirmDate());
        ConfirmOnce(*env); // warm
        for (auto _ : state)
            ConfirmOnce(*env);
        state.counters["mensagens"] = g_host->dialogs.messages;
        g_host->Close();
        dtmDBGeral::Close();
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(large ? 0.5 : 0.2)->Repetitions(g_repetitions);

    // The same with the window's painting held back: what the drawing costs.
    benchmark::RegisterBenchmark(("Confirm/tela_sem_pintura" + tag).c_str(), [env](benchmark::State &state) {
        g_host->Use(*env);
        g_host->Open();
        SetPeriod(env->ConfirmDate(), env->ConfirmDate());
        ConfirmOnce(*env);
        g_host->window->setUpdatesEnabled(false);
        for (auto _ : state)
            ConfirmOnce(*env);
        // The window is shared with later cases: left off, the updates would falsify each of them
        // that is meant to include painting.
        g_host->window->setUpdatesEnabled(true);
        g_host->Close();
        dtmDBGeral::Close();
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(large ? 0.5 : 0.2)->Repetitions(g_repetitions);

    // One iteration is the confirm's SQL followed by its two calls echoed in turn, so the floor
    // has the database and the loopback traffic but neither the screen nor the server's own
    // handling.
    benchmark::RegisterBenchmark(("Confirm/piso" + tag).c_str(), [env](benchmark::State &state) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-floor"));
        db.setDatabaseName(env->dbPath);
        db.open();
        Db::SetUpConnection(db); // its own file attached, as the server's are
        const int n = env->ConfirmInvoice();
        // Both exchanges are made before the loop, so building requests and replies is not timed.
        // The echo thread gets the replies in the order in which the loop sends the requests.
        const QList<TExchange> calls{
            Exchange(db, QStringLiteral("GetNotaFiscal"),
                     NotaFiscalArgs(*env, env->ConfirmDate(), env->ConfirmDate(), TErpHot::Numero(n), "S", "T"), 2),
            Exchange(db, QStringLiteral("GetSituacao"), SituacaoArgs(*env, n), 3)};
        TEchoThread echo({calls[0].reply, calls[1].reply});
        TRawSocket socket(echo.Start());
        for (auto _ : state) {
            ConfirmSql(db, *env);
            for (const TExchange &call : calls)
                benchmark::DoNotOptimize(socket.RoundTrip(call.request));
        }
        db.close();
        // Qt wants no live handle on a connection when it is removed, so the local one is emptied
        // first. The name must be free again afterwards: each repetition adds it anew, and so does
        // GetSituacao/eco.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("bench-floor"));
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(large ? 0.5 : 0.2)->Repetitions(g_repetitions);

    // 2. The period's lookup, and decoding its reply bare.
    benchmark::RegisterBenchmark(("Periodo/tela" + tag).c_str(), [env](benchmark::State &state) {
        g_host->Use(*env);
        g_host->Open();
        // The whole hot range, where the confirm takes a single day: this case is about a long
        // listing.
        SetPeriod(env->hot.first, env->hot.last);
        LookupPeriodOnce();
        for (auto _ : state)
            LookupPeriodOnce();
        // Memory that the listed rows hold, once the reply itself is gone.
        frmSituacao->cdsNotaFiscal->EmptyDataSet();
        // The memory figure comes from one more lookup after the timed loop, so neither the
        // emptying nor the measuring enters the times.
        malloc_trim(0);
        // uordblks is what malloc has handed out and not got back. The data set is empty here and
        // full at the second reading, so growth of 3000000 bytes over 10000 rows would be reported
        // as 300 bytes a row.
        const size_t before = mallinfo2().uordblks;
        LookupPeriodOnce();
        const size_t after = mallinfo2().uordblks;
        const int rows = frmSituacao->cdsNotaFiscal->RecordCount();
        state.counters["linhas"] = rows;
        // An empty listing reports 0 instead of dividing by zero.
        state.counters["bytes_por_linha"] = rows > 0 ? double(after - before) / rows : 0;
        g_host->Close();
        dtmDBGeral::Close();
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(large ? 1.0 : 0.2)->Repetitions(g_repetitions);

    // Its floor: the same work done bare. The same rows read with SQLite's
    // C API, the same reply bytes decoded, the same bytes copied over
    // loopback; the floor is the sum of the three.
    benchmark::RegisterBenchmark(("Periodo/piso_sql" + tag).c_str(), [env](benchmark::State &state) {
        TBareSqlite db(env->dbPath);
        if (!db.Prepare(PeriodoSql)) {
            // SkipWithError only marks the run as failed and does not leave the function; the
            // return keeps the binds away from a statement that was not prepared.
            state.SkipWithError(db.Error().c_str());
            return;
        }
        // The order is that of the placeholders in PeriodoSql, so a change there must be made here
        // too. The array lives as long as the loop, and the bound bytes with it.
        const QByteArray binds[] = {env->hot.empresa.toUtf8(), env->hot.inscEsta.toUtf8(), env->hot.inscMuni.toUtf8(),
                                    env->hot.serie.toUtf8(), env->hot.first.toString(Qt::ISODate).toUtf8(),
                                    env->hot.last.toString(Qt::ISODate).toUtf8()};
        for (const QByteArray &b : binds)
            db.Bind(b);
        int rows = 0;
        for (auto _ : state)
            rows = db.ReadAll();
        // A negative row count is a failed read. It is looked at after the loop, so that the check
        // costs the measure nothing.
        if (rows < 0)
            state.SkipWithError(db.Error().c_str());
        state.counters["linhas"] = rows;
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(large ? 1.0 : 0.2)->Repetitions(g_repetitions);

    benchmark::RegisterBenchmark(("Periodo/piso_json" + tag).c_str(), [env](benchmark::State &state) {
        // The frame header is cut off once, before the loop, since only the JSON behind it is
        // parsed. DoNotOptimize keeps the compiler from dropping a parse whose result nobody uses.
        const QByteArray payload = PeriodoExchange(*env).reply.mid(Wire::HeaderSize);
        for (auto _ : state)
            benchmark::DoNotOptimize(QJsonDocument::fromJson(payload));
        state.counters["bytes"] = double(payload.size());
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(large ? 1.0 : 0.2)->Repetitions(g_repetitions);

    // The encoding's floor: the reply's texts, read out of it beforehand,
    // written as JSON strings straight into one buffer, as the server's
    // listing writer does, without the packet around them.
    benchmark::RegisterBenchmark(("Periodo/piso_json_escrita" + tag).c_str(), [env](benchmark::State &state) {
        const QStringList texts = ReplyTexts(PeriodoExchange(*env).reply.mid(Wire::HeaderSize));
        qsizetype bytes = 0;
        for (auto _ : state) {
            const QByteArray json = TextsAsJson(texts);
            bytes = json.size();
            benchmark::DoNotOptimize(json.constData());
        }
        state.counters["bytes"] = double(bytes);
        state.counters["textos"] = double(texts.size());
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(large ? 1.0 : 0.2)->Repetitions(g_repetitions);

    // The third part of the lookup's floor: with 40 ms in piso_sql, 25 in piso_json and 5 here,
    // the floor is 70 ms. The writing case above is not part of that sum.
    benchmark::RegisterBenchmark(("Periodo/piso_eco" + tag).c_str(), [env](benchmark::State &state) {
        const TExchange call = PeriodoExchange(*env);
        TEchoThread echo({call.reply});
        TRawSocket socket(echo.Start());
        for (auto _ : state)
            benchmark::DoNotOptimize(socket.RoundTrip(call.request));
        state.counters["bytes"] = double(call.reply.size());
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(large ? 1.0 : 0.2)->Repetitions(g_repetitions);

    // Where the period's lookup goes: the server's part (query, packet and
    // frame, sent on loopback) and the screen's (reply read, packet loaded,
    // lookup dialog built).
    benchmark::RegisterBenchmark(("Periodo/servidor" + tag).c_str(), [env](benchmark::State &state) {
        // An empty number with "N" asks for the period's listing; the lookups of a single invoice
        // pass its number with "S" and "T" instead.
        const QByteArray request = EncodeFrame(MakeRequest(
            2, QStringLiteral("GetNotaFiscal"), NotaFiscalArgs(*env, env->hot.first, env->hot.last, "", "N", "")));
        TRawSocket socket(env->port);
        // The bind goes first on this connection and its reply is read here, so the loop meets
        // only replies to its own request.
        socket.RoundTrip(BindFrame());
        for (auto _ : state)
            benchmark::DoNotOptimize(socket.RoundTrip(request));
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(large ? 0.5 : 0.2)->Repetitions(g_repetitions);

    benchmark::RegisterBenchmark(("Periodo/cliente" + tag).c_str(), [env](benchmark::State &state) {
        // The reply is obtained once beforehand, which leaves query and network out of the loop.
        // What remains is the copy of the payload, the parse, the load into the data set and the
        // dialog.
        const QByteArray frame = PeriodoExchange(*env).reply;
        g_host->Use(*env);
        TfrmSituacao *f = g_host->Open();
        for (auto _ : state) {
            // As the connection reads it: a large reply's packets straight into rows.
            const QByteArray payload = frame.mid(Wire::HeaderSize);
            TWireReply reply = payload.size() >= Wire::PacketsApartBytes ? ParseReplyApart(payload) : ParseReply(payload);
            TRemoteResult result;
            result.method = QStringLiteral("GetNotaFiscal");
            // Without packets the pointer stays null. The list is moved rather than copied, so a
            // large reply's rows are not duplicated within the measure.
            if (!reply.packets.isEmpty())
                result.packets = std::make_shared<const QList<TDataPacket>>(std::move(reply.packets));
            QString fault;
            ParseCallResult(reply.result, result.value, result.out, fault);
            f->cdsNotaFiscal->SetData(CheckResultServ(result, true, 0).AsPacket());
            // The dialog is built but not shown, and it is destroyed at the end of each iteration,
            // so its teardown is part of the time.
            TLookupDialog dialog(QStringLiteral("Nota Fiscal"), *f->cdsNotaFiscal);
            benchmark::DoNotOptimize(dialog.Model()->rowCount());
        }
        g_host->Close();
        dtmDBGeral::Close();
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(large ? 0.5 : 0.2)->Repetitions(g_repetitions);

    // The host's memory against the largest honest reply: the period's
    // listing, served whole by a server that only sends, received by the
    // production connection and loaded into the screen's data set as the
    // lookup loads it. The peak resident growth while doing so and what
    // stays afterwards, each over the reply's bytes: ratios of one run, not
    // times.
    benchmark::RegisterBenchmark(("Periodo/memoria_host" + tag).c_str(), [env](benchmark::State &state) {
        const TExchange call = PeriodoExchange(*env);
        // The order matters: the first reply answers the connection's opening and names the
        // module, the second answers GetNotaFiscal.
        TEchoThread echo({EncodeFrame(MakeResult(1, QJsonObject{{"module", ModuleName}})), call.reply});
        const quint16 port = echo.Start();
        const QJsonArray args = NotaFiscalArgs(*env, env->hot.first, env->hot.last, "", "N", "");
        g_host->Use(*env);
        TfrmSituacao *f = g_host->Open();
        TResidentGrowth growth;
        // Iterations(1) makes this loop run once per repetition, so one connection uses up the two
        // replies and the counters describe that single load.
        for (auto _ : state) {
            // Emptied before the growth is started, so that rows of an earlier load do not count
            // in the starting level.
            f->cdsNotaFiscal->EmptyDataSet();
            growth.Start();
            {
                // The inner scope ends the connection and the result before growth.Stop(), so what
                // is held afterwards no longer includes them, while the rows loaded into the data
                // set remain.
                TNetConnection net;
                net.Host = QStringLiteral("127.0.0.1");
                net.Port = port;
                net.ServerName = ModuleName;
                net.ThrowException = true;
                net.TimeoutMs = 120000;
                TNetSecurity security;
                security.operador = Operador;
                security.senha = Senha;
                net.Security = security;
                const TRemoteResult result = net.Call(QStringLiteral("GetNotaFiscal"), args);
                f->cdsNotaFiscal->SetData(CheckResultServ(result, true, 0).AsPacket());
            }
            growth.Stop();
        }
        const double bytes = double(call.reply.size());
        const int rows = f->cdsNotaFiscal->RecordCount();
        state.counters["bytes"] = bytes;
        state.counters["linhas"] = rows;
        // Dividing by the reply's size makes scales comparable: a peak growth of 500 MB for a
        // reply of 200 MB gives 2.5.
        state.counters["pico_por_byte"] = double(growth.Peak()) / bytes;
        state.counters["retido_por_byte"] = double(growth.Held()) / bytes;
        g_host->Close();
        dtmDBGeral::Close();
    })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(g_repetitions);

    // 4. GetSituacao through the server, and the same frames echoed.
    benchmark::RegisterBenchmark(("GetSituacao/servidor" + tag).c_str(), [env](benchmark::State &state) {
        const int n = env->ConfirmInvoice();
        const QByteArray request = EncodeFrame(MakeRequest(2, QStringLiteral("GetSituacao"), SituacaoArgs(*env, n)));
        TRawSocket socket(env->port);
        socket.RoundTrip(BindFrame());
        for (auto _ : state)
            benchmark::DoNotOptimize(socket.RoundTrip(request));
        // A rate counter is divided by the elapsed time: 5000 iterations in 0.5 s are reported as
        // 10000 calls a second.
        state.counters["chamadas_por_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    })->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(large ? 0.5 : 0.2)->Repetitions(g_repetitions);

    benchmark::RegisterBenchmark(("GetSituacao/eco" + tag).c_str(), [env](benchmark::State &state) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-floor"));
        db.setDatabaseName(env->dbPath);
        db.open();
        Db::SetUpConnection(db); // its own file attached, as the server's are
        const TExchange call = Exchange(db, QStringLiteral("GetSituacao"), SituacaoArgs(*env, env->ConfirmInvoice()), 2);
        // The database served only to produce the exchange; the loop needs nothing but its bytes,
        // so the connection is gone before timing starts.
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("bench-floor"));
        TEchoThread echo({call.reply});
        TRawSocket socket(echo.Start());
        for (auto _ : state)
            benchmark::DoNotOptimize(socket.RoundTrip(call.request));
        state.counters["chamadas_por_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    })->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(large ? 0.5 : 0.2)->Repetitions(g_repetitions);

    // 5. A lookup by number: must not grow with the table.
    benchmark::RegisterBenchmark(("PorNumero" + tag).c_str(), [env](benchmark::State &state) {
        const int n = env->ConfirmInvoice();
        // The period is as wide as in the listing, but a number is given. Comparing this case
        // between tags shows whether the time follows the table's size.
        const QByteArray request = EncodeFrame(MakeRequest(
            2, QStringLiteral("GetNotaFiscal"), NotaFiscalArgs(*env, env->hot.first, env->hot.last, TErpHot::Numero(n), "S", "T")));
        TRawSocket socket(env->port);
        socket.RoundTrip(BindFrame());
        for (auto _ : state)
            benchmark::DoNotOptimize(socket.RoundTrip(request));
    })->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.2)->Repetitions(g_repetitions);

    // The names below carry no scale tag, so a second call with `large` set would register the
    // same names again.
    if (!large)
        return;
    // 3. Opening the screen, and opening an empty window.
    benchmark::RegisterBenchmark("AbrirTela/tela", [env](benchmark::State &state) {
        g_host->Use(*env);
        for (auto _ : state) {
            g_host->Open();
            // Only the opening is timed. The screen is closed with the clock stopped, and each
            // iteration starts without one.
            state.PauseTiming();
            g_host->Close();
            state.ResumeTiming();
        }
        dtmDBGeral::Close();
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(g_repetitions);

    benchmark::RegisterBenchmark("AbrirTela/tela_sem_pintura", [env](benchmark::State &state) {
        g_host->Use(*env);
        // Held back before the first opening, so no iteration includes painting.
        g_host->window->setUpdatesEnabled(false);
        for (auto _ : state) {
            g_host->Open();
            state.PauseTiming();
            g_host->Close();
            state.ResumeTiming();
        }
        g_host->window->setUpdatesEnabled(true);
        dtmDBGeral::Close();
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(g_repetitions);

    // The link alone: connect, log in (a quick hash) and bind.
    benchmark::RegisterBenchmark("AbrirTela/conexao", [env](benchmark::State &state) {
        for (auto _ : state) {
            // A new connection object each time, so every iteration makes the link from nothing;
            // its destruction at the end of the scope is timed with it.
            TNetConnection net;
            net.Host = QStringLiteral("127.0.0.1");
            net.Port = env->port;
            net.ServerName = ModuleName;
            net.ThrowException = true;
            TNetSecurity security;
            security.operador = Operador;
            security.senha = Senha;
            net.Security = security;
            net.Open();
        }
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.3)->Repetitions(g_repetitions);

    // The floor for opening a screen: a bare widget in the same MDI area. It uses no database,
    // hence no environment, but g_host and its window must exist.
    benchmark::RegisterBenchmark("AbrirTela/janela_vazia", [](benchmark::State &state) {
        for (auto _ : state) {
            auto *empty = new QWidget;
            empty->setAttribute(Qt::WA_DeleteOnClose);
            QMdiSubWindow *sub = g_host->window->MdiArea()->addSubWindow(empty);
            sub->show();
            // Showing only posts part of the work; handling the events here brings layout and
            // painting into the measured time.
            QCoreApplication::processEvents();
            state.PauseTiming();
            sub->close();
            // Deleted directly, so the sub-window is gone before the next iteration and does not
            // wait for a deferred deletion.
            delete sub;
            // Events left by the closing are handled while the clock is stopped, or the next
            // iteration would pay for them.
            QCoreApplication::processEvents();
            state.ResumeTiming();
        }
    })->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.3)->Repetitions(g_repetitions);
}

} // namespace KvBench

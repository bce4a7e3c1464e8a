// The period reconciliation in process: the real status module and period
// runner on the demo database (every engine), with the simulator behind a
// counting authority.

#include <QJsonArray>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <memory>
#include <thread>

#include "dbthreadconnections.h"
#include "fixture.h"
#include "period_support.h"
#include "periodrunner.h"
#include "qt_print.h"
#include "remotemodule.h"
#include "sefazsim.h"
#include "sqlscript.h"
#include "statusmodule.h"
#include "wireformat.h"

namespace {

const QString Operador = QStringLiteral("RALBUQUERQUE");
const QString Outro = QStringLiteral("EKOWALSKI");
// The head office's issuer and the Curitiba branch's (docs/DATABASE.md).
const QString CnpjMatriz = QStringLiteral("45987321000160");

// A filter's arguments after the operator: branch, company, registrations,
// series, period, statuses.
struct TFilterArgs {
    // The defaults are the head office's filter. The members stand in the order Inicia sends them;
    // an empty `serie` is accepted as no restriction, while a named series that is not registered
    // is refused.
    QString filial = QStringLiteral("0001");
    QString empresa = QStringLiteral("01");
    QString inscEsta = QStringLiteral("114528731027");
    QString inscMuni = QStringLiteral("48172093");
    QString serie;
    QString de = QStringLiteral("2026-02-01");
    QString ate = QStringLiteral("2026-03-31");
    QString situacoes = QStringLiteral("TRPACD");
};

// Stands above BadFilters on purpose: With copies it while that table is initialised, and objects
// in one source file are initialised in the order of their definitions.
const TFilterArgs Matriz;

// Only the branch and its two registrations change; company, period and statuses stay the head
// office's, so both filters can run side by side and differ by issuer.
TFilterArgs Curitiba()
{
    TFilterArgs f;
    f.filial = QStringLiteral("0002");
    f.inscEsta = QStringLiteral("9056321753");
    f.inscMuni = QStringLiteral("07102003451");
    return f;
}

class PeriodTest : public ::testing::Test {
protected:
    // `call` by Operador (0) and by Outro (1) at the same moment, each on a
    // thread with its own connections, as two workers would run them.
    void AtOnce(const std::function<void(int, const TCallContext &)> &call)
    {
        // A start line for the two threads: each counts itself in once its connections are open,
        // then spins until the count is 2, so the time spent on opening does not put one call
        // ahead.
        std::atomic<int> ready{0};
        const auto as = [&](int i, const QString &operador) {
            Db::BeginThreadConnections();
            ++ready;
            while (ready < 2)
                std::this_thread::yield();
            TCallContext context;
            context.operador = operador;
            // An exception leaving a thread's function would end the whole test program, so it
            // becomes a test failure here, and the thread still closes its connections below.
            try {
                call(i, context);
            } catch (const std::exception &error) {
                ADD_FAILURE() << error.what();
            }
            Db::EndThreadConnections();
        };
        // Both threads use `as`, `ready` and `call` by reference. The joins keep these alive and
        // also make whatever the threads wrote visible to the caller.
        std::thread first(as, 0, Operador);
        std::thread second(as, 1, Outro);
        first.join();
        second.join();
    }

    // Members are built in the order they are declared, not in the order of this list; `db`,
    // `sim`, `authority` and `module` must stay declared that way, as each takes something from
    // those before it.
    PeriodTest()
        : sim(db.ConnectionName())
        , authority(sim)
        , module(db.ConnectionName(), authority)
    {
    }

    void SetUp() override
    {
        KV_SKIP_WITHOUT_ENGINE();
        RunSqlScript(db.Db(), DemoPath());
    }

    // A test may end with queries still held in the authority, as after HoldAfter(0). They are let
    // go first, so that the runner is not stopped while its threads are stuck there. `runner` is
    // null when the test was skipped or never started one.
    void TearDown() override
    {
        authority.Release();
        if (runner)
            runner->Stop();
    }

    // The runner reads the time through the lambda, as now plus `offset`, so a test can make an
    // hour pass by a single assignment. The module can start runs only after it has been given the
    // runner.
    void StartRunner(TPeriodSettings settings = {})
    {
        runner = std::make_unique<TPeriodRunner>(db.ConnectionName(), authority, settings, QStringLiteral("teste-1"),
                                                 [this] { return QDateTime::currentDateTimeUtc().addSecs(offset); });
        runner->Start();
        module.SetPeriodRunner(runner.get());
    }

    // `operador` is who makes the call; the write methods also name an operator as their first
    // argument, and the two are kept apart so that a test can make them differ. What Invoke throws
    // passes through to the test.
    QJsonArray Call(const QString &method, const QStringList &args, const QString &operador = Operador,
                    const QString &writeId = {})
    {
        TCallContext context;
        context.operador = operador;
        context.writeId = writeId;
        QJsonArray json;
        for (const QString &arg : args)
            json.append(arg);
        return module.Invoke(method, json, context).value.toArray();
    }

    // The reply is "S", the run's identity and "S" or "N" for having joined a run already going; a
    // refusal is "N" and its text.
    QJsonArray Inicia(const TFilterArgs &f, const QString &operador = Operador)
    {
        return Call(QStringLiteral("IniciaConciliacao"),
                    {operador, f.filial, f.empresa, f.inscEsta, f.inscMuni, f.serie, f.de, f.ate, f.situacoes},
                    operador);
    }

    // Uses EXPECT because googletest's ASSERT macros work only in functions returning void. After
    // a refusal the test therefore goes on, with the refusal's text in place of a run.
    QString Start(const TFilterArgs &f = Matriz)
    {
        const QJsonArray reply = Inicia(f);
        EXPECT_EQ(reply.at(0).toString(), "S") << Json(reply);
        return reply.at(1).toString();
    }

    // value(0) gives an empty row when the packet holds none, so the caller's comparisons fail
    // with empty texts instead of reading out of range.
    QHash<QString, QString> Progress(const QString &run)
    {
        const QJsonArray reply = Call(QStringLiteral("ProgressoConciliacao"), {run});
        EXPECT_EQ(reply.at(0).toString(), "S") << Json(reply);
        const QList<QHash<QString, QString>> rows = PacketRows(reply.at(1));
        return rows.value(0);
    }

    // Waits (bounded) until the run's progress shows `situacao`.
    QHash<QString, QString> WaitFor(const QString &run, const QString &situacao)
    {
        QHash<QString, QString> progress;
        // 3000 rounds with a 10 ms sleep give at least 30 seconds. A state that comes and goes
        // between two looks is missed, so wait for one the run stays in, such as "F", or "P" while
        // the clock stands before the resume time.
        for (int i = 0; i < 3000; ++i) {
            progress = Progress(run);
            if (progress.value("IDSITUACAO") == situacao)
                return progress;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "run " << run.toStdString() << " never reached " << situacao.toStdString() << ", last "
                      << progress.value("IDSITUACAO").toStdString();
        return progress;
    }

    // `inicio` counts from 0 and an empty `tipo` takes every kind. The default quantity is far
    // above the demo's ten rows, so it lists them whole.
    QList<QHash<QString, QString>> Rows(const QString &run, int inicio = 0, int quantidade = 1000,
                                        const QString &tipo = {})
    {
        const QJsonArray reply = Call(QStringLiteral("LinhasConciliacao"),
                                      {run, QString::number(inicio), QString::number(quantidade), tipo});
        EXPECT_EQ(reply.at(0).toString(), "S") << Json(reply);
        return PacketRows(reply.at(1));
    }

    // The row of invoice `numero` (series 1 unless said).
    QHash<QString, QString> Row(const QString &run, const QString &numero, const QString &serie = "1")
    {
        // The list carries numbers padded to nine digits: "1004" is looked for as "000001004".
        // Only listed rows can be found, so an invoice without a difference fails here.
        for (const QHash<QString, QString> &row : Rows(run)) {
            if (row.value("NRNOTAFISCALELE") == numero.rightJustified(9, '0') && row.value("CDSERIE") == serie)
                return row;
        }
        ADD_FAILURE() << "no row for " << numero.toStdString();
        return {};
    }

    // The sequences travel as one argument joined by commas. The reply's leading "S" says only
    // that the request was handled; each row has its own IDRESULTADO, which may still be "N".
    QList<QHash<QString, QString>> Apply(const QString &run, const QStringList &seqs, const QString &operador = Operador)
    {
        const QJsonArray reply = Call(QStringLiteral("AplicaConciliacao"), {operador, run, seqs.join(',')}, operador);
        EXPECT_EQ(reply.at(0).toString(), "S") << Json(reply);
        return PacketRows(reply.at(1));
    }

    // This and the two helpers below read the tables directly, so a test checks what was stored
    // and not what the module reports.
    QString Status(const QString &lancto)
    {
        return db.Value(QStringLiteral("SELECT IDSTATUSNFE FROM NOTAFISCAL WHERE NRLANCTONF = '%1'").arg(lancto));
    }

    QString Batch(const QString &lote)
    {
        return db.Value(QStringLiteral("SELECT IDSITUACAO FROM LOTENFE WHERE NRLOTENFE = '%1'").arg(lote));
    }

    int Audits(const QString &lancto)
    {
        return db.Value(QStringLiteral("SELECT COUNT(*) FROM AUDITSITUNFE WHERE NRLANCTONF = '%1'").arg(lancto)).toInt();
    }

    // The order matters at the end too: destruction runs backwards, so `runner` goes before the
    // authority it refers to. `offset` goes even earlier, which is why TearDown must already have
    // stopped the runner that reads it.
    TErpFixture db;
    TSefazSim sim;
    TCountingAuthority authority;
    TStatusModule module;
    std::unique_ptr<TPeriodRunner> runner;
    // Seconds added to the runner's clock. Atomic because the test changes it while the runner's
    // threads may be reading it.
    std::atomic<qint64> offset{0};
};

TEST_F(PeriodTest, FindsTheDemoDifferencesAskingEachKeyOnceAndNoneWithoutAKey)
{
    StartRunner();
    const QString run = Start();
    const QHash<QString, QString> progress = WaitFor(run, "F");
    // The counts fit together: 17 invoices asked and 1 without a key make 18. The 9 differences
    // and the one without a key are the ten rows listed.
    EXPECT_EQ(progress.value("QTTOTAL"), "18");
    EXPECT_EQ(progress.value("QTCONSULTADAS"), "17");
    EXPECT_EQ(progress.value("QTDIFERENCAS"), "9");
    EXPECT_EQ(progress.value("QTSEMCHAVE"), "1");
    EXPECT_EQ(progress.value("QTSEGRESTANTES"), "0");

    // The web-service test checks its list with the same function, so both paths are held to the
    // same rows.
    ExpectMatrizRows(Rows(run));
    const QHash<QString, QString> transmitida = Row(run, "1004");
    EXPECT_EQ(transmitida.value("DTEMISSAO"), "16/03/2026");
    EXPECT_EQ(transmitida.value("NMSTATUSNFE"), "Transmitida");
    EXPECT_EQ(transmitida.value("CDPROTOCOLO").size(), 15);

    // 17 keys, each asked once; the invoice without a key never.
    const QHash<QString, int> counts = authority.Counts();
    EXPECT_EQ(counts.size(), 17);
    for (auto it = counts.begin(); it != counts.end(); ++it)
        EXPECT_EQ(it.value(), 1) << it.key().toStdString();
    EXPECT_FALSE(counts.contains(QString()));
    // The run itself writes nothing of the ERP's.
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM AUDITSITUNFE"), "0");
}

TEST_F(PeriodTest, ListsRowsByPageAndKind)
{
    StartRunner();
    const QString run = Start();
    WaitFor(run, "F");
    struct TPage {
        int inicio, quantidade;
        QString tipo;
        QStringList numeros;
    };
    // There are ten rows: five asked from 8 bring the last two, and five from 10 bring none, still
    // with an "S" reply. A kind without rows, here "E", is likewise an empty list and no error.
    const TPage pages[] = {
        {0, 3, "", {"000001001", "000001002", "000001003"}},
        {8, 5, "", {"000001014", "000001015"}},
        {10, 5, "", {}},
        {0, 10, "N", {"000001006"}},
        {0, 10, "S", {"000001009"}},
        {0, 10, "D", {"000001015"}},
        {2, 2, "A", {"000001003", "000001004"}},
        {0, 10, "E", {}},
    };
    for (const TPage &page : pages) {
        SCOPED_TRACE(QStringLiteral("%1 %2 %3").arg(page.inicio).arg(page.quantidade).arg(page.tipo).toStdString());
        QStringList numeros;
        for (const QHash<QString, QString> &row : Rows(run, page.inicio, page.quantidade, page.tipo))
            numeros.append(row.value("NRNOTAFISCALELE"));
        EXPECT_EQ(numeros, page.numeros);
    }
    // Arguments that can never be right, a quantity of 0 or a kind "X", are raised as errors,
    // while a run that does not exist gets an ordinary "N" reply.
    EXPECT_THROW(Call("LinhasConciliacao", {run, "0", "0", ""}), TRemoteError);
    EXPECT_THROW(Call("LinhasConciliacao", {run, "0", "10", "X"}), TRemoteError);
    EXPECT_EQ(Call("LinhasConciliacao", {"nenhuma", "0", "10", ""}).at(0).toString(), "N");
}

TEST_F(PeriodTest, AppliesTheOfferedChangesAsTheStatusScreenDoes)
{
    StartRunner();
    const QString run = Start();
    WaitFor(run, "F");
    // NRSEQ is given by the run, so it is looked up by invoice number and not written into the
    // table below.
    const auto seq = [&](const QString &numero) { return Row(run, numero).value("NRSEQ"); };
    // One row to apply, with the outcome expected for it and what the tables must hold afterwards.
    // An empty `lote` means there is no batch to check.
    struct TCase {
        const char *numero;
        const char *lancto;
        const char *resultado;
        const char *status;  // afterwards
        const char *lote;    // its batch
        const char *loteDepois;
        int audits;
    };
    const TCase cases[] = {
        {"1004", "0000045104", "S", "A", "202603160003", "C", 1}, // transmitted, authorised: batch concluded
        {"1006", "0000045106", "S", "R", "202603160005", "C", 1}, // transmitted, unknown: rejected, batch concluded
        {"1002", "0000045102", "S", "A", "202603160002", "C", 1}, // rejected, authorised: its batch as it was
        {"1015", "0000045115", "N", "P", "", "", 0},              // pending: nothing offered
        {"1009", "0000045109", "N", "P", "", "", 0},              // no key
    };
    // Taken after the run has finished, so that any later growth of the total comes from applying.
    const int asked = authority.Total();
    QStringList seqs;
    for (const TCase &c : cases)
        seqs.append(seq(c.numero));
    const QList<QHash<QString, QString>> results = Apply(run, seqs);
    // Stops the test on a different count, because the loop pairs results, sequences and cases by
    // the same index. The results must come in the order the sequences were sent.
    ASSERT_EQ(results.size(), qsizetype(std::size(cases)));
    for (qsizetype i = 0; i < results.size(); ++i) {
        const TCase &c = cases[i];
        SCOPED_TRACE(c.numero);
        EXPECT_EQ(results[i].value("NRSEQ"), seqs[i]);
        EXPECT_EQ(results[i].value("IDRESULTADO"), c.resultado) << results[i].value("DSRESULTADO").toStdString();
        EXPECT_EQ(Status(c.lancto), c.status);
        if (*c.lote) {
            EXPECT_EQ(Batch(c.lote), c.loteDepois);
        }
        EXPECT_EQ(Audits(c.lancto), c.audits);
    }
    // The four columns joined read as the method, then "T" for the status before, "A" for the new
    // one and "S" for the batch concluded.
    EXPECT_EQ(db.Value("SELECT NMMETODO || IDSTATUSANTERIOR || IDSTATUSNOVO || IDLOTECONCLUIDO FROM AUDITSITUNFE"
                       " WHERE NRLANCTONF = '0000045104'"),
              "AplicaConciliacaoTAS");
    // Decided on the run's own answers, fresh: nothing asked again.
    EXPECT_EQ(authority.Total(), asked);
    EXPECT_EQ(Row(run, "1004").value("IDAPLICADA"), "S");

    // Once applied, a row is not applied again.
    const QList<QHash<QString, QString>> again = Apply(run, {seq("1004")});
    EXPECT_EQ(again.value(0).value("IDRESULTADO"), "N");
    EXPECT_TRUE(again.value(0).value("DSRESULTADO").contains("RALBUQUERQUE")) << again.value(0).value("DSRESULTADO").toStdString();
    EXPECT_EQ(Audits("0000045104"), 1);

    // An answer older than the freshness window is asked again first.
    offset = 3600;
    const QList<QHash<QString, QString>> late = Apply(run, {seq("1003")});
    EXPECT_EQ(late.value(0).value("IDRESULTADO"), "S") << late.value(0).value("DSRESULTADO").toStdString();
    EXPECT_EQ(Status("0000045103"), "D");
    EXPECT_EQ(authority.Total(), asked + 1);
}

TEST_F(PeriodTest, AWriteAskedAgainWithItsIdentityGetsTheOutcomeItHad)
{
    StartRunner();
    const QString id = QStringLiteral("5d1c6f0e-2b8a-4c1e-9f3d-7a6b5c4d3e2f");
    const QStringList inicia{Operador, Matriz.filial, Matriz.empresa, Matriz.inscEsta, Matriz.inscMuni,
                             Matriz.serie, Matriz.de, Matriz.ate, Matriz.situacoes};
    const QJsonArray started = Call("IniciaConciliacao", inicia, Operador, id);
    // Equality proves the replay: a plain second start would join the run and answer "S" in third
    // place, where the first reply has "N".
    EXPECT_EQ(Call("IniciaConciliacao", inicia, Operador, id), started);
    const QString run = started.at(1).toString();
    WaitFor(run, "F");
    const QStringList aplica{Operador, run, Row(run, "1004").value("NRSEQ")};
    const QString applyId = QStringLiteral("0f9e8d7c-6b5a-4948-8372-615243342516");
    const QJsonArray first = Call("AplicaConciliacao", aplica, Operador, applyId);
    // Without the identity this second call would be told "N", the row being applied already. With
    // it the first reply comes back, "S" included, and no second audit row is written.
    const QJsonArray again = Call("AplicaConciliacao", aplica, Operador, applyId);
    EXPECT_EQ(again, first);
    EXPECT_EQ(PacketRows(again.at(1)).value(0).value("IDRESULTADO"), "S");
    EXPECT_EQ(Audits("0000045104"), 1);
}

TEST_F(PeriodTest, OfTwoOperatorsApplyingOneRowOneWinsAndTheOtherIsTold)
{
    StartRunner();
    const QString run = Start();
    WaitFor(run, "F");
    const QString seq = Row(run, "1001").value("NRSEQ");
    // Each thread writes only its own element, so no lock is needed; the test reads them after
    // AtOnce has joined both.
    QList<QHash<QString, QString>> results[2];
    AtOnce([&](int i, const TCallContext &context) {
        const QJsonArray reply =
            module.Invoke("AplicaConciliacao", QJsonArray{context.operador, run, seq}, context).value.toArray();
        results[i] = PacketRows(reply.at(1));
    });
    const QString a = results[0].value(0).value("IDRESULTADO");
    const QString b = results[1].value(0).value("IDRESULTADO");
    // Which operator wins is left to the scheduler, so both outcomes are accepted, but never two
    // "S" or two "N".
    EXPECT_TRUE((a == "S" && b == "N") || (a == "N" && b == "S")) << a.toStdString() << " " << b.toStdString();
    const QString told = (a == "N" ? results[0] : results[1]).value(0).value("DSRESULTADO");
    // The loser may find the row already applied or the invoice changed under it, depending on how
    // the calls interleave; either text is a proper answer.
    EXPECT_TRUE(told.contains("já atualizada") || told.contains("alterada por outro usuário")) << told.toStdString();
    EXPECT_EQ(Status("0000045101"), "C");
    EXPECT_EQ(Audits("0000045101"), 1);
}

TEST_F(PeriodTest, ACancelledRunAsksNothingMore)
{
    // Two queries are answered and the third is held. With `inFlight` at 1 no fourth can be on its
    // way, which makes the count of 3 below exact.
    authority.HoldAfter(2);
    TPeriodSettings settings;
    settings.inFlight = 1;
    StartRunner(settings);
    const QString run = Start();
    ASSERT_TRUE(authority.WaitForQueries(3)); // the third waits in the authority
    // Cancelled by an operator other than the one who started the run, to show that this is
    // allowed and that CDOPERCANCELA keeps who did it.
    EXPECT_EQ(Call("CancelaConciliacao", {Outro, run}, Outro).at(0).toString(), "S");
    // The held query must be let go before the runner is stopped. Its answer arrives after the
    // cancellation and is still counted, hence 3 consulted and not 2.
    authority.Release();
    runner->Stop();
    const QHash<QString, QString> progress = Progress(run);
    EXPECT_EQ(progress.value("IDSITUACAO"), "C");
    EXPECT_EQ(authority.Total(), 3);
    EXPECT_EQ(progress.value("QTCONSULTADAS"), "3");
    // Needs no condition because this is the only run in the table so far; keep it before the
    // second Start.
    EXPECT_EQ(db.Value("SELECT CDOPERCANCELA FROM CONCNFE"), Outro);
    const QJsonArray again = Call("CancelaConciliacao", {Operador, run});
    EXPECT_EQ(again.at(0).toString(), "N");
    EXPECT_EQ(again.at(1).toString(), "A conciliação já foi cancelada.");
    // A new run over the same filter starts afresh and reuses the fresh answers.
    runner->Start();
    const QString second = Start();
    EXPECT_NE(second, run);
    WaitFor(second, "F");
    // The 3 answers of the cancelled run are reused and the other 14 invoices asked: 3 + 14 = 17.
    EXPECT_EQ(authority.Total(), 17);
}

TEST_F(PeriodTest, ASecondStartOverTheSameFilterJoinsTheRunGoing)
{
    // Holds every query from the first, so the run cannot finish before the second start and there
    // is still one to join.
    authority.HoldAfter(0);
    StartRunner();
    const QJsonArray first = Inicia(Matriz);
    const QJsonArray joined = Inicia(Matriz);
    EXPECT_EQ(first.at(2).toString(), "N");
    EXPECT_EQ(joined.at(0).toString(), "S");
    EXPECT_EQ(joined.at(1).toString(), first.at(1).toString());
    EXPECT_EQ(joined.at(2).toString(), "S");
    // A filter that differs only in its series is another filter: it gets its own run, which makes
    // two in the table.
    TFilterArgs other = Matriz;
    other.serie = "1";
    const QJsonArray separate = Inicia(other);
    EXPECT_NE(separate.at(1).toString(), first.at(1).toString());
    EXPECT_EQ(separate.at(2).toString(), "N");
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM CONCNFE"), "2");
}

TEST_F(PeriodTest, TwoStartsOfOneFilterAtOnceShareOneRun)
{
    authority.HoldAfter(0);
    StartRunner();
    QJsonArray replies[2];
    AtOnce([&](int i, const TCallContext &context) {
        QJsonArray args{context.operador};
        for (const QString &arg : MatrizFilter)
            args.append(arg);
        replies[i] = module.Invoke("IniciaConciliacao", args, context).value.toArray();
    });
    EXPECT_EQ(replies[0].at(1).toString(), replies[1].at(1).toString()) << Json(replies[0]) << Json(replies[1]);
    // The joined length of 2 rules out an empty flag, which the next check alone would accept as
    // different. Together they want one reply that started the run and one that joined it.
    EXPECT_EQ(QStringList({replies[0].at(2).toString(), replies[1].at(2).toString()}).join("").size(), 2);
    EXPECT_TRUE(replies[0].at(2).toString() != replies[1].at(2).toString());
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM CONCNFE"), "1");
}

// `name` becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. `text` is the beginning of the refusal, not necessarily the whole of it.
struct TBadFilter {
    const char *name;
    TFilterArgs args;
    const char *text;
};

// Found by googletest through the type's namespace; a failure then prints the case's name instead
// of the bytes of the struct.
void PrintTo(const TBadFilter &filter, std::ostream *os)
{
    *os << filter.name;
}

// Starts from the valid filter and spoils one thing, so the refusal can be blamed on that alone. A
// plain function pointer takes only lambdas without captures.
TFilterArgs With(void (*change)(TFilterArgs &))
{
    TFilterArgs f = Matriz;
    change(f);
    return f;
}

// Some cases are near misses: 2026-02-30 is no date and counts as missing; in "TX" only the X is
// complained of; company 03 gets another text than the unregistered 99; the last period is a valid
// single day without invoices.
const TBadFilter BadFilters[] = {
    {"no_start", With([](TFilterArgs &f) { f.de = ""; }), "Informe a data inicial e a data final do período."},
    {"no_end", With([](TFilterArgs &f) { f.ate = "2026-02-30"; }), "Informe a data inicial e a data final do período."},
    {"start_after_end", With([](TFilterArgs &f) { f.de = "2026-04-01"; }),
     "A data inicial (01/04/2026) é posterior à data final (31/03/2026)."},
    {"no_status", With([](TFilterArgs &f) { f.situacoes = ""; }),
     "Informe ao menos uma situação da nota fiscal a conferir."},
    {"unknown_status", With([](TFilterArgs &f) { f.situacoes = "TX"; }), "Situação \"X\" inválida"},
    {"no_branch", With([](TFilterArgs &f) { f.filial = ""; }), "Informe a filial."},
    {"unknown_branch", With([](TFilterArgs &f) { f.filial = "9999"; }), "Filial 9999 não cadastrada."},
    {"unknown_company", With([](TFilterArgs &f) { f.empresa = "99"; }), "Empresa 99 não cadastrada."},
    {"unrelated_company", With([](TFilterArgs &f) { f.empresa = "03"; }), "Empresa não relacionada a filial informada."},
    {"unknown_registration", With([](TFilterArgs &f) { f.inscEsta = "1"; }), "Inscrição estadual 1 não cadastrada"},
    {"unknown_series", With([](TFilterArgs &f) { f.serie = "9"; }), "Série 9 não cadastrada"},
    {"nothing_in_it", With([](TFilterArgs &f) { f.de = f.ate = "2025-01-01"; }),
     "Nenhuma nota fiscal do período com as situações informadas."},
};

class PeriodBadFilterTest : public PeriodTest, public ::testing::WithParamInterface<TBadFilter> {};

TEST_P(PeriodBadFilterTest, IsRefusedWithAClearTextAndStartsNothing)
{
    StartRunner();
    const QJsonArray reply = Inicia(GetParam().args);
    EXPECT_EQ(reply.at(0).toString(), "N");
    EXPECT_TRUE(reply.at(1).toString().startsWith(QString::fromUtf8(GetParam().text))) << Json(reply);
    // A refusal must leave neither a run nor items behind, so both tables are checked.
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM CONCNFE"), "0");
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM CONCNFE_ITEM"), "0");
}

INSTANTIATE_TEST_SUITE_P(Table, PeriodBadFilterTest, ::testing::ValuesIn(BadFilters),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PeriodTest, AWriteInAnotherOperatorsNameIsRefused)
{
    StartRunner();
    for (const char *method : {"IniciaConciliacao", "CancelaConciliacao", "AplicaConciliacao"}) {
        SCOPED_TRACE(method);
        QStringList args{Outro};
        // Fills up to each method's own number of arguments (9, 2 and 3), so that the refusal is
        // about the operator's name and not about a missing argument.
        const int arity = QString(method) == "IniciaConciliacao" ? 9 : QString(method) == "CancelaConciliacao" ? 2 : 3;
        while (args.size() < arity)
            args.append("1");
        // Written out instead of EXPECT_THROW because the error's code has to be checked as well
        // as its type.
        try {
            Call(method, args, Operador);
            ADD_FAILURE() << "accepted";
        } catch (const TRemoteError &error) {
            EXPECT_EQ(error.Code(), Wire::NotAllowed);
        }
    }
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM CONCNFE"), "0");
}

TEST_F(PeriodTest, AnIssuerThatDoesNotAnswerHoldsUpNeitherAnotherIssuerNorAnOperatorsCall)
{
    // Every query for the head office's issuer waits from here on, so its run stays open while the
    // branch's run and the operator's call are tried.
    authority.HoldIssuer(CnpjMatriz);
    TPeriodSettings settings;
    settings.threads = 3;
    StartRunner(settings);
    const QString matriz = Start(Matriz);
    const QString curitiba = Start(Curitiba());
    const QHash<QString, QString> done = WaitFor(curitiba, "F");
    EXPECT_EQ(done.value("QTCONSULTADAS"), "2");
    // An operator's own query of the held issuer's neighbour goes through
    // while the runner's threads wait on the held one.
    const QJsonArray situacao =
        Call("GetSituacao", {"1", "1C8E44B9F0D2A7736E05B1C9D4A28F60", "41260345987321000240550010000020011441217811",
                             "PR", "01", "41", "1", "9056321753"});
    EXPECT_EQ(situacao.at(0).toString(), "S") << Json(situacao);
    // Shows that the hold was in force throughout: the run is still going and not one answer has
    // been counted.
    EXPECT_EQ(Progress(matriz).value("IDSITUACAO"), "E");
    EXPECT_EQ(Progress(matriz).value("QTCONSULTADAS"), "0");
    authority.Release();
    EXPECT_EQ(WaitFor(matriz, "F").value("QTCONSULTADAS"), "17");
}

TEST_F(PeriodTest, A656PausesOnlyThatIssuersRunUntilTheTimeItNames)
{
    authority.Refuse656(CnpjMatriz, 3);
    StartRunner();
    const QString matriz = Start(Matriz);
    const QString curitiba = Start(Curitiba());
    WaitFor(curitiba, "F");
    const QHash<QString, QString> paused = WaitFor(matriz, "P");
    EXPECT_TRUE(paused.value("DSAVISO").contains("656 - Rejeição: Consumo Indevido")) << paused.value("DSAVISO").toStdString();
    const QString until =
        QDateTime::currentDateTimeUtc().addSecs(3600).toLocalTime().toString("dd/MM/yyyy");
    EXPECT_TRUE(paused.value("DSAVISO").contains("suspensas até " + until)) << paused.value("DSAVISO").toStdString();
    // The refusal must come in the middle of the run, or there would be nothing left to resume.
    EXPECT_LT(paused.value("QTCONSULTADAS").toInt(), 17);
    // The pause is 3600 seconds; the bound of 3500 leaves room for the time that has gone by since
    // it began.
    EXPECT_GE(paused.value("QTSEGRESTANTES").toInt(), 3500);

    // One second past the hour. No call resumes the run: moving the clock is enough.
    offset = 3601; // the hour the authority named has passed
    const QHash<QString, QString> done = WaitFor(matriz, "F");
    EXPECT_EQ(done.value("QTCONSULTADAS"), "17");
    EXPECT_EQ(done.value("DSAVISO"), "");
    // The refused queries leave no error rows: those invoices are asked again after the pause, and
    // all 17 end up consulted.
    EXPECT_EQ(Rows(matriz, 0, 100, "E").size(), 0);
}

} // namespace

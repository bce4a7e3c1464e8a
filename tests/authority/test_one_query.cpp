// One Confirm, one query to the authority: the status query asks, and the
// update and the batch conclusion that follow decide on its answer; an
// answer older than the server's setting is asked again. On the simulator
// path (the real module and simulator, the requests counted between them)
// on each engine, and on the web-service path (kvappserver asking
// kvsefazstandin, which counts what reaches it).

#include <QHash>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "authority_support.h"
#include "fixture.h"
#include "netconnection.h"
#include "recentanswers.h"
#include "sefazsim.h"
#include "sqlscript.h"
#include "statusmodule.h"
#include "statusservice.h"

namespace {

// Demo invoices (docs/DATABASE.md): 1004 transmitted and authorised (update
// and batch), 1006 transmitted and unknown to the authority (batch only).
struct TDemoConfirm {
    const char *name;
    const char *lancto;
    const char *letter; // the update the screen offers; nullptr: none
};

const TDemoConfirm Transmitida{"Transmitida1004", "0000045104", "A"};
const TDemoConfirm NaoConsta{"NaoConsta1006", "0000045106", nullptr};

// What the screen sends about a demo invoice, read from the database.
struct TInvoiceArgs {
    QString filial, lancto, chave, tipoEmissao, empresa, inscEsta;
    QString ambiente, certificado, sgEstado, ibge;
};

TInvoiceArgs ReadInvoice(QSqlDatabase db, const QString &lancto)
{
    QSqlQuery query(db);
    query.prepare("SELECT NF.CDFILIAL, NF.NRLANCTONF, NF.NRACESSONFE, NF.IDTIPOEMISNFE, NF.CDEMPRESA, NF.CDINSCESTA,"
                  "       IE.IDTPAMBIENTENFE, IE.NRSERIECERTIFIC, IE.SGESTADO, ES.CDESTADOIBGE"
                  "  FROM NOTAFISCAL NF"
                  "  JOIN INSCRESTAD IE ON IE.CDEMPRESA = NF.CDEMPRESA AND IE.CDINSCESTA = NF.CDINSCESTA"
                  "  JOIN ESTADO ES ON ES.CDPAIS = IE.CDPAIS AND ES.SGESTADO = IE.SGESTADO"
                  " WHERE NF.NRLANCTONF = :P_NRLANCTONF");
    query.bindValue(":P_NRLANCTONF", lancto);
    TInvoiceArgs a;
    if (!query.exec() || !query.next()) {
        ADD_FAILURE() << "no demo invoice " << lancto.toStdString();
        return a;
    }
    const auto at = [&](int i) { return query.value(i).toString(); };
    a = {at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7), at(8), at(9)};
    return a;
}

const QString DemoOperador = QStringLiteral("RALBUQUERQUE");

QJsonArray SituacaoArgs(const TInvoiceArgs &a)
{
    return {a.ambiente, a.certificado, a.chave, a.sgEstado, a.empresa, a.ibge, a.tipoEmissao, a.inscEsta};
}

QJsonArray AtualSituArgs(const TInvoiceArgs &a, const char *letter)
{
    return {DemoOperador, a.filial, a.lancto, "T", QLatin1String(letter), a.ambiente, a.certificado, a.chave,
            a.sgEstado, a.ibge, a.tipoEmissao, a.empresa, a.inscEsta};
}

QJsonArray LoteArgs(const TInvoiceArgs &a)
{
    return {DemoOperador, a.filial, a.lancto, a.ambiente, a.certificado, a.sgEstado, a.ibge, a.empresa, a.inscEsta};
}

// Counts what reaches the real simulator.
class TCountingAuthority : public IAuthority {
public:
    explicit TCountingAuthority(const IAuthority &inner) : m_inner(inner) {}
    TSefazAnswer QueryStatus(const TSefazRequest &request) const override
    {
        ++m_count;
        return m_inner.QueryStatus(request);
    }
    int Count() const { return m_count; }

private:
    const IAuthority &m_inner;
    mutable std::atomic<int> m_count{0};
};

struct TAgeCase {
    const char *name;
    TDemoConfirm invoice;
    int secondsBeforeTheWrites; // between the status query and the update
    int requests;
};

void PrintTo(const TAgeCase &row, std::ostream *out)
{
    *out << row.name;
}

class OneQueryPerConfirm : public ::testing::TestWithParam<TAgeCase> {
protected:
    void SetUp() override
    {
        KV_SKIP_WITHOUT_ENGINE();
        RunSqlScript(erp.Db(), DemoPath());
    }

    TErpFixture erp;
};

// The Confirm as the screen makes it, on the real module and simulator:
// the status query, then the update it offers and the batch conclusion.
TEST_P(OneQueryPerConfirm, TheWritesDecideOnTheAnswerOfTheStatusQuery)
{
    const TAgeCase &row = GetParam();
    std::atomic<std::int64_t> nowMs{1000};
    const TSefazSim simulator(erp.ConnectionName());
    const TCountingAuthority counting(simulator);
    const TRecentAnswers recent(counting, TRecentAnswerSettings{300, 100}, [&] { return nowMs.load(); });
    TStatusModule module(erp.ConnectionName(), recent);
    TCallContext context;
    context.operador = DemoOperador;
    const TInvoiceArgs a = ReadInvoice(erp.Db(), QLatin1String(row.invoice.lancto));

    const QJsonArray situacao = module.Invoke("GetSituacao", SituacaoArgs(a), context).value.toArray();
    ASSERT_EQ(situacao.at(0).toString(), row.invoice.letter ? "S" : "N");
    nowMs += std::int64_t(row.secondsBeforeTheWrites) * 1000;
    if (row.invoice.letter) {
        EXPECT_EQ(module.Invoke("GetAtual_Situ", AtualSituArgs(a, row.invoice.letter), context).value,
                  QJsonArray({"S"}));
    }
    EXPECT_EQ(module.Invoke("AtualizaLoteNFe", LoteArgs(a), context).value, QJsonArray({"S", "Lote_Concluido"}));
    EXPECT_EQ(counting.Count(), row.requests);
    EXPECT_EQ(erp.Value("SELECT IDSTATUSNFE FROM NOTAFISCAL WHERE NRLANCTONF = '" + a.lancto + "'"),
              row.invoice.letter ? "A" : "R");
}

const TAgeCase AgeCases[] = {
    {"UpdateAndBatchMomentsLater", Transmitida, 0, 1},
    {"UpdateAndBatchAtTheSettingsAge", Transmitida, 300, 1},
    // The update asks again; the batch conclusion takes the update's answer.
    {"UpdateAndBatchPastTheSettingsAge", Transmitida, 301, 2},
    {"BatchOfA217MomentsLater", NaoConsta, 0, 1},
    {"BatchOfA217PastTheSettingsAge", NaoConsta, 301, 2},
};

INSTANTIATE_TEST_SUITE_P(Idades, OneQueryPerConfirm, ::testing::ValuesIn(AgeCases),
                         [](const auto &info) { return std::string(info.param.name); });

struct TWebServiceCase {
    const char *name;
    TDemoConfirm invoice;
    QStringList options; // kvappserver's, besides the web service's
    int requests;        // that reach the stand-in
};

void PrintTo(const TWebServiceCase &row, std::ostream *out)
{
    *out << row.name;
}

// kvappserver on the demo's SQLite file asking the stand-in.
class OneQueryOnTheWebService : public ::testing::TestWithParam<TWebServiceCase> {
protected:
    void SetUp() override
    {
        if (TestEngine() != TTestEngine::Sqlite)
            GTEST_SKIP() << "kvappserver runs here on the demo's SQLite file";
        ASSERT_TRUE(standIn.error.isEmpty()) << standIn.error.toStdString();
        ASSERT_TRUE(TestPki().error.isEmpty()) << TestPki().error.toStdString();
        erp = std::make_unique<TTestDatabase>();
        QSqlDatabase db = erp->Connect(QStringLiteral("one-query-erp"));
        RunSqlScript(db, SchemaPath());
        RunSqlScript(db, DemoPath());
    }

    void TearDown() override
    {
        server.terminate();
        server.waitForFinished(10000);
        QSqlDatabase::database(QStringLiteral("one-query-erp"), false).close();
        QSqlDatabase::removeDatabase(QStringLiteral("one-query-erp"));
    }

    // Starts it with `more` options; its port, 0 when it did not listen.
    quint16 Start(const QStringList &more)
    {
        const TAuthorityPki &pki = TestPki();
        const TSefazWsConfig ws = StandInConfig(standIn.Url(), dir);
        server.start(QStringLiteral(KV_APPSERVER_EXE),
                     QStringList{"--db", erp->Owner().database, "--port", "0", "--authority", "webservice",
                                 "--ws-certificates", pki.certDir, "--ws-passwords", pki.passwordFile, "--ws-ca",
                                 pki.caFile, "--ws-endpoints", ws.endpointTable}
                         + more);
        QByteArray out;
        while (!out.contains('\n') && server.waitForReadyRead(15000))
            out += server.readAllStandardOutput();
        const QRegularExpressionMatch port = QRegularExpression(R"(escutando em [^:]+:(\d+))").match(out);
        return port.hasMatch() ? quint16(port.captured(1).toUInt()) : 0;
    }

    TStandIn standIn{FixturePath("demo-respostas.txt")};
    QTemporaryDir dir;
    std::unique_ptr<TTestDatabase> erp;
    QProcess server;
};

// With the default age the writes of one Confirm take its answer; with 0
// every write asks again.
TEST_P(OneQueryOnTheWebService, AConfirmAsksTheAuthorityOnce)
{
    const TWebServiceCase &row = GetParam();
    const quint16 port = Start(row.options);
    ASSERT_NE(port, 0) << server.readAllStandardError().toStdString();
    const TInvoiceArgs a = ReadInvoice(QSqlDatabase::database(QStringLiteral("one-query-erp")),
                                       QLatin1String(row.invoice.lancto));

    TNetConnection net;
    net.Host = QStringLiteral("127.0.0.1");
    net.Port = port;
    net.ServerName = QString::fromLatin1(StatusModule::Name);
    net.ThrowException = true;
    TNetSecurity security;
    security.operador = DemoOperador;
    security.senha = QStringLiteral("demo-ralbuquerque");
    net.Security = security;
    TStatusService service(net);

    const TRemoteResult situacao = service.GetSituacao(a.ambiente, a.certificado, a.chave, a.sgEstado, a.empresa,
                                                       a.ibge, a.tipoEmissao, a.inscEsta);
    ASSERT_EQ(situacao.value.toArray().at(0).toString(), row.invoice.letter ? "S" : "N");
    if (row.invoice.letter) {
        QString letter = QLatin1String(row.invoice.letter);
        EXPECT_EQ(service
                      .GetAtual_Situ(DemoOperador, a.filial, a.lancto, "T", letter, a.ambiente, a.certificado,
                                     a.chave, a.sgEstado, a.ibge, a.tipoEmissao, a.empresa, a.inscEsta)
                      .value,
                  QJsonArray({"S"}));
    }
    EXPECT_EQ(service
                  .AtualizaLoteNFe(DemoOperador, a.filial, a.lancto, a.ambiente, a.certificado, a.sgEstado, a.ibge,
                                   a.empresa, a.inscEsta)
                  .value,
              QJsonArray({"S", "Lote_Concluido"}));
    EXPECT_EQ(standIn.Connections(), row.requests);
}

const TWebServiceCase WebServiceCases[] = {
    {"UpdateAndBatch", Transmitida, {}, 1},
    {"UpdateAndBatchWithAnswersNeverReused", Transmitida, {"--answer-max-age", "0"}, 3},
    {"BatchOfA217", NaoConsta, {}, 1},
};

INSTANTIATE_TEST_SUITE_P(WebService, OneQueryOnTheWebService, ::testing::ValuesIn(WebServiceCases),
                         [](const auto &info) { return std::string(info.param.name); });

// An authority that answers from a table and counts the queries it got.
class TTableAuthority : public IAuthority {
public:
    TSefazAnswer QueryStatus(const TSefazRequest &request) const override
    {
        const std::lock_guard lock(m_mutex);
        ++m_asked[request.chave];
        return m_answers.value(request.chave);
    }
    QHash<QString, TSefazAnswer> m_answers;
    int Asked(const QString &chave) const
    {
        const std::lock_guard lock(m_mutex);
        return m_asked.value(chave);
    }

private:
    mutable std::mutex m_mutex;
    mutable QHash<QString, int> m_asked;
};

TSefazRequest ForWrite(const char *chave, const char *ambiente = "2")
{
    TSefazRequest request;
    request.chave = QLatin1String(chave);
    request.ambiente = QLatin1String(ambiente);
    request.recentWillDo = true;
    return request;
}

// What is kept, for how many keys, and what never is.
TEST(RecentAnswers, KeepsTheAuthoritysOwnAnswersWithinItsBound)
{
    TTableAuthority table;
    TSefazAnswer held;
    held.held = true;
    held.cStat = QStringLiteral("100");
    TSefazAnswer notSent;
    notSent.refusal = TSefazRefusal::NotSent;
    notSent.message = QStringLiteral("Certificado ausente");
    TSefazAnswer failed;
    failed.refusal = TSefazRefusal::Failed;
    table.m_answers = {{"A", held}, {"B", held}, {"C", held}, {"N", notSent}, {"F", failed}};
    const TRecentAnswers recent(table, TRecentAnswerSettings{300, 2}, [] { return std::int64_t(0); });

    for (const char *key : {"A", "B", "N", "F"}) {
        TSefazRequest query = ForWrite(key);
        query.recentWillDo = false; // the status query always asks
        recent.QueryStatus(query);
        recent.QueryStatus(ForWrite(key));
    }
    EXPECT_EQ(table.Asked("A"), 1);
    EXPECT_EQ(table.Asked("B"), 1);
    EXPECT_EQ(table.Asked("N"), 2) << "a refusal before sending is no answer of the authority";
    EXPECT_EQ(table.Asked("F"), 2) << "nor is a failure to reach it";
    EXPECT_EQ(recent.QueryStatus(ForWrite("A", "1")).cStat, "100");
    EXPECT_EQ(table.Asked("A"), 2) << "another environment is another answer";

    // Two answers at most: a third key pushes the oldest out.
    recent.QueryStatus(ForWrite("C"));
    EXPECT_EQ(recent.Size(), 2);
    recent.QueryStatus(ForWrite("B"));
    EXPECT_EQ(table.Asked("B"), 2);
}

} // namespace

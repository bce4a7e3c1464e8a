// The server on the web-service path: the real status module asking the
// real client through the consumption guard, against kvsefazstandin; the
// guard's count, operators' shares, stored answers and 656 block on the
// database of each engine, also behind a scripted authority; kvappserver
// refusing a wrong configuration at start; a slow authority holding up only
// its own caller; the demo's replies agreeing with the simulator.

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "auth.h"
#include "authority_support.h"
#include "consumptionguard.h"
#include "dbsetup.h"
#include "dbthreadconnections.h"
#include "fixture.h"
#include "hostexceptions.h"
#include "net_support.h"
#include "serverprocess.h"
#include "sefazwebservice.h"
#include "sqlscript.h"
#include "sefazsim.h"
#include "statusmodule.h"
#include "storedtime.h"

namespace {

const QString K2 = QStringLiteral("35260345987321000160550010000010021151789299");  // authorised
const QString K7 = QStringLiteral("35260345987321000160550010000010071951603323");  // two letters, cancelled
const QString K3 = QStringLiteral("35260345987321000160550010000010031395144456");  // denied 302
const QString K217 = QStringLiteral("35260345987321000160550010000010061322216670"); // not held
const QString K656 = QStringLiteral("35260345987321000160550010000010111111270232"); // consumo indevido
// Used by the worker test alone: ServerProcess stores its invoice, while WebServicePath does not.
const QString KSlow = QStringLiteral("35260345987321000160550010000010161000000160"); // authorised after 3 s
// The issuer's number as it stands inside the keys, 14 characters from index 6. A 656 on one key
// blocks the others that share it.
const QString Issuer = QStringLiteral("45987321000160");

// The operator that Situacao and Ask use unless told otherwise. Tests that need more than five
// queries on a key in one hour alternate with Outro, as one operator's share by default is five of
// the ten.
const QString Operador = QStringLiteral("RALBUQUERQUE");
const QString Outro = QStringLiteral("EKOWALSKI");

// GetSituacao's arguments for an SP key (homologation unless told) and the
// test's certificate, as the screen sends them.
QJsonArray SituacaoArgs(const QString &chave, const QString &serial = TestSerial::Valid,
                        const QString &ambiente = QStringLiteral("2"))
{
    // The order is the call's contract: environment, certificate serial, key, state, company, IBGE
    // code, emission type, state registration. Company 01 and registration 114528731027 must match
    // the rows that ErpInvoices inserts.
    return {ambiente, serial, chave, "SP", "01", "35", "1", "114528731027"};
}

// The first moment of the test's clock.
const QDateTime Start(QDate(2026, 3, 17), QTime(12, 0, 30), Qt::UTC);

// A moment as the operator reads it, in this machine's zone: to the minute
// where a refusal says when to ask again, to the second for an answer's time.
QString Minute(const QDateTime &utc)
{
    // The format cuts the seconds without rounding, so a test expecting the minute after 13:00:30
    // has to pass At(13, 1) itself.
    return utc.toLocalTime().toString(QStringLiteral("dd/MM/yyyy HH:mm"));
}

QString Second(const QDateTime &utc)
{
    return utc.toLocalTime().toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
}

// Builds a UTC moment in March 2026, on the day of Start unless another is given; day 18 serves
// the waits that end 24 hours later.
QDateTime At(int hour, int minute, int second = 0, int day = 17)
{
    return QDateTime(QDate(2026, 3, day), QTime(hour, minute, second), Qt::UTC);
}

// The ERP's invoices of these keys, under the registration SituacaoArgs
// names (its certificate the test's): the server asks the authority only
// about invoices the ERP holds.
QStringList ErpInvoices(const QStringList &keys)
{
    // Rows come after the ones they refer to: company and state first, then the registration, the
    // series and the branch, and the invoices last. Keep that order so the list also runs where
    // foreign keys are enforced.
    QStringList sql{
        "INSERT INTO EMPRESA (CDEMPRESA, NMRAZSOCEMPR) VALUES ('01', 'Empresa 01')",
        "INSERT INTO ESTADO (CDPAIS, SGESTADO, NMESTADO, CDESTADOIBGE) VALUES ('105', 'SP', 'São Paulo', '35')",
        "INSERT INTO INSCRESTAD (CDEMPRESA, CDINSCESTA, NRSERIECERTIFIC, IDTPAMBIENTENFE, SGESTADO, CDPAIS)"
        " VALUES ('01', '114528731027', '" + TestSerial::Valid + "', '2', 'SP', '105')",
        "INSERT INTO SERIENF (CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE) VALUES ('01', '114528731027', 'IM1', '1')",
        "INSERT INTO FILIAL (CDFILIAL, NMFILIAL, CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE)"
        " VALUES ('0001', 'Matriz', '01', '114528731027', 'IM1', '1')",
    };
    // The invoice number and emission type are cut from the key, so they agree with it: K2 gives
    // 000001002 from index 25 and 1 from index 34. Each invoice starts with IDSTATUSNFE 'T', which
    // SituacaoTest later expects to find unchanged.
    for (qsizetype i = 0; i < keys.size(); ++i)
        sql.append(QStringLiteral("INSERT INTO NOTAFISCAL (CDFILIAL, NRLANCTONF, NRNOTAFISCALELE, NRACESSONFE,"
                                  " IDTIPOEMISNFE, IDSTATUSNFE, IDSTATUS, CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE,"
                                  " DTEMISSAO) VALUES ('0001', 'W%1', '%2', '%3', '%4', 'T', 'P', '01',"
                                  " '114528731027', 'IM1', '1', '2026-03-16')")
                       .arg(i + 1)
                       .arg(keys.at(i).mid(25, 9), keys.at(i), keys.at(i).mid(34, 1)));
    return sql;
}

QString Json(const QJsonValue &value)
{
    // A QJsonDocument holds an array or an object and nothing else, so the value is wrapped in an
    // array to let any kind through. The compact text makes whole replies comparable and readable
    // when they differ.
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
}

// A GetSituacao reply expected for one key. The row counts and the protocol belong to replies
// starting with "S"; refused rows stop after the text and leave them at zero and empty.
struct TSituacaoCase {
    const char *name;
    QString chave;
    QString first;   // "S" or "N"
    // Compared whole, unlike the partial messages of the client's own tests, so a refusal's full
    // wording is fixed here.
    QString second;  // the current status, or the refusal's text
    // Rows expected in the reply's elements 2, 3 and 4, in this order.
    int autorizacoes = 0, cartas = 0, cancelamentos = 0;
    QString protocolo = {};
};

void PrintTo(const TSituacaoCase &row, std::ostream *out)
{
    *out << row.name;
}

// Shared by the messages that name the authority in mid-sentence. Http500 starts its sentence with
// the name, in a capital, and so spells it out. Defined above the table because the table's
// strings are built from it at start-up.
const QString Where = QStringLiteral("autorizador SP (estado SP, homologação)");

// K7 has a row in all three packets, with two letters, so a mix-up of the packets' order would
// show in its counts. The last two rows depend on limits in the test configuration: 1048576 bytes
// and 4 seconds in total.
const TSituacaoCase SituacaoCases[] = {
    {"Autorizada", K2, "S", "100", 1, 0, 0, "135260001000111"},
    {"DuasCartasECancelada", K7, "S", "101", 1, 2, 1, "135260001000259"},
    {"Denegada302", K3, "S", "302", 1, 0, 0, "135260001000148"},
    {"NaoConsta217", K217, "N", "217 - Rejeição: NF-e não consta na base de dados da SEFAZ"},
    {"ConsumoIndevido656", K656, "N",
     "656 - Rejeição: Consumo Indevido (Deve ser aguardado 1 hora para efetuar nova solicitação)"},
    {"SoapFault", "35260345987321000160550010000010121846053920", "N",
     "Falha SOAP do " + Where + " (HTTP 500): Servidor indisponível para processar a requisição (soap:Receiver)"},
    {"Http500", "35260345987321000160550010000010131663848956", "N",
     "Autorizador SP (estado SP, homologação) respondeu HTTP 500 Internal Server Error"},
    {"XmlInvalido", "35260345987321000160550010000010141583970639", "N",
     "Resposta ilegível do " + Where + ": XML malformado: Opening and ending tag mismatch. (linha 9, coluna 21)"},
    {"AlemDoLimite", "35260345987321000160550010000010151863270650", "N",
     "Resposta do " + Where + " excede o limite de 1048576 bytes"},
    {"NuncaTermina", "35260345987321000160550020000010041679620655", "N",
     "Tempo esgotado aguardando a resposta do " + Where + ": sem resposta completa em 4 s (tempo total)"},
};

// The module with the web service behind the guard, on a database of the
// test engine, its clock the test's.
class WebServicePath : public ::testing::Test {
protected:
    void SetUp() override
    {
        KV_SKIP_WITHOUT_ENGINE();
        standIn = std::make_unique<TStandIn>();
        ASSERT_TRUE(standIn->error.isEmpty()) << standIn->error.toStdString();
        service = std::make_unique<TSefazWebService>(StandInConfig(standIn->Url(), dir));
        ASSERT_TRUE(service->StartError().isEmpty()) << service->StartError().toStdString();
        module = Module(erp.ConnectionName());
        // The named keys are also in SituacaoCases, so the loop adds just those not yet listed;
        // otherwise the ERP would hold two invoices with the same key.
        QStringList keys{K2, K7, K3, K217, K656};
        for (const TSituacaoCase &row : SituacaoCases)
            if (!keys.contains(row.chave))
                keys.append(row.chave);
        erp.Exec(ErpInvoices(keys));
    }

    // Builds a module with a guard of its own on the given connection. Called a second time with
    // another connection it plays a second server, which shares with the first nothing but the
    // database, the authority client and the clock.
    std::unique_ptr<TStatusModule> Module(const QString &connection)
    {
        // The guards are held by pointer, so a growing vector does not move a guard that a module
        // refers to. Default settings apply: ten queries an hour for a key, five of them for one
        // operator.
        guards.push_back(std::make_unique<TConsumptionGuard>(
            *service, connection, TConsumptionGuardSettings{},
            [this] { return QDateTime::fromMSecsSinceEpoch(now, Qt::UTC); }));
        return std::make_unique<TStatusModule>(connection, *guards.back());
    }

    // Calls the module as the server would, the operator coming from the call's context and not
    // from the arguments. A result that is not an array turns into an empty one, which the size
    // check in SituacaoTest then reports.
    QJsonArray Situacao(const QJsonArray &args, const QString &operador = Operador, TStatusModule *on = nullptr)
    {
        TCallContext context;
        context.operador = operador;
        return (on ? on : module.get())->Invoke("GetSituacao", args, context).value.toArray();
    }

    QJsonArray Situacao(const QString &chave, TStatusModule *on = nullptr)
    {
        return Situacao(SituacaoArgs(chave), Operador, on);
    }

    int Count(const QString &sql) { return erp.Value(sql).toInt(); }

    // Moves the clock the guards read, so hours pass without waiting. The widening comes before
    // the multiplication, which keeps the milliseconds in 64 bits.
    void Advance(int minutes) { now += qint64(minutes) * 60 * 1000; }

    // Members are destroyed from the last to the first: the module before the guards, the guards
    // before the service and the clock they read, and the database last. Keep this order when
    // adding one.
    TErpFixture erp;
    std::unique_ptr<TStandIn> standIn; // started once the engine is known to be there
    QTemporaryDir dir;
    std::atomic<qint64> now{Start.toMSecsSinceEpoch()};
    std::unique_ptr<TSefazWebService> service;
    std::vector<std::unique_ptr<TConsumptionGuard>> guards;
    std::unique_ptr<TStatusModule> module;
};

// The stored answer of a key, its parts joined in order; empty for none.
QString StoredText(const TErpFixture &erp, const QString &chave)
{
    // Sorting by NRPARTE puts the parts in sequence even as text, since they are numbered with
    // three digits: 001, 002 and so on.
    QSqlQuery parts(erp.Db());
    parts.prepare("SELECT DSRESPOSTA FROM CONSNFE_RESPOSTA WHERE NRACESSONFE = :P_NRACESSONFE ORDER BY NRPARTE");
    parts.bindValue(":P_NRACESSONFE", chave);
    EXPECT_TRUE(parts.exec()) << parts.lastError().text().toStdString();
    QString text;
    while (parts.next())
        text += parts.value(0).toString();
    return text;
}

class SituacaoTest : public WebServicePath, public ::testing::WithParamInterface<TSituacaoCase> {};

// Each reply of the authority as the screen receives it; what is not an
// answer on the NF-e leaves nothing behind to be served later.
TEST_P(SituacaoTest, GivesTheAuthoritysAnswerAndStoresOnlyAHeldOne)
{
    const TSituacaoCase &row = GetParam();
    const QJsonArray reply = Situacao(row.chave);
    // Stops here if the call gave no usable reply, before its first two elements are read.
    ASSERT_GE(reply.size(), 2) << Json(reply).toStdString();
    EXPECT_EQ(reply.at(0).toString(), row.first);
    EXPECT_EQ(reply.at(1).toString(), row.second);
    const QString stored = "SELECT COUNT(*) FROM CONSNFE_RESPOSTA WHERE NRACESSONFE = '" + row.chave + "'";
    if (row.first == QLatin1String("S")) {
        // A held reply has "S", the status and the three packets; a refusal has just "N" and its
        // text.
        ASSERT_EQ(reply.size(), 5);
        const TDataPacket autorizacao = TDataPacket::FromJson(reply.at(2));
        EXPECT_EQ(autorizacao.rows.size(), row.autorizacoes);
        EXPECT_EQ(TDataPacket::FromJson(reply.at(3)).rows.size(), row.cartas);
        EXPECT_EQ(TDataPacket::FromJson(reply.at(4)).rows.size(), row.cancelamentos);
        // The column is found by its name, so this does not rest on the field order. value(0) on
        // an empty list gives an empty row, so a missing authorization fails the check instead of
        // reading out of range.
        EXPECT_EQ(autorizacao.rows.value(0).value(autorizacao.IndexOf("CDPROTOCOLO")), row.protocolo);
        // Stored as given: read back, the parts make the reply's packets.
        const QJsonObject kept = QJsonDocument::fromJson(StoredText(erp, row.chave).toUtf8()).object();
        // The stored document is parsed and compared packet by packet, which shows that a later
        // answer from the store can equal the one given now.
        EXPECT_EQ(Json(kept.value("autorizacao")), Json(reply.at(2)));
        EXPECT_EQ(Json(kept.value("cartasCorrecao")), Json(reply.at(3)));
        EXPECT_EQ(Json(kept.value("cancelamento")), Json(reply.at(4)));
        EXPECT_EQ(erp.Value("SELECT CDSTATUS FROM CONSNFE_RESPOSTA WHERE NRACESSONFE = '" + row.chave + "'"),
                  row.second);
        // The time is kept in UTC without a zone mark, and is the test clock's 12:00:30 rather
        // than the moment in the authority's reply.
        EXPECT_EQ(erp.Value("SELECT DTHRRESPOSTA FROM CONSNFE_RESPOSTA WHERE NRACESSONFE = '" + row.chave + "'"),
                  "2026-03-17T12:00:30");
    } else {
        EXPECT_EQ(reply.size(), 2);
        // Storing a refusal would let a passing failure, such as a timeout, be served later as if
        // it were the state of the NF-e.
        EXPECT_EQ(Count(stored), 0);
    }
    // The 656 is the one reply that leaves a block. The other errors, SOAP fault and timeout
    // included, must not stop the issuer's next query.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM CONSNFE_BLOQUEIO"), row.chave == K656 ? 1 : 0);
    // GetSituacao must report without acting: no audit row appears, and the next check finds each
    // invoice still 'T' with no operator recorded on it.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM AUDITSITUNFE"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM NOTAFISCAL WHERE IDSTATUSNFE <> 'T' OR CDOPERULTATU IS NOT NULL"), 0);
}

INSTANTIATE_TEST_SUITE_P(Respostas, SituacaoTest, ::testing::ValuesIn(SituacaoCases),
                         [](const auto &info) { return std::string(info.param.name); });

using ConsumptionGuardTest = WebServicePath;

// Asked by two operators in turn, as the share of one would stop one alone.
TEST_F(ConsumptionGuardTest, TheEleventhQueryOfAnHourIsAnsweredFromTheStoredAnswer)
{
    // Query 1 goes out at 12:00:30 as Operador and each next one a minute later. Even queries are
    // Outro's, so after the tenth both have used five. The eleventh, at 12:10:30, must come from
    // the store and still equal the first reply.
    const QJsonArray first = Situacao(K2);
    for (int i = 2; i <= 11; ++i) {
        Advance(1);
        EXPECT_EQ(Json(Situacao(SituacaoArgs(K2), i % 2 ? Operador : Outro)), Json(first)) << "query " << i;
    }
    EXPECT_EQ(standIn->Connections(), 10);

    // An hour after the first, the key is asked again.
    Advance(50);
    // The clock is now 13:00:30, exactly an hour after the first query, which therefore no longer
    // counts. Nine remain in the window, four of them Operador's, so this one is sent.
    EXPECT_EQ(Json(Situacao(K2)), Json(first));
    EXPECT_EQ(standIn->Connections(), 11);
}

TEST_F(ConsumptionGuardTest, WithoutAStoredAnswerTheQueryIsRefusedUntilTheHourIsOver)
{
    // Ten queries two minutes apart, from 12:00:30 to 12:18:30, each answered with a 217, which is
    // a refusal and so leaves nothing stored.
    for (int i = 1; i <= 10; ++i) {
        EXPECT_EQ(Situacao(SituacaoArgs(K217), i % 2 ? Operador : Outro).at(0).toString(), QStringLiteral("N"));
        Advance(2);
    }
    // Asked at 12:20:30 by Operador, who has also used up the personal share of five. The text
    // must give the key's limit, as here no other operator could ask either.
    const QJsonArray refused = Situacao(K217);
    EXPECT_EQ(standIn->Connections(), 10);
    // The first went at 12:00:30: free at 13:00:30, shown as the minute after.
    EXPECT_EQ(Json(refused), Json(QJsonArray{"N", "A NF-e " + K217 + " já foi consultada 10 vezes na SEFAZ na última "
                                                   "hora e não há resposta guardada: consulte novamente a partir de "
                                                   + Minute(At(13, 1)) + "."}));
}

// A 656 blocks every key of the issuer, on every server of the database,
// for the time its text names.
TEST_F(ConsumptionGuardTest, A656BlocksTheIssuersKeysForTheTimeItNames)
{
    // Leaves a stored answer for K2 before the block begins, so the two ways of answering during a
    // block can be compared below.
    const QJsonArray authorised = Situacao(K2);
    EXPECT_EQ(Situacao(K656).at(0).toString(), QStringLiteral("N"));
    EXPECT_EQ(standIn->Connections(), 2);

    Advance(10);
    // The second module has its own connection and guard, so it can know of the 656 through the
    // database alone.
    const QString other = erp.OpenAnotherConnection();
    const std::unique_ptr<TStatusModule> otherServer = Module(other);
    // K2 is blocked too, but has a stored answer and gets it unchanged in the reply; K3, asked
    // next, has none and is refused with the time the block ends.
    EXPECT_EQ(Json(Situacao(K2, otherServer.get())), Json(authorised));
    EXPECT_EQ(Json(Situacao(K3, otherServer.get())),
              Json(QJsonArray{"N", "A SEFAZ suspendeu as consultas do emitente " + Issuer
                                       + " por consumo indevido (656) e não há resposta guardada da NF-e " + K3
                                       + ": consulte novamente a partir de " + Minute(At(13, 1)) + "."}));
    EXPECT_EQ(standIn->Connections(), 2);

    // From 12:10:30 to 13:01:30, a minute past the end of the one-hour block that began at
    // 12:00:30. K3 then reaches the authority and gets its real status.
    Advance(51);
    EXPECT_EQ(Situacao(K3).at(1).toString(), QStringLiteral("302"));
    EXPECT_EQ(standIn->Connections(), 3);
}

// Queries the web service refused before connecting: what the registration
// the ERP holds says that goes wrong (the server asks with it, never with the
// caller's), and the text the refusal starts with.
struct TNotSentCase {
    const char *name;
    // Goes as it stands after SET in the UPDATE, so it must be a valid SQL assignment.
    QString registration; // the INSCRESTAD columns set for the attempts
    QString refusal;
};

void PrintTo(const TNotSentCase &row, std::ostream *out)
{
    *out << row.name;
}

// Each row breaks one column: the certificate serial in the first three, the environment in the
// last, for which the test's table has no address. The texts stop before parts that vary, such as
// the expiry date.
const TNotSentCase NotSentCases[] = {
    {"CertificadoAusente", "NRSERIECERTIFIC = 'BA5E'", "Certificado digital de série BA5E não encontrado"},
    {"CertificadoVencido", "NRSERIECERTIFIC = '" + TestSerial::Expired + "'",
     "Certificado digital de série BAD01 vencido em "},
    {"CertificadoAindaNaoValido", "NRSERIECERTIFIC = '" + TestSerial::NotYet + "'",
     "Certificado digital de série F0017 ainda não é válido"},
    {"SemEnderecoDoAutorizador", "IDTPAMBIENTENFE = '1'", "Autorizador SP (estado SP) sem endereço"},
};

class ConsumptionGuardNotSentTest : public WebServicePath, public ::testing::WithParamInterface<TNotSentCase> {};

// Only what reached the authority counts: refusals before any connection
// leave the key askable, and once the cause is mended it is asked for real.
TEST_P(ConsumptionGuardNotSentTest, IsNotCountedNorAnsweredFromTheStore)
{
    const TNotSentCase &row = GetParam();
    // A good query first: it leaves one stored answer and one counted query, against which the
    // attempts below are measured.
    ASSERT_EQ(Situacao(K2).at(1).toString(), QStringLiteral("100"));
    // The arguments of the later calls stay the same and valid; just the ERP's registration
    // changes. The refusals therefore also show that the server asks with what the ERP holds.
    erp.Exec("UPDATE INSCRESTAD SET " + row.registration + " WHERE CDEMPRESA = '01' AND CDINSCESTA = '114528731027'");
    // Eleven attempts within the hour exceed both the operator's five and the key's ten. If they
    // were counted, a later one would get the stored "S" answer and fail the first check.
    for (int i = 1; i <= 11; ++i) {
        Advance(1);
        const QJsonArray refused = Situacao(K2);
        ASSERT_EQ(refused.at(0).toString(), QStringLiteral("N")) << "attempt " << i << ": " << Json(refused).toStdString();
        EXPECT_TRUE(refused.at(1).toString().startsWith(row.refusal)) << refused.at(1).toString().toStdString();
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM CONSNFE_ENVIO"), 1);
    EXPECT_EQ(standIn->Connections(), 1);

    // Sets both columns back, whichever of them the case had changed.
    erp.Exec("UPDATE INSCRESTAD SET NRSERIECERTIFIC = '" + TestSerial::Valid
             + "', IDTPAMBIENTENFE = '2' WHERE CDEMPRESA = '01' AND CDINSCESTA = '114528731027'");
    Advance(1);
    // Twelve minutes after the first query the key is still askable; the second connection and the
    // second CONSNFE_ENVIO row prove that this answer did not come from the store.
    EXPECT_EQ(Situacao(K2).at(1).toString(), QStringLiteral("100"));
    EXPECT_EQ(standIn->Connections(), 2);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM CONSNFE_ENVIO"), 2);
}

INSTANTIATE_TEST_SUITE_P(Recusas, ConsumptionGuardNotSentTest, ::testing::ValuesIn(NotSentCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The authority behind the guard as a test scripts it: one answer for
// every query, each query counted; `hold`, when set, runs inside each.
class TScriptedAuthority : public IAuthority {
public:
    TSefazAnswer QueryStatus(const TSefazRequest &) const override
    {
        // Counted before hold runs, so a query that is still waiting inside it is already
        // included.
        ++calls;
        if (hold)
            hold();
        // Taken after hold has returned, so a query waiting there does not keep Answer or another
        // query from the mutex.
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_answer;
    }

    void Answer(const TSefazAnswer &answer)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_answer = answer;
    }

    // Atomic because two callers may be inside QueryStatus at once, and mutable because that
    // method is const.
    mutable std::atomic<int> calls{0};
    // Not covered by the mutex: set it while no query is running, before the threads start.
    std::function<void()> hold;

private:
    mutable std::mutex m_mutex;
    TSefazAnswer m_answer;
};

// A held answer on K2: authorised, with a correction letter per text.
TSefazAnswer Held(const QStringList &letters = {})
{
    // The moments keep the authority's ISO form, since nothing between this and the guard's output
    // turns them into the operator's form. All three packets get their fields, even those with no
    // rows.
    TSefazAnswer answer;
    answer.held = true;
    answer.cStat = QStringLiteral("100");
    answer.autorizacao.fields = SefazPacket::AuthorizationFields();
    answer.autorizacao.rows = {{"2", "135260001000111", "2026-03-16T10:15:22", "100", "Autorizado o uso da NF-e", K2}};
    answer.cartasCorrecao.fields = SefazPacket::CorrectionFields();
    // Letters are numbered from the rows already there: the first gets 1, the second 2.
    for (const QString &text : letters)
        answer.cartasCorrecao.rows.append({"2", QString::number(answer.cartasCorrecao.rows.size() + 1),
                                           "2026-03-16T11:00:00", "135260001000200", text, "Condição de uso", "135",
                                           "Evento registrado e vinculado a NF-e", K2});
    answer.cancelamento.fields = SefazPacket::CancellationFields();
    return answer;
}

TSefazAnswer NotHeld(const QString &cStat, const QString &message)
{
    TSefazAnswer answer;
    answer.cStat = cStat;
    answer.message = message;
    // Derived from the code, so a scripted 656 carries the same mark as the client's and any other
    // code leaves it false.
    answer.consumoIndevido = cStat == QLatin1String("656");
    return answer;
}

// Names a wait of 1 hour, which is where the 13:00:30 end of the blocks in these tests comes from.
const QString Asked656 = QStringLiteral("656 - Rejeição: Consumo Indevido (Deve ser aguardado 1 hora para efetuar nova "
                                        "solicitação)");

// The guard on a database of the test engine in front of a scripted
// authority, its clock the test's.
class ConsumptionGuardOnDatabase : public ::testing::Test {
public:
    void SetUp() override { KV_SKIP_WITHOUT_ENGINE(); }

    // Built on first use, so a test can change settings beforehand; they must be set before the
    // first Ask. There is no lock here, so the guard must also exist before several threads call
    // this.
    TConsumptionGuard &Guard()
    {
        if (!guard)
            guard = std::make_unique<TConsumptionGuard>(inner, erp.ConnectionName(), settings, [this] {
                return QDateTime::fromMSecsSinceEpoch(now, Qt::UTC);
            });
        return *guard;
    }

    // Names the operator, which the guard needs for its shares. Static, as it uses nothing of the
    // fixture.
    static TSefazRequest Request(const QString &operador = Operador, const QString &chave = K2)
    {
        TSefazRequest request;
        request.ambiente = QStringLiteral("2");
        request.certificado = TestSerial::Valid;
        request.chave = chave;
        request.sgEstado = QStringLiteral("SP");
        request.cdEstadoIbge = QStringLiteral("35");
        request.tipoEmissao = QStringLiteral("1");
        request.operador = operador;
        return request;
    }

    TSefazAnswer Ask(const QString &operador = Operador, const QString &chave = K2)
    {
        return Guard().QueryStatus(Request(operador, chave));
    }

    void Advance(int minutes) { now += qint64(minutes) * 60 * 1000; }
    int Count(const QString &sql) { return erp.Value(sql).toInt(); }

    // Public, unlike the members of WebServicePath, because the functions in SpentCases are no
    // part of the fixture and use it from outside. The guard is declared last so that it goes
    // before the authority, the clock and the database it was given.
    TErpFixture erp;
    TScriptedAuthority inner;
    TConsumptionGuardSettings settings;
    // Atomic because in the test with two callers the guard reads the clock from both threads.
    std::atomic<qint64> now{Start.toMSecsSinceEpoch()};
    std::unique_ptr<TConsumptionGuard> guard;
};

// The message is left out on purpose: an answer from the store differs from the original in that
// text alone, and the tests that care about it compare it themselves.
void ExpectSamePackets(const TSefazAnswer &got, const TSefazAnswer &want)
{
    EXPECT_TRUE(got.held);
    EXPECT_EQ(got.cStat, want.cStat);
    EXPECT_EQ(Json(got.autorizacao.ToJson()), Json(want.autorizacao.ToJson()));
    EXPECT_EQ(Json(got.cartasCorrecao.ToJson()), Json(want.cartasCorrecao.ToJson()));
    EXPECT_EQ(Json(got.cancelamento.ToJson()), Json(want.cancelamento.ToJson()));
}

const QString Emoji = QString::fromUtf8("\xF0\x9F\x93\x84"); // outside the BMP: two UTF-16 units

// An answer whose stored text has the first half of Emoji as the last
// character a part of 4000 may hold: letters of 900 characters up to it.
TSefazAnswer SurrogateAtTheBoundary()
{
    // Measures where Emoji would fall if the next letter held it alone, then pads that letter so
    // it starts at index 3999, the 4000th character. If it fell at 3500, 499 letters 'a' would go
    // before it. While more than 900 are missing, a full letter is added and the position measured
    // again, as each letter also brings its own fields and punctuation.
    QStringList letters;
    for (;;) {
        const qsizetype at = TConsumptionGuard::Serialize(Held(letters + QStringList{Emoji})).indexOf(Emoji);
        const qsizetype missing = 3999 - at;
        if (missing <= 900)
            return Held(letters + QStringList{QString(missing, QLatin1Char('a')) + Emoji});
        letters.append(QString(900, QLatin1Char('a')));
    }
}

struct TStoredCase {
    const char *name;
    // A function, so the answer is built when the test runs and not while the table is initialised
    // at start-up.
    std::function<TSefazAnswer()> answer;
    int parts;
    // Makes the test check first that the boundary really falls inside the pair.
    bool cutsAPair = false; // 4000 characters would end inside a pair
};

void PrintTo(const TStoredCase &row, std::ostream *out)
{
    *out << row.name;
}

// The second case puts a pair across the first boundary; its two parts show that the whole pair
// moves to the next one.
const TStoredCase StoredCases[] = {
    {"UmaParte", [] { return Held({"Endereço do destinatário: Rua São João, 100 " + Emoji}); }, 1},
    {"CorteNoMeioDeUmPar", SurrogateAtTheBoundary, 2, true},
    {"VariasPartes",
     [] {
         QStringList letters;
         // Each letter has 880 + 2 + 100 = 982 UTF-16 units, 11784 in all. With the other fields
         // that passes the 12000 units three parts can hold, so a fourth is needed. The 'ç' is one
         // unit but two bytes in UTF-8, and so tells a limit in characters from one in bytes.
         for (int i = 0; i < 12; ++i)
             letters.append(QString(880, QChar(u'ç')) + Emoji + QString(100, QLatin1Char('x')));
         return Held(letters);
     },
     4},
};

class ConsumptionGuardStoredTest : public ConsumptionGuardOnDatabase,
                                   public ::testing::WithParamInterface<TStoredCase> {};

// The stored answer, cut in parts, comes back whole: no part ends inside a
// character, and the key's answer from the store is the one stored.
TEST_P(ConsumptionGuardStoredTest, ComesBackWholeFromItsParts)
{
    const TSefazAnswer answer = GetParam().answer();
    const QString text = TConsumptionGuard::Serialize(answer);
    if (GetParam().cutsAPair) {
        // Guards the test itself: if the serialised layout changed, the case could pass without
        // cutting any pair.
        ASSERT_TRUE(text.at(3999).isHighSurrogate()) << "the case no longer cuts a pair";
    }
    // With one query an hour, the second Ask below has to be answered from the store. Set before
    // the first Ask, which builds the guard.
    settings.maxQueriesPerHour = 1;
    inner.Answer(answer);
    ExpectSamePackets(Ask(), answer);

    QSqlQuery parts(erp.Db());
    ASSERT_TRUE(parts.exec("SELECT NRPARTE, DSRESPOSTA FROM CONSNFE_RESPOSTA ORDER BY NRPARTE"));
    QString joined;
    int count = 0;
    while (parts.next()) {
        const QString part = parts.value(1).toString();
        // Parts are numbered from 001 without gaps, with leading zeros so that they also sort as
        // text.
        EXPECT_EQ(parts.value(0).toString(), QStringLiteral("%1").arg(++count, 3, 10, QLatin1Char('0')));
        EXPECT_LE(part.size(), 4000);
        // A part ending in a high surrogate, or starting with a low one, would hold half a
        // character, which a database that converts the text's encoding could not keep.
        EXPECT_FALSE(part.back().isHighSurrogate()) << "part " << count;
        EXPECT_FALSE(part.front().isLowSurrogate()) << "part " << count;
        joined += part;
    }
    EXPECT_EQ(count, GetParam().parts);
    EXPECT_EQ(joined, text);

    Advance(1);
    // Read a minute later, so the packets have been through cutting, storing and joining; the call
    // count still at 1 shows that the authority was not asked again.
    ExpectSamePackets(Ask(), answer);
    EXPECT_EQ(inner.calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Partes, ConsumptionGuardStoredTest, ::testing::ValuesIn(StoredCases),
                         [](const auto &info) { return std::string(info.param.name); });

// How a key with a stored answer (K2 at 12:00:30) gets spent; returns why
// the authority was not asked, as the answer's message tells it.
struct TSpentCase {
    const char *name;
    // Runs after the test's own first query, made by Operador on K2, and leaves things so that
    // Operador's next one cannot be answered afresh.
    std::function<QString(ConsumptionGuardOnDatabase &)> spend;
    // Includes the test's first query and, for SefazResponde656, its last one, which does go out.
    int calls; // queries the authority got
};

void PrintTo(const TSpentCase &row, std::ostream *out)
{
    *out << row.name;
}

class ConsumptionGuardSpentTest : public ConsumptionGuardOnDatabase,
                                  public ::testing::WithParamInterface<TSpentCase> {};

// The four reasons for falling back on the store. The first two are limits counted by the guard,
// the third is a block already in place, and in the last the authority is asked and itself answers
// 656.
const TSpentCase SpentCases[] = {
    {"DezConsultasNaHora",
     [](ConsumptionGuardOnDatabase &t) {
         // Together with the test's first query this makes five for each operator and ten for the
         // key, so the key's limit is the reason given.
         for (int i = 2; i <= 10; ++i)
             t.Ask(i % 2 ? Operador : Outro);
         return QStringLiteral("a NF-e já foi consultada 10 vezes na SEFAZ na última hora");
     },
     10},
    {"ParteDoOperador",
     [](ConsumptionGuardOnDatabase &t) {
         // Four more by the same operator make five. The key still has five left, so the reason
         // has to be the operator's share.
         for (int i = 2; i <= 5; ++i)
             t.Ask();
         return QStringLiteral("o operador RALBUQUERQUE já a consultou 5 vezes na SEFAZ na última hora, o máximo de "
                               "cada operador");
     },
     5},
    {"EmitenteBloqueado",
     [](ConsumptionGuardOnDatabase &t) {
         t.inner.Answer(NotHeld("656", Asked656));
         // Another operator on another key of the same issuer: neither K2's count nor Operador's
         // share changes, which leaves the issuer's block as the one reason.
         t.Ask(Outro, K3);
         return "a SEFAZ suspendeu as consultas do emitente " + Issuer + " por consumo indevido (656) até "
                + Minute(At(13, 1));
     },
     2},
    {"SefazResponde656",
     [](ConsumptionGuardOnDatabase &t) {
         // Just scripts the reply. The 656 arrives on the test's own next query, so the reason
         // quotes it as given now rather than naming a block's end.
         t.inner.Answer(NotHeld("656", Asked656));
         return "a SEFAZ respondeu agora: " + Asked656;
     },
     2},
};

// A spent key is answered with its stored answer and that answer's time,
// never a bare refusal.
TEST_P(ConsumptionGuardSpentTest, GivesTheStoredAnswerAndItsTime)
{
    const TSefazAnswer stored = Held({"Correção do endereço"});
    inner.Answer(stored);
    ExpectSamePackets(Ask(), stored);
    const QString why = GetParam().spend(*this);

    const TSefazAnswer answer = Ask();
    ExpectSamePackets(answer, stored);
    // The clock has not moved since the first query, so the stored answer's time is 12:00:30,
    // shown to the second.
    EXPECT_EQ(answer.message, "Resposta guardada da SEFAZ de " + Second(At(12, 0, 30)) + " (" + why + ").");
    EXPECT_EQ(inner.calls, GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(ChaveGasta, ConsumptionGuardSpentTest, ::testing::ValuesIn(SpentCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Who asks in turn (a letter per query, each an operator) and which of the
// queries reach the authority ('S') or not ('-').
struct TShareCase {
    // The strings operators and sent run in parallel, one character per query, and must have the
    // same length.
    const char *name;
    int maxQueries;
    int sharePercent;
    bool stored; // the authority holds the key: spent queries get its answer
    const char *operators;
    const char *sent;
};

void PrintTo(const TShareCase &row, std::ostream *out)
{
    *out << row.name;
}

// A share is a percentage of the key's hour: 50% of 10 gives 5, and 30% gives 3, so A, B and C use
// nine and D still gets the tenth. Half of a single query is raised to one, which A spends in
// AoMenosUma, leaving none for B. The longest row takes 13 minutes, so no query leaves the hour's
// window.
const TShareCase ShareCases[] = {
    {"MetadeParaCadaUm", 10, 50, true, "AAAAAABBBBBB", "SSSSS-SSSSS-"},
    {"SemRespostaGuardada", 10, 50, false, "AAAAAAB", "SSSSS-S"},
    {"TresOperadores", 10, 30, true, "AAAABBBBCCCCD", "SSS-SSS-SSS-S"},
    {"TudoParaUm", 10, 100, true, "AAAAAAAAAAA", "SSSSSSSSSS-"},
    {"AoMenosUma", 1, 50, true, "AAB", "S--"},
};

class ConsumptionGuardShareTest : public ConsumptionGuardOnDatabase,
                                  public ::testing::WithParamInterface<TShareCase> {};

// No operator spends the others' queries: past their share they get the
// stored answer or a refusal, and the others can still ask.
TEST_P(ConsumptionGuardShareTest, OneOperatorSpendsOnlyTheirShareOfAKeysHour)
{
    const TShareCase &row = GetParam();
    settings.maxQueriesPerHour = row.maxQueries;
    settings.operatorSharePercent = row.sharePercent;
    inner.Answer(row.stored ? Held() : NotHeld("217", SefazPacket::NaoConstaText()));
    QString sent;
    for (const char *who = row.operators; *who; ++who) {
        // Whether a query was sent is read from the authority's own counter, not from the answer,
        // since a stored answer and a fresh one are both held.
        const int before = inner.calls;
        const TSefazAnswer answer = Ask(QStringLiteral("OPER_%1").arg(QLatin1Char(*who)));
        const bool asked = inner.calls > before;
        sent += asked ? QLatin1Char('S') : QLatin1Char('-');
        if (!asked) {
            // Without a query, the answer is held if the authority had given one to store; after a
            // 217 there is none and the caller gets a refusal.
            EXPECT_EQ(answer.held, row.stored) << answer.message.toStdString();
        }
        Advance(1);
    }
    EXPECT_EQ(sent, QLatin1String(row.sent));
}

INSTANTIATE_TEST_SUITE_P(Operadores, ConsumptionGuardShareTest, ::testing::ValuesIn(ShareCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConsumptionGuardOnDatabase, AnOperatorPastTheirShareIsToldWhenAndThatOthersMayAsk)
{
    inner.Answer(NotHeld("217", SefazPacket::NaoConstaText()));
    // Five queries from 12:00:30 to 12:08:30 use up the share of this operator and leave the key
    // five more.
    for (int i = 1; i <= 5; ++i) {
        Ask();
        Advance(2);
    }
    const TSefazAnswer refused = Ask();
    // The kind tells the caller that the authority was not asked, as opposed to a refusal by it or
    // a failure on the way.
    EXPECT_EQ(refused.refusal, TSefazRefusal::NotSent);
    // The first went at 12:00:30: free at 13:00:30, shown as the minute after.
    EXPECT_EQ(refused.message, "O operador RALBUQUERQUE já consultou a NF-e " + K2
                                   + " 5 vezes na SEFAZ na última hora, o máximo de cada operador, e não há resposta "
                                     "guardada: consulte novamente a partir de "
                                   + Minute(At(13, 1)) + " (os demais operadores ainda podem consultá-la).");
    EXPECT_EQ(inner.calls, 5);
}

// The wait a 656 asks for, as stored, and the key of the issuer asked again
// only once it is over.
struct TBlockCase {
    const char *name;
    QString text;
    // The end of the block when the 656 arrives at 12:00:30.
    QDateTime until;
};

void PrintTo(const TBlockCase &row, std::ostream *out)
{
    *out << row.name;
}

// A text without a time gives the default of one hour. Waits beyond the longest one allowed are
// cut to 24 hours, so both oversized numbers end on the 18th at 12:00:30.
const TBlockCase BlockCases[] = {
    {"UmaHora", Asked656, At(13, 0, 30)},
    {"TrintaMinutos", "656 - Rejeição: Consumo Indevido (aguarde 30 minutos)", At(12, 30, 30)},
    {"SemTempo", "656 - Rejeição: Consumo Indevido", At(13, 0, 30)},
    {"HorasDemais", "656 - Rejeição: Consumo Indevido (Deve ser aguardado 35791394 horas)", At(12, 0, 30, 18)},
    {"NumeroQueNaoCabe", "656 - Rejeição: Consumo Indevido (99999999999999999999 horas)", At(12, 0, 30, 18)},
};

class ConsumptionGuardBlockTest : public ConsumptionGuardOnDatabase,
                                  public ::testing::WithParamInterface<TBlockCase> {};

TEST_P(ConsumptionGuardBlockTest, LastsWhatTheAuthoritySaysUpToTheLongestWait)
{
    inner.Answer(NotHeld("656", GetParam().text));
    EXPECT_TRUE(Ask().consumoIndevido);
    EXPECT_EQ(erp.Value("SELECT DTHRFIM FROM CONSNFE_BLOQUEIO"), StoredTime::Utc(GetParam().until));

    // From here the authority would answer any query, so a refusal below can come from the stored
    // block alone.
    inner.Answer(Held());
    // One minute before the end. A different operator and a different key of the issuer are
    // refused, and the authority is not called.
    now = GetParam().until.addSecs(-60).toMSecsSinceEpoch();
    EXPECT_FALSE(Ask(Outro, K3).held);
    EXPECT_EQ(inner.calls, 1);
    // One minute past the end, where the same query goes through.
    Advance(2);
    EXPECT_TRUE(Ask(Outro, K3).held);
    EXPECT_EQ(inner.calls, 2);
}

INSTANTIATE_TEST_SUITE_P(Esperas, ConsumptionGuardBlockTest, ::testing::ValuesIn(BlockCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The hour's last query asked by two callers at once, each on its own
// thread and connection as the server's workers are: only one is sent, and
// the other is answered while it is out (the authority waits for it).
TEST_F(ConsumptionGuardOnDatabase, TheHoursLastQueryAskedTwiceAtOnceIsSentOnce)
{
    inner.Answer(Held());
    // Nine queries, five by Operador and four by Outro, leave the key exactly one and also store
    // the answer that the losing caller will get.
    for (int i = 1; i <= 9; ++i)
        Ask(i % 2 ? Operador : Outro);
    ASSERT_EQ(inner.calls, 9);
    Advance(1);

    std::mutex mutex;
    std::condition_variable changed;
    int finished = 0;
    int waiting = 0;
    // Set after the nine queries above, which would each have waited here. The authority keeps its
    // one caller until the other has finished; if the guard made the second caller wait for the
    // first, this would run out after 20 seconds instead of hanging the test.
    inner.hold = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return finished > 0; });
    };
    // Each thread writes its own element, and they are read after both joins, so no lock is
    // needed.
    TSefazAnswer answers[2];
    const auto caller = [&](int i) {
        {
            // Both start together.
            std::unique_lock<std::mutex> lock(mutex);
            ++waiting;
            changed.notify_all();
            // Holds each thread until both have arrived, so that they compete for the last query
            // instead of running one after the other.
            changed.wait(lock, [&] { return waiting == 2; });
        }
        // Qt allows a database connection to be used only in the thread that created it, so each
        // caller gets its own for the length of the query.
        Db::BeginThreadConnections();
        try {
            // Two operators who have not asked before, so neither is stopped by a personal share
            // and the key's tenth query is what they compete for.
            answers[i] = Guard().QueryStatus(Request(QStringLiteral("OPER_%1").arg(i)));
        } catch (const EDatabaseError &error) {
            // An exception leaving a thread function would end the whole program; kept as a
            // message it shows up in the check on held instead.
            answers[i].message = error.Message();
        }
        Db::EndThreadConnections();
        const std::lock_guard<std::mutex> lock(mutex);
        // Counted after an error too, since the other caller may be inside hold waiting for it.
        ++finished;
        changed.notify_all();
    };
    // Makes sure the guard exists before the threads start, as its creation on first use is not
    // protected.
    Guard();
    std::thread first(caller, 0), second(caller, 1);
    first.join();
    second.join();

    EXPECT_EQ(inner.calls, 10);
    // One row for each query sent: the caller answered from the store leaves none, so it does not
    // use up the hour.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM CONSNFE_ENVIO"), 10);
    int fromStore = 0;
    for (const TSefazAnswer &answer : answers) {
        EXPECT_TRUE(answer.held) << answer.message.toStdString();
        // Recognised by how the message starts; exactly one of the two answers must have it,
        // whichever thread lost.
        fromStore += answer.message.startsWith(QLatin1String("Resposta guardada da SEFAZ de ")) ? 1 : 0;
    }
    EXPECT_EQ(fromStore, 1);
}

struct TBlockTextCase {
    const char *name;
    QString text;
    // Zero when the text names no time; choosing the default wait is then left to the guard, as
    // SemTempo in BlockCases shows.
    qint64 minutes;
};

void PrintTo(const TBlockTextCase &row, std::ostream *out)
{
    *out << row.name;
}

// The function does not apply the longest wait: 35791394 hours come back as 2147483640 minutes,
// uncut. A number too large for 64 bits gives the greatest qint64 divided by 60, so that turning
// the minutes into seconds still does not overflow.
const TBlockTextCase BlockTextCases[] = {
    {"UmaHora", "Rejeição: Consumo Indevido (Deve ser aguardado 1 hora para efetuar nova solicitação)", 60},
    {"TrintaMinutos", "Rejeição: Consumo Indevido (aguarde 30 minutos)", 30},
    {"DuasHorasAbreviado", "Rejeição: Consumo Indevido (aguarde 2h)", 120},
    {"SemTempo", "Rejeição: Consumo Indevido", 0},
    {"HorasDemais", "Rejeição: Consumo Indevido (35791394 horas)", 2147483640},
    {"NumeroQueNaoCabe", "Rejeição: Consumo Indevido (99999999999999999999 horas)",
     std::numeric_limits<qint64>::max() / 60},
};

// Needs no database, as BlockMinutes is static and works on the text alone; these cases run
// without an engine too.
class ConsumptionGuardBlockTimeTest : public ::testing::TestWithParam<TBlockTextCase> {};

TEST_P(ConsumptionGuardBlockTimeTest, FromTheAuthoritysText)
{
    EXPECT_EQ(TConsumptionGuard::BlockMinutes(GetParam().text), GetParam().minutes);
}

INSTANTIATE_TEST_SUITE_P(Textos, ConsumptionGuardBlockTimeTest, ::testing::ValuesIn(BlockTextCases),
                         [](const auto &info) { return std::string(info.param.name); });

// kvappserver, its database on SQLite, the test PKI and the stand-in.
class ServerProcess {
public:
    // `url`: SP homologation's address in the endpoint table.
    explicit ServerProcess(const QString &url = QStringLiteral("https://127.0.0.1:1/ws"))
    {
        const TAuthorityPki &pki = TestPki();
        dbPath = dir.filePath("erp.db");
        {
            // The inner block lets the handle go before removeDatabase, which Qt requires: a
            // connection still referred to would be reported as in use.
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "server-process");
            db.setDatabaseName(dbPath);
            db.open();
            // The guard's tables belong to a separate schema, so its database is attached before
            // the schema script runs.
            AttachNewServerDatabase(db);
            RunSqlScript(db, SchemaPath());
            for (const QString &statement : ErpInvoices({K2, KSlow}))
                QSqlQuery(db).exec(statement);
            TDbAuthenticator::Store(db, PasswordHash::Make(TestOperator, TestPassword, PasswordHash::MinIterations),
                                    QStringLiteral("Teste"));
            db.close();
        }
        QSqlDatabase::removeDatabase("server-process");
        const TSefazWsConfig config = StandInConfig(url, dir);
        table = config.endpointTable;
        // Port 0 lets the system choose a free one, and Start returns it. Options and values are
        // kept as neighbours, which Replace and the removal in SemSenhas rely on.
        args = QStringList{"--db", dbPath, "--port", "0", "--authority", "webservice", "--ws-certificates",
                           pki.certDir, "--ws-passwords", pki.passwordFile, "--ws-ca", pki.caFile, "--ws-endpoints",
                           table};
    }

    // Runs it until it listens (the port) or stops (0, `error` says why).
    quint16 Start(const QStringList &more = {})
    {
        const TStartedServer started = StartServerProcess(process, QStringLiteral(KV_APPSERVER_EXE), args + more);
        if (started)
            return started.port;
        // Waits for the process to end, so that its error text is complete and its exit code is
        // final when the test reads them.
        process.waitForFinished(10000);
        error = QString::fromUtf8(process.readAllStandardError());
        return 0;
    }

    ~ServerProcess()
    {
        // Asks the server to stop and kills it if it has not done so within 5 seconds. The last
        // wait makes sure it is gone before the directory with its database is removed.
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished(5000);
    }

    // Declared before process, so it is removed after the process object is destroyed.
    QTemporaryDir dir;
    QString dbPath, table, error;
    QStringList args;
    QProcess process;
};

struct TStartCase {
    const char *name;
    // Changes the server's arguments or files; returns the text the refusal must hold.
    std::function<QString(ServerProcess &)> spoil;
};

void PrintTo(const TStartCase &row, std::ostream *out)
{
    *out << row.name;
}

// Overwrites the item after the option, which must be in args: for an absent one indexOf gives -1
// and the value would land on the first item.
void Replace(QStringList &args, const QString &option, const QString &value)
{
    args[args.indexOf(option) + 1] = value;
}

// Each row spoils one thing in a configuration that is otherwise good, so the refusal can have no
// other cause.
const TStartCase StartCases[] = {
    {"PastaDeCertificadosAusente",
     [](ServerProcess &server) {
         Replace(server.args, "--ws-certificates", server.dir.filePath("nao-ha"));
         return "web service da SEFAZ: Pasta de certificados digitais \"" + server.dir.filePath("nao-ha")
                + "\" não encontrada.";
     }},
    {"CadeiaCAIlegivel",
     [](ServerProcess &server) {
         Replace(server.args, "--ws-ca", server.dir.filePath("ca-ausente.pem"));
         return "web service da SEFAZ: Cadeia de autoridades certificadoras " + server.dir.filePath("ca-ausente.pem")
                + " não pôde ser lida";
     }},
    {"LinhaRuimNaTabela",
     [](ServerProcess &server) {
         // Added at the end, so the lines already there stay valid and the 9 in the place of the
         // environment is the one error. The file is closed when the function returns, before the
         // server starts and reads it.
         QFile table(server.table);
         table.open(QIODevice::Append);
         table.write("url SP 9 https://127.0.0.1:1/ws\n");
         return QStringLiteral("web service da SEFAZ: Tabela de autorizadores %1, linha ").arg(server.table);
     }},
    {"CertificadosQueNaoAbrem",
     [](ServerProcess &server) {
         // The message must list every file that does not open, in order of serial, each with its
         // own reason, instead of stopping at the first.
         const QString dir = TestPki().brokenCertDir;
         Replace(server.args, "--ws-certificates", dir);
         return "web service da SEFAZ: 4 de 4 certificados digitais da pasta " + dir
                + " não abrem: Certificado digital de série 1E6AC1: arquivo " + dir
                + "/1E6AC1.pfx cifrado com algoritmo antigo (como o RC2-40), que o servidor não lê: reexporte-o com o "
                  "openssl; Certificado digital de série ABCDEF: o arquivo "
                + dir + "/ABCDEF.pfx contém o certificado de série 5E6F70; Certificado digital de série BADF11E: arquivo "
                + dir + "/BADF11E.pfx não é um PKCS#12 válido; Certificado digital de série D00D5: arquivo " + dir
                + "/D00D5.pfx não pôde ser aberto: senha incorreta.";
     }},
    {"AutoridadeDesconhecida",
     [](ServerProcess &server) {
         Replace(server.args, "--authority", "sefaz");
         return QStringLiteral("autoridade desconhecida: sefaz (use simulator ou webservice).");
     }},
    {"SemSenhas",
     [](ServerProcess &server) {
         // Removes two items, the option and its value; the value left alone would be taken as a
         // stray argument.
         server.args.remove(server.args.indexOf("--ws-passwords"), 2);
         return QStringLiteral("--authority webservice exige --ws-passwords ou --ws-password-env");
     }},
    {"BancoSemAsTabelasDoGuarda",
     [](ServerProcess &server) {
         {
             QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "spoil");
             db.setDatabaseName(server.dbPath);
             db.open();
             AttachServerDatabase(db, DefaultServerDatabase(server.dbPath));
             // The database is otherwise complete, so the server has to look for each of the
             // guard's tables and name the one it lacks.
             QSqlQuery(db).exec("DROP TABLE CONSNFE_BLOQUEIO");
             db.close();
         }
         QSqlDatabase::removeDatabase("spoil");
         return QStringLiteral("o banco de dados não tem as tabelas do controle de consultas à SEFAZ "
                               "(CONSNFE_BLOQUEIO)");
     }},
    {"TabelaDoGuardaSemOOperador",
     [](ServerProcess &server) {
         {
             QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "spoil");
             db.setDatabaseName(server.dbPath);
             db.open();
             AttachServerDatabase(db, DefaultServerDatabase(server.dbPath));
             QSqlQuery(db).exec("DROP TABLE CONSNFE_ENVIO");
             // The schema prefix matters: in SQLite an unqualified CREATE TABLE goes to the main
             // database, not to the attached one that held the dropped table. CDOPERADOR is left
             // out, and the refusal must list all the columns needed.
             QSqlQuery(db).exec(QStringLiteral("CREATE TABLE %1.CONSNFE_ENVIO (NRACESSONFE VARCHAR(44) NOT NULL, "
                                               "CDAMBIENTE VARCHAR(1) NOT NULL, DTHRENVIO VARCHAR(19) NOT NULL)")
                                    .arg(QLatin1String(ServerSchema)));
             db.close();
         }
         QSqlDatabase::removeDatabase("spoil");
         return QStringLiteral("a tabela CONSNFE_ENVIO do controle de consultas à SEFAZ não tem as colunas "
                               "NRACESSONFE, CDAMBIENTE, DTHRENVIO, CDOPERADOR");
     }},
    {"EsperaPadraoAlemDaMaior",
     [](ServerProcess &server) {
         // Each value is valid by itself, but 120 minutes is more than the longest block of 1
         // hour, so the two have to be compared.
         server.args += QStringList{"--guard-block-minutes", "120", "--guard-max-block-hours", "1"};
         return QStringLiteral("--guard-block-minutes não pode passar de --guard-max-block-hours (1 h).");
     }},
    {"ParteDoOperadorInvalidaNoArquivo",
     [](ServerProcess &server) {
         // A value from the configuration file must be refused as strictly as one from the command
         // line, and the text must name both the option and the file it was read from.
         const QString path = server.dir.filePath("kvappserver.conf");
         QFile file(path);
         file.open(QIODevice::WriteOnly);
         file.write("[kvappserver]\nguard-operator-share = 0\n");
         file.close();
         server.args += QStringList{"--config", path};
         return "valor inválido de --guard-operator-share (chave guard-operator-share de " + path
                + ") (de 1 a 100): 0";
     }},
};

class ServerStartTest : public ::testing::TestWithParam<TStartCase> {};

TEST_P(ServerStartTest, AWrongConfigurationStopsTheServerAtStartNamingIt)
{
    ASSERT_TRUE(TestPki().error.isEmpty()) << TestPki().error.toStdString();
    ServerProcess server;
    // Has to run before Start, as it changes the arguments and files the server reads when it
    // starts.
    const QString expected = GetParam().spoil(server);
    EXPECT_EQ(server.Start(), 0) << "it listened";
    // Tells an orderly refusal from a crash or from a process that is still running.
    EXPECT_EQ(server.process.exitCode(), 1);
    EXPECT_TRUE(server.error.contains("kvappserver: " + expected)) << server.error.toStdString();
    // A single line break means the refusal is the one line written: no warnings or second error
    // around it.
    EXPECT_EQ(server.error.count('\n'), 1) << server.error.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Configuracoes, ServerStartTest, ::testing::ValuesIn(StartCases),
                         [](const auto &info) { return std::string(info.param.name); });

// One caller waits on a slow authority; another is answered meanwhile.
TEST(ServerWorkers, ASlowAuthorityHoldsUpOnlyItsOwnCaller)
{
    // Declared before the server, so the server is stopped first and does not lose its authority
    // while running.
    TStandIn standIn;
    ASSERT_TRUE(standIn.error.isEmpty()) << standIn.error.toStdString();
    ServerProcess server(standIn.Url());
    // The timeouts leave the slow reply (3 s) time to arrive.
    const quint16 port = server.Start({"--workers", "4", "--ws-timeout", "20000"});
    ASSERT_NE(port, 0) << server.error.toStdString();

    TRawClient slow(port), other(port);
    // Each connection has to bind to the module before it can call its methods.
    for (TRawClient *client : {&slow, &other})
        ASSERT_FALSE(client->Request(1, "rpc.bind", BindParams(TStatusModule::ModuleName)).contains("error"));
    // Sent without waiting for the reply, so the test can go on while the server works on it.
    slow.Send(EncodeFrame(MakeRequest(2, "GetSituacao", SituacaoArgs(KSlow))));
    // The slow query has now reached the authority, so one worker is surely busy when the second
    // caller asks.
    ASSERT_TRUE(WaitUntil([&] { return standIn.Connections() == 1; }, 10000));

    const QJsonObject answered = other.Request(2, "GetSituacao", SituacaoArgs(K2));
    EXPECT_EQ(answered.value("result").toObject().value("return").toArray().at(1).toString(), QStringLiteral("100"))
        << QJsonDocument(answered).toJson().toStdString();
    // Answered one call at a time, the slow reply was sent before the other
    // was even started, and has arrived by now.
    const std::optional<QJsonObject> early = slow.Next(0);
    EXPECT_FALSE(early.has_value()) << "the slow call was answered before the other: calls run one at a time";
    // If the reply did come early, it is used here, so the check below judges its contents and
    // does not report a second, misleading failure for a missing reply.
    const QJsonObject waited = early ? *early : slow.Next(15000).value_or(QJsonObject());
    EXPECT_EQ(waited.value("result").toObject().value("return").toArray().at(1).toString(), QStringLiteral("100"));
}

// The demo's replies (kvsefazdemo) tell what the simulator tells: every
// demo invoice gives the same GetSituacao reply on both paths.
TEST(DemoReplies, AgreeWithTheSimulator)
{
    KV_SKIP_WITHOUT_ENGINE();
    TStandIn standIn(FixturePath("demo-respostas.txt"));
    ASSERT_TRUE(standIn.error.isEmpty()) << standIn.error.toStdString();
    TErpFixture erp;
    RunSqlScript(erp.Db(), DemoPath());
    QTemporaryDir dir;
    TSefazWsConfig config = StandInConfig(standIn.Url(), dir);
    QFile table(config.endpointTable);
    ASSERT_TRUE(table.open(QIODevice::Append));
    for (const char *uf : {"SP", "PR", "RS"})
        table.write(QStringLiteral("url %1 1 %2\n").arg(QLatin1String(uf), standIn.Url()).toUtf8());
    // Closed so that the lines are on disk before the service reads the table.
    table.close();
    const TSefazWebService service(config);
    ASSERT_TRUE(service.StartError().isEmpty()) << service.StartError().toStdString();
    const TSefazSim sefaz(erp.ConnectionName());
    TStatusModule simulator(erp.ConnectionName(), sefaz);
    // Connected to the client directly, without the guard, so that each reply compared is the
    // authority's own and no limit or stored answer comes between.
    TStatusModule webService(erp.ConnectionName(), service);

    QSqlQuery invoices(erp.Db());
    ASSERT_TRUE(invoices.exec("SELECT NF.NRACESSONFE, IE.IDTPAMBIENTENFE, IE.NRSERIECERTIFIC, IE.SGESTADO,"
                              "       ES.CDESTADOIBGE, NF.IDTIPOEMISNFE, NF.CDEMPRESA, NF.CDINSCESTA"
                              "  FROM NOTAFISCAL NF"
                              "  JOIN INSCRESTAD IE ON IE.CDEMPRESA = NF.CDEMPRESA AND IE.CDINSCESTA = NF.CDINSCESTA"
                              "  JOIN ESTADO ES ON ES.CDPAIS = IE.CDPAIS AND ES.SGESTADO = IE.SGESTADO"
                              " WHERE NF.NRACESSONFE <> ''"));
    // The calls are collected first and the query is finished before any of them runs, so no open
    // result is left on the connection both modules use.
    QList<QJsonArray> calls;
    while (invoices.next()) {
        const auto at = [&](int i) { return invoices.value(i).toString(); };
        // Puts the columns in the order GetSituacao takes its arguments, which differs from the
        // SELECT's: the key, selected first, goes third and the company comes before the IBGE
        // code.
        calls.append(QJsonArray{at(1), at(2), at(0), at(3), at(6), at(4), at(5), at(7)});
    }
    invoices.finish();
    // Without this, a demo script with no invoices would leave the loop empty and the test would
    // pass having compared nothing.
    ASSERT_GE(calls.size(), 20);
    TCallContext context;
    context.operador = QStringLiteral("RALBUQUERQUE");
    for (const QJsonArray &args : std::as_const(calls)) {
        // Adds the invoice's key to any failure inside the loop, as the compared replies need not
        // show it.
        SCOPED_TRACE(args.at(2).toString().toStdString());
        // Compares the whole reply, status, text and packets alike, so a demo reply that drifts
        // from the simulator's tables shows up in whichever field it differs.
        EXPECT_EQ(Json(webService.Invoke("GetSituacao", args, context).value),
                  Json(simulator.Invoke("GetSituacao", args, context).value));
    }
}

} // namespace

// The write ledger through the status module, on each engine: a write asked
// again with its identity gets the first outcome and changes nothing more;
// identities are each operator's own; old outcomes go.

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>

#include "auth.h"
#include "checkresult.h"
#include "fixture.h"
#include "hostexceptions.h"
#include "netconnection.h"
#include "remotemodule.h"
#include "rpcserver.h"
#include "sefazsim.h"
#include "statusmodule.h"
#include "wireformat.h"
#include "writeledger.h"

namespace {

// Both texts are read as Latin-1, which suits the ASCII operators and identities used here. An
// empty writeId makes the call one without identity, as AWriteWithoutIdentityLeavesNoOutcome
// needs.
TCallContext Caller(const char *operador, const char *writeId)
{
    TCallContext caller;
    caller.operador = QLatin1String(operador);
    caller.writeId = QLatin1String(writeId);
    return caller;
}

// A value as JSON text, for comparisons that read well when they fail.
std::string Json(const QJsonValue &value)
{
    // A JSON document holds only an array or an object at its top, so the value is wrapped in a
    // one-element array: the letter A prints as ["A"] and the array ["S"] as [["S"]]. Both sides
    // of a comparison must go through this function.
    return QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).toStdString();
}

// Every argument travels as a JSON string, also those that look like numbers, such as "2" or "35".
QJsonArray Args(const QStringList &texts)
{
    QJsonArray array;
    for (const QString &text : texts)
        array.append(text);
    return array;
}

// Each test gets a new fixture object and so its own db, sefaz and module. Tests that need another
// limit or a server build a second module on the same connection, so that State() and Audits() see
// what it wrote.
class WriteLedgerTest : public ::testing::Test {
protected:
    // sefaz and module take the connection name from db, and module also takes sefaz, so the three
    // members must stay declared in the order db, sefaz, module: members are built in declaration
    // order, not in the order of this list.
    WriteLedgerTest() : sefaz(db.ConnectionName()), module(db.ConnectionName(), sefaz) {}

    void SetUp() override
    {
        // Stands ahead of the first statement sent to the database, because the rows below need an
        // engine to go to.
        KV_SKIP_WITHOUT_ENGINE();
        // The invoice number is part of the key: 000000010 here, the same as NRNOTAFISCALELE of
        // L1. The one key goes into both NOTAFISCAL and SEFAZ_NFE, which ties the invoice to its
        // authorisation.
        const QString key = KeyWithDigit(QStringLiteral("3526034598732100016055001000000010112345678"));
        // Rows that others name go in first: company and state, then registration, series, branch
        // and batch, then the invoices. Both invoices start with status T; only L1 belongs to
        // LOTE1, which starts as A. The tests' expected State() texts count from here.
        db.Exec({
            QStringLiteral("INSERT INTO EMPRESA (CDEMPRESA, NMRAZSOCEMPR) VALUES ('01', 'Empresa 01')"),
            QStringLiteral("INSERT INTO ESTADO (CDPAIS, SGESTADO, NMESTADO, CDESTADOIBGE) VALUES ('105', 'SP', 'São Paulo', '35')"),
            QStringLiteral("INSERT INTO INSCRESTAD (CDEMPRESA, CDINSCESTA, NRSERIECERTIFIC, IDTPAMBIENTENFE,"
                           " SGESTADO, CDPAIS) VALUES ('01', 'IE1', 'CERT', '2', 'SP', '105')"),
            QStringLiteral("INSERT INTO SERIENF (CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE) VALUES ('01', 'IE1', 'IM1', '1')"),
            QStringLiteral("INSERT INTO FILIAL (CDFILIAL, NMFILIAL, CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE)"
                           " VALUES ('0001', 'Matriz', '01', 'IE1', 'IM1', '1')"),
            QStringLiteral("INSERT INTO LOTENFE VALUES ('LOTE1', '0001', 'A', NULL)"),
            QStringLiteral("INSERT INTO NOTAFISCAL (CDFILIAL, NRLANCTONF, NRNOTAFISCALELE, NRACESSONFE,"
                           " IDTIPOEMISNFE, IDSTATUSNFE, IDSTATUS, CDEMPRESA, CDINSCESTA, CDINSCMUNI,"
                           " CDSERIE, DTEMISSAO, NRLOTENFE) VALUES ('0001', 'L1', '000000010', '%1', '1', 'T',"
                           " 'P', '01', 'IE1', 'IM1', '1', '2026-03-10', 'LOTE1')")
                .arg(key),
            // Authorised at the authority: the update to A is supported.
            QStringLiteral("INSERT INTO SEFAZ_NFE VALUES ('%1', '2', '135260000000001', '2026-03-15T10:00:00',"
                           " '100', 'Autorizado o uso da NF-e')").arg(key),
            // A second transmitted and authorised invoice, without a batch.
            QStringLiteral("INSERT INTO NOTAFISCAL (CDFILIAL, NRLANCTONF, NRNOTAFISCALELE, NRACESSONFE,"
                           " IDTIPOEMISNFE, IDSTATUSNFE, IDSTATUS, CDEMPRESA, CDINSCESTA, CDINSCMUNI,"
                           " CDSERIE, DTEMISSAO) VALUES ('0001', 'L2', '000000011', '%1', '1', 'T',"
                           " 'P', '01', 'IE1', 'IM1', '1', '2026-03-10')")
                .arg(key2),
            QStringLiteral("INSERT INTO SEFAZ_NFE VALUES ('%1', '2', '135260000000002', '2026-03-15T10:00:00',"
                           " '100', 'Autorizado o uso da NF-e')").arg(key2),
        });
    }

    // The key of L2, with 000000011 as its invoice number. The initialiser runs while the object
    // is built, so the key is ready when SetUp puts it into the rows.
    const QString key2 = KeyWithDigit(QStringLiteral("3526034598732100016055001000000011112345678"));

    // The positions matter: 0 is the operator, 2 the invoice, 3 the status the caller believes it
    // has, 4 the status asked for. It is static and apart from the call, so that tests can send
    // the same arguments through another module or over the wire.
    static QJsonArray AtualSituArgs(const QString &operador, const char *seen, const char *letter,
                                    const char *lancto = "L1")
    {
        return Args({operador, "0001", QLatin1String(lancto), QLatin1String(seen), QLatin1String(letter), "2",
                     "CERT", "", "SP", "35", "1", "01", "IE1"});
    }

    // The operator in the arguments is taken from the caller, so the two agree and a test that
    // changes the operator changes both.
    TRemoteReturn AtualSitu(const TCallContext &caller, const char *seen, const char *letter,
                            const char *lancto = "L1")
    {
        return module.Invoke(QStringLiteral("GetAtual_Situ"), AtualSituArgs(caller.operador, seen, letter, lancto),
                             caller);
    }

    // The invoices' statuses, the audit's rows and the batch, one line.
    QString State() const
    {
        // Read as "L1 L2 audits batch": "A T 1 A" means L1 was authorised, L2 is untouched, one
        // audit row was written and the batch is still A. One comparison thus shows a stray write
        // in any of the four.
        return db.Value("SELECT IDSTATUSNFE FROM NOTAFISCAL WHERE NRLANCTONF = 'L1'") + " "
               + db.Value("SELECT IDSTATUSNFE FROM NOTAFISCAL WHERE NRLANCTONF = 'L2'") + " "
               + db.Value("SELECT COUNT(*) FROM AUDITSITUNFE") + " "
               + db.Value("SELECT IDSITUACAO FROM LOTENFE WHERE NRLOTENFE = 'LOTE1'");
    }

    // The arguments are fixed apart from the operator, so two calls by the same operator differ
    // only in their identity. The call names invoice L1, and through it the batch LOTE1 is
    // concluded.
    TRemoteReturn AtualizaLote(const TCallContext &caller)
    {
        return module.Invoke(QStringLiteral("AtualizaLoteNFe"),
                             Args({caller.operador, "0001", "L1", "2", "CERT", "SP", "35", "01", "IE1"}), caller);
    }

    QString Audits(const char *method) const
    {
        // Counts audit rows for one method only, so a test can tell a second status update from a
        // batch update, which State() adds together.
        return db.Value(QStringLiteral("SELECT COUNT(*) FROM AUDITSITUNFE WHERE NMMETODO = '%1'")
                            .arg(QLatin1String(method)));
    }

    TErpFixture db;
    TSefazSim sefaz;
    TStatusModule module;
};

TEST_F(WriteLedgerTest, TheSameIdentityTwiceGivesTheFirstOutcomeAndOneChange)
{
    // Each change in this test has its own identity, since one identity cannot serve two methods.
    const TCallContext caller = Caller("OPER01", "3f2a4c1e-0000-4000-8000-000000000001");
    const TRemoteReturn first = AtualSitu(caller, "T", "A");
    ASSERT_EQ(Json(first.value), Json(QJsonValue(QJsonArray{"S"})));
    // The operator's screen still believes the status is T: run again, the
    // update would now find the status changed by "another user".
    const TRemoteReturn again = AtualSitu(caller, "T", "A");
    EXPECT_EQ(Json(again.value), Json(first.value));
    EXPECT_EQ(again.out, first.out);
    // Position 4 is the letter asked for in AtualSituArgs; the repeated call must give back this
    // output argument too, not just the return value.
    EXPECT_EQ(Json(again.out.value(4)), Json("A"));
    EXPECT_EQ(Audits("GetAtual_Situ"), "1");
    EXPECT_EQ(db.Value("SELECT IDSTATUSNFE FROM NOTAFISCAL WHERE NRLANCTONF = 'L1'"), "A");

    const TCallContext batch = Caller("OPER01", "3f2a4c1e-0000-4000-8000-000000000002");
    const TRemoteReturn concluded = AtualizaLote(batch);
    ASSERT_EQ(Json(concluded.value), Json(QJsonValue(QJsonArray{"S", "Lote_Concluido"})));
    EXPECT_EQ(Json(AtualizaLote(batch).value), Json(concluded.value));
    EXPECT_EQ(Audits("AtualizaLoteNFe"), "1");
    EXPECT_EQ(db.Value("SELECT IDSITUACAO FROM LOTENFE WHERE NRLOTENFE = 'LOTE1'"), "C");
    // Four calls were made with two identities, so two outcomes are kept: a repeated call adds no
    // row.
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM REGESCRITA"), "2");
}

TEST_F(WriteLedgerTest, AnotherOperatorWithTheSameIdentityIsNotGivenTheFirstOutcome)
{
    const char *id = "3f2a4c1e-0000-4000-8000-000000000003";
    ASSERT_EQ(Json(AtualSitu(Caller("OPER01", id), "T", "A").value), Json(QJsonValue(QJsonArray{"S"})));

    // The same identity from OPER02 is OPER02's own call: it runs, and the
    // status it saw is gone.
    const TRemoteReturn other = AtualSitu(Caller("OPER02", id), "T", "D");
    // Stops the test here if the reply is no array, before its first element is read.
    ASSERT_TRUE(other.value.isArray());
    EXPECT_EQ(Json(other.value.toArray().at(0)), Json("N"));
    EXPECT_TRUE(other.out.isEmpty());
    EXPECT_EQ(db.Value("SELECT IDSTATUSNFE FROM NOTAFISCAL WHERE NRLANCTONF = 'L1'"), "A");
    EXPECT_EQ(Audits("GetAtual_Situ"), "1");
}

TEST_F(WriteLedgerTest, OutcomesAreKeptOnlyForChangesAndForADay)
{
    // A refusal changed nothing: asked again, it runs again (and may pass).
    const TCallContext caller = Caller("OPER01", "3f2a4c1e-0000-4000-8000-000000000004");
    // L1 has status T, so a caller who says he saw P is refused with N.
    EXPECT_EQ(Json(AtualSitu(caller, "P", "A").value.toArray().at(0)), Json("N"));
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM REGESCRITA"), "0");
    // The same identity now comes with T instead of P and is accepted, which shows that the
    // refused call did not tie the identity to its arguments.
    EXPECT_EQ(Json(AtualSitu(caller, "T", "A").value), Json(QJsonValue(QJsonArray{"S"})));

    // The identity belongs to GetAtual_Situ now.
    try {
        // Reaching the next line means the call was answered instead of refused; FAIL then ends
        // the test at once.
        AtualizaLote(caller);
        FAIL() << "an identity of another method was accepted";
    } catch (const TRemoteError &e) {
        EXPECT_TRUE(e.Message().contains("GetAtual_Situ")) << e.Message().toStdString();
    }
    EXPECT_EQ(Audits("AtualizaLoteNFe"), "0");

    // Purge takes the current time as an argument, so the test moves the clock instead of waiting.
    // The row was written shortly before this reading, and the margin of 60 seconds on either side
    // of KeepSeconds absorbs the time the test itself takes.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    WriteLedger::Purge(db.Db(), now.addSecs(WriteLedger::KeepSeconds - 60));
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM REGESCRITA"), "1");
    WriteLedger::Purge(db.Db(), now.addSecs(WriteLedger::KeepSeconds + 60));
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM REGESCRITA"), "0");
}

TEST_F(WriteLedgerTest, AWriteWithoutIdentityLeavesNoOutcome)
{
    // The write itself is done and answered with S as usual; only the ledger row is left out.
    EXPECT_EQ(Json(AtualSitu(Caller("OPER01", ""), "T", "A").value), Json(QJsonValue(QJsonArray{"S"})));
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM REGESCRITA"), "0");
}

// An identity stands for one call: used again with another method or
// other arguments it is refused with its own code, and nothing is written.
TEST_F(WriteLedgerTest, AnIdentityUsedForAnotherCallIsRefusedAndWritesNothing)
{
    const char *id = "3f2a4c1e-0000-4000-8000-000000000010";
    const TCallContext caller = Caller("OPER01", id);
    ASSERT_EQ(Json(AtualSitu(caller, "T", "A").value), Json(QJsonValue(QJsonArray{"S"})));
    // Taken after the accepted write, so that each refused call below is compared with the state
    // that write left.
    const QString before = State();
    ASSERT_EQ(before, "A T 1 A");

    // method is the method being called, which the expected message names last; the message's
    // other method is the one that first used the identity. call is a std::function so that one
    // loop can run calls to different helpers.
    struct Case {
        const char *name;
        const char *method;
        std::function<TRemoteReturn()> call;
    };
    const Case cases[] = {
        {"another invoice", "GetAtual_Situ", [&] { return AtualSitu(caller, "T", "A", "L2"); }},
        {"another letter for the same invoice", "GetAtual_Situ", [&] { return AtualSitu(caller, "A", "C"); }},
        {"another status seen", "GetAtual_Situ", [&] { return AtualSitu(caller, "P", "A"); }},
        {"another method", "AtualizaLoteNFe", [&] { return AtualizaLote(caller); }},
    };
    // The trace puts the case's name into the failure report. ADD_FAILURE, unlike FAIL, lets the
    // remaining cases run.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const TRemoteReturn reply = c.call();
            ADD_FAILURE() << "answered " << Json(reply.value);
        } catch (const TRemoteError &error) {
            EXPECT_EQ(error.Code(), Wire::WriteIdReused);
            EXPECT_EQ(error.Message().toStdString(),
                      QStringLiteral("Escrita recusada: a identificação de escrita %1 já foi usada em outra chamada "
                                     "(GetAtual_Situ com outros argumentos) e nada foi gravado nesta (%2).")
                          .arg(QLatin1String(id), QLatin1String(c.method))
                          .toStdString());
        }
        // Checked after every case, so a write that slipped through is reported under the case
        // that made it, and the row count shows that the refusal itself is not recorded.
        EXPECT_EQ(State(), before);
        EXPECT_EQ(db.Value("SELECT COUNT(*) FROM REGESCRITA"), "1");
    }
    // The call it stands for still gets its outcome.
    EXPECT_EQ(Json(AtualSitu(caller, "T", "A").value), Json(QJsonValue(QJsonArray{"S"})));
}

// The client over the wire: the refusal is an error reply, which the
// connection hands on as a failure, not asked again, never as the
// recorded success.
TEST_F(WriteLedgerTest, TheClientTakesAReusedIdentityForAFailure)
{
    // This simulator hides the fixture's member of the same name. The module and the authenticator
    // are declared ahead of the server that is given their addresses, so they are destroyed after
    // it.
    TSefazSim sefaz(db.ConnectionName());
    TStatusModule served(db.ConnectionName(), sefaz);
    TMemoryAuthenticator operators;
    operators.Add(QStringLiteral("OPER01"), QStringLiteral("senha-de-teste"));
    TRpcServer server;
    server.RegisterModule(&served);
    server.SetAuthenticator(&operators);
    ASSERT_TRUE(server.Listen());

    TNetConnection connection;
    connection.Host = QStringLiteral("127.0.0.1");
    // Listen is given no port, so the port is asked of the server, and only after it is listening.
    connection.Port = server.Port();
    connection.ServerName = QString::fromLatin1(StatusModule::Name);
    TNetSecurity security;
    security.operador = QStringLiteral("OPER01");
    security.senha = QStringLiteral("senha-de-teste");
    connection.Security = security;

    const QString id = QStringLiteral("3f2a4c1e-0000-4000-8000-000000000011");
    // With ThrowException not yet set, a failure comes back in the result; the test first needs a
    // success recorded under this identity.
    const TRemoteResult first = connection.CallWrite(QStringLiteral("GetAtual_Situ"),
                                                     AtualSituArgs("OPER01", "T", "A"), id);
    ASSERT_FALSE(first.isError) << first.errorMessage.toStdString();
    EXPECT_EQ(CheckResultServ(first, true, 0).Item(0).AsString(), "S");

    // The only difference from the first call is the invoice, L2 instead of L1, under the same
    // identity.
    const TRemoteResult reused = connection.CallWrite(QStringLiteral("GetAtual_Situ"),
                                                      AtualSituArgs("OPER01", "T", "A", "L2"), id);
    EXPECT_TRUE(reused.isError);
    EXPECT_TRUE(reused.errorMessage.startsWith("Escrita recusada: a identificação de escrita"))
        << reused.errorMessage.toStdString();
    EXPECT_TRUE(reused.out.isEmpty());
    try {
        // The same check that let the first reply through must throw for this one, carrying the
        // server's message unchanged to the caller.
        CheckResultServ(reused, true, 0);
        ADD_FAILURE() << "taken for a success";
    } catch (const EHostError &error) {
        EXPECT_EQ(error.Message(), reused.errorMessage);
    }
    EXPECT_EQ(State(), "A T 1 A");

    // From here the connection reports the refusal by throwing instead of returning an error
    // result. The invoice must stay as it was in this mode too.
    connection.ThrowException = true;
    EXPECT_THROW(connection.CallWrite(QStringLiteral("GetAtual_Situ"), AtualSituArgs("OPER01", "T", "A", "L2"), id),
                 ENetError);
    EXPECT_EQ(State(), "A T 1 A");
}

// Calls that found their work done leave nothing behind, however many.
TEST_F(WriteLedgerTest, ANoOpFloodLeavesNoRows)
{
    // The first call does the real work, taking the batch from A to C, and leaves the one row that
    // the later counts are measured against.
    ASSERT_EQ(Json(AtualizaLote(Caller("OPER01", "3f2a4c1e-0000-4000-8000-000000000020")).value),
              Json(QJsonValue(QJsonArray{"S", "Lote_Concluido"})));
    ASSERT_EQ(db.Value("SELECT COUNT(*) FROM REGESCRITA"), "1");
    for (int i = 0; i < 40; ++i) {
        // The number is padded to twelve digits: 7 gives 3f2a4c1e-0000-4000-8001-000000000007. The
        // group 8001 keeps these identities apart from the first one, whose group is 8000. The
        // bytes stay in a named variable because Caller reads them through a pointer.
        const QByteArray id = QStringLiteral("3f2a4c1e-0000-4000-8001-%1").arg(i, 12, 10, QLatin1Char('0')).toLatin1();
        EXPECT_EQ(Json(AtualizaLote(Caller("OPER01", id.constData())).value),
                  Json(QJsonValue(QJsonArray{"S", "Lote_Concluido"})));
    }
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM REGESCRITA"), "1");
    EXPECT_EQ(Audits("AtualizaLoteNFe"), "1");
}

// One operator adds at most so many outcomes a minute; the others are not
// held back by him, and a minute later he may write again.
TEST_F(WriteLedgerTest, AnOperatorsWritesPerMinuteAreBounded)
{
    // The limit of 2 holds for this module only; the fixture's own module keeps its default
    // limits.
    TStatusModule bounded(db.ConnectionName(), sefaz, TStatusLimits{2});
    const auto atualSitu = [&](const TCallContext &caller, const char *lancto) {
        return bounded.Invoke(QStringLiteral("GetAtual_Situ"), AtualSituArgs(caller.operador, "T", "A", lancto),
                              caller);
    };
    ASSERT_EQ(Json(atualSitu(Caller("OPER01", "3f2a4c1e-0000-4000-8000-000000000030"), "L1").value),
              Json(QJsonValue(QJsonArray{"S"})));
    // The second write goes through another method, so the test also shows that the limit counts
    // an operator's writes over all methods together.
    ASSERT_EQ(Json(bounded
                       .Invoke(QStringLiteral("AtualizaLoteNFe"),
                               Args({"OPER01", "0001", "L1", "2", "CERT", "SP", "35", "01", "IE1"}),
                               Caller("OPER01", "3f2a4c1e-0000-4000-8000-000000000031"))
                       .value),
              Json(QJsonValue(QJsonArray{"S", "Lote_Concluido"})));
    try {
        // Third write within the minute, with a new identity: one status update and one batch
        // update have already used up the limit of 2.
        atualSitu(Caller("OPER01", "3f2a4c1e-0000-4000-8000-000000000032"), "L2");
        ADD_FAILURE() << "a write past the bound was accepted";
    } catch (const TRemoteError &error) {
        EXPECT_EQ(error.Code(), Wire::ApplicationError);
        EXPECT_EQ(error.Message().toStdString(),
                  "Escrita recusada: o operador OPER01 já gravou 2 alterações no último minuto, o limite deste "
                  "servidor de aplicação. Aguarde um minuto e repita a operação.");
    }
    // L2 is still T and the audit stands at 2, so the refused write left no trace in the data or
    // in the ledger.
    EXPECT_EQ(State(), "A T 2 C");
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM REGESCRITA"), "2");

    // A call asked again with its identity is no new row: still answered.
    EXPECT_EQ(Json(atualSitu(Caller("OPER01", "3f2a4c1e-0000-4000-8000-000000000030"), "L1").value),
              Json(QJsonValue(QJsonArray{"S"})));

    // A minute later the same write passes.
    db.Exec(QStringLiteral("UPDATE REGESCRITA SET DTHRESCRITA = '%1'")
                .arg(QDateTime::currentDateTimeUtc().addSecs(-61).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"))));
    // The identity refused above can be used again, because a refused write records no outcome.
    // The third audit row and the A for L2 show that it ran.
    EXPECT_EQ(Json(atualSitu(Caller("OPER01", "3f2a4c1e-0000-4000-8000-000000000032"), "L2").value),
              Json(QJsonValue(QJsonArray{"S"})));
    EXPECT_EQ(State(), "A A 3 C");
}

TEST_F(WriteLedgerTest, AnotherOperatorIsNotHeldBackByTheBoundOfOne)
{
    // With a limit of 1, OPER01's first write already uses it up and his second, on L2, must
    // throw.
    TStatusModule bounded(db.ConnectionName(), sefaz, TStatusLimits{1});
    ASSERT_EQ(Json(bounded
                       .Invoke(QStringLiteral("GetAtual_Situ"), AtualSituArgs("OPER01", "T", "A"),
                               Caller("OPER01", "3f2a4c1e-0000-4000-8000-000000000040"))
                       .value),
              Json(QJsonValue(QJsonArray{"S"})));
    EXPECT_THROW(bounded.Invoke(QStringLiteral("GetAtual_Situ"), AtualSituArgs("OPER01", "T", "A", "L2"),
                                Caller("OPER01", "3f2a4c1e-0000-4000-8000-000000000041")),
                 TRemoteError);
    // The same invoice and the same identity that were just refused to OPER01 pass for OPER02:
    // both the count and the identities are kept per operator.
    EXPECT_EQ(Json(bounded
                       .Invoke(QStringLiteral("GetAtual_Situ"), AtualSituArgs("OPER02", "T", "A", "L2"),
                               Caller("OPER02", "3f2a4c1e-0000-4000-8000-000000000041"))
                       .value),
              Json(QJsonValue(QJsonArray{"S"})));
}

// While the server runs, expired outcomes go though nobody writes.
TEST_F(WriteLedgerTest, ThePrunerLetsExpiredOutcomesGoWhileNobodyWrites)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Builds a row of a given age in seconds. The digest and the result are mere fillers, since no
    // call here is repeated under these identities; only the time matters.
    const auto row = [&](const char *id, qint64 age) {
        return QStringLiteral("INSERT INTO REGESCRITA (NRESCRITA, CDOPERADOR, NMMETODO, DSDIGESTO, DSRESULTADO,"
                              " DTHRESCRITA) VALUES ('%1', 'OPER01', 'GetAtual_Situ', 'd', '{}', '%2')")
            .arg(QLatin1String(id), now.addSecs(-age).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")));
    };
    // Two rows are past KeepSeconds, one by a minute and one by far, and the third is a minute
    // short of it.
    db.Exec({row("vencida-1", WriteLedger::KeepSeconds + 60), row("vencida-2", 3 * WriteLedger::KeepSeconds),
             row("recente", WriteLedger::KeepSeconds - 60)});
    ASSERT_EQ(db.Value("SELECT COUNT(*) FROM REGESCRITA"), "3");
    {
        // The clock always returns the same instant, so the recent row stays 60 seconds short of
        // expiry however long the test runs.
        const TLedgerPruner pruner(db.ConnectionName(), 20, [now] { return now; });
        // Waits for two purges, to show that the pruner goes on by itself and not just once. The
        // loop ends as soon as they are seen and gives up after 500 sleeps of 20 ms, about ten
        // seconds.
        for (int i = 0; i < 500 && pruner.Purges() < 2; ++i)
            QThread::msleep(20);
        ASSERT_GE(pruner.Purges(), 2);
    }
    // Read after the inner block has ended and the pruner is destroyed. The value names the
    // survivor, and the count below shows that it is the only one.
    EXPECT_EQ(db.Value("SELECT NRESCRITA FROM REGESCRITA"), "recente");
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM REGESCRITA"), "1");
}

} // namespace

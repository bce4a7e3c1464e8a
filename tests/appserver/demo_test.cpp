// The demo database: it loads on every engine, holds together, and offers
// every path of the status screen under the demo working context.

#include <QDate>
#include <QDir>
#include <QJsonArray>
#include <QSet>
#include <QSettings>
#include <QSqlError>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include "datapacket.h"
#include "dbgeral.h"
#include "dbsetup.h"
#include "dbconnectionsetup.h"
#include "hostexceptions.h"
#include "fixture.h"
#include "hostsession.h"
#include "sefazsim.h"
#include "sqlscript.h"
#include "statusmodule.h"

namespace {

// One invoice joined with its registration, state and series, all as text. The fields stand in the
// order of the SELECT in ReadInvoices, which fills them by position; a column and its field must
// move together.
struct TDemoInvoice {
    QString filial, lancto, numero, chave, statusNfe, status, lote;
    QString empresa, inscEsta, inscMuni, serie, emissao;
    QString ambiente, certificado, sgEstado, ibge, cnpj, serieNfe;
};

// Loads the demo script into the fixture's database for each test and drives the status module
// directly, with a simulated authority working on the same connection.
class DemoDatabaseTest : public ::testing::Test {
protected:
    DemoDatabaseTest()
        : sefaz(db.ConnectionName())
        , module(db.ConnectionName(), sefaz)
    {
    }

    void SetUp() override
    {
        KV_SKIP_WITHOUT_ENGINE();
        // The server engines always hold the references; SQLite only when asked.
        if (TestEngine() == TTestEngine::Sqlite)
            db.Exec("PRAGMA foreign_keys = ON");
        RunSqlScript(db.Db(), DemoPath());
        QSettings ini(QDir(SourceDir()).filePath("database/demo-context.ini"), QSettings::IniFormat);
        context.Load(ini);
        // Read once, after the script has filled the tables. Tests that change rows later still
        // walk this first snapshot.
        invoices = ReadInvoices();
    }

    // The demo operator, as the server knows him once he has logged in.
    TCallContext Caller() const
    {
        TCallContext caller;
        caller.operador = context.operador;
        return caller;
    }

    // The inner joins drop an invoice that lacks its registration, state or series;
    // LoadsWithIntactReferences finds such a loss by comparing counts.
    QList<TDemoInvoice> ReadInvoices() const
    {
        QSqlQuery query(db.Db());
        const bool ok = query.exec(
            "SELECT N.CDFILIAL, N.NRLANCTONF, N.NRNOTAFISCALELE, N.NRACESSONFE, N.IDSTATUSNFE, N.IDSTATUS,"
            "       N.NRLOTENFE, N.CDEMPRESA, N.CDINSCESTA, N.CDINSCMUNI, N.CDSERIE, N.DTEMISSAO,"
            "       I.IDTPAMBIENTENFE, I.NRSERIECERTIFIC, I.SGESTADO, E.CDESTADOIBGE, I.NRCNPJ, S.CDSERIENFE"
            "  FROM NOTAFISCAL N"
            "  JOIN INSCRESTAD I ON I.CDEMPRESA = N.CDEMPRESA AND I.CDINSCESTA = N.CDINSCESTA"
            "  JOIN ESTADO E ON E.CDPAIS = I.CDPAIS AND E.SGESTADO = I.SGESTADO"
            "  JOIN SERIENF S ON S.CDEMPRESA = N.CDEMPRESA AND S.CDINSCESTA = N.CDINSCESTA"
            "                AND S.CDINSCMUNI = N.CDINSCMUNI AND S.CDSERIE = N.CDSERIE"
            " ORDER BY N.CDFILIAL, N.NRLANCTONF");
        EXPECT_TRUE(ok) << query.lastError().text().toStdString();
        QList<TDemoInvoice> result;
        while (query.next()) {
            auto v = [&query](int i) { return query.value(i).toString(); };
            result.append({v(0), v(1), v(2), v(3), v(4), v(5), v(6), v(7), v(8), v(9), v(10), v(11), v(12),
                           v(13), v(14), v(15), v(16), v(17)});
        }
        return result;
    }

    // Asks for the status as the screen's client does, in the order of
    // TStatusService::GetSituacao. The emission type is fixed at "1", the same digit
    // AccessKeysMatchTheirInvoices expects in the keys.
    QJsonArray Situacao(const TDemoInvoice &nf)
    {
        return module.Invoke("GetSituacao",
                             {nf.ambiente, nf.certificado, nf.chave, nf.sgEstado, nf.empresa, nf.ibge, "1",
                              nf.inscEsta},
                             Caller())
            .value.toArray();
    }

    // The authority's status as a status letter: a cancellation record
    // wins over the code.
    static QString Letter(const QJsonArray &reply)
    {
        // Item 4 holds the cancellation records, so a reply with code 100 and one such record
        // gives C, not A.
        if (!TDataPacket::FromJson(reply.at(4)).rows.isEmpty())
            return "C";
        const int code = reply.at(1).toString().toInt();
        if (code == 100)
            return "A";
        if (code == 101 || code == 151)
            return "C";
        if (code == 110 || code == 301 || code == 302)
            return "D";
        // Any other code ends here, as does text that is no number, since toInt then gives 0. X
        // appears in none of the expected transitions.
        return "X";
    }

    // The order of declaration matters: module is built with sefaz, and both take the connection
    // name from db, so db has to be constructed first and destroyed last.
    TErpFixture db;
    TSefazSim sefaz;
    TStatusModule module;
    THostContext context;
    QList<TDemoInvoice> invoices;
};

TEST_F(DemoDatabaseTest, LoadsWithIntactReferences)
{
    if (TestEngine() == TTestEngine::Sqlite) {
        QSqlQuery check(db.Db());
        ASSERT_TRUE(check.exec("PRAGMA foreign_key_check"));
        EXPECT_FALSE(check.next()) << "dangling reference in table " << check.value(0).toString().toStdString();
    }
    // A missing partner would make the joined list shorter than the table, and a doubled one would
    // make it longer.
    EXPECT_EQ(invoices.size(), db.Value("SELECT COUNT(*) FROM NOTAFISCAL").toInt())
        << "every invoice has its registration, state and series";
}

// Takes each key apart by position and compares the pieces with the invoice's own columns: 2
// digits of state, 4 of year and month, 14 of CNPJ, 2 of model, 3 of series, 9 of number and 1 of
// emission type. That covers the first 35 digits.
TEST_F(DemoDatabaseTest, AccessKeysMatchTheirInvoices)
{
    for (const TDemoInvoice &nf : std::as_const(invoices)) {
        // Invoices without a key are part of the demo data; TheDefaultFilterWalksEveryPath
        // requires at least one.
        if (nf.chave.isEmpty())
            continue;
        SCOPED_TRACE(nf.numero.toStdString());
        // An ASSERT, so that a malformed key ends the test before it is cut into pieces.
        ASSERT_TRUE(TSefazSim::IsValidKey(nf.chave)) << nf.chave.toStdString();
        // An issue date of 2026-03-16 gives "26" and "03", so the key must carry "2603".
        const QString aamm = nf.emissao.mid(2, 2) + nf.emissao.mid(5, 2);
        EXPECT_EQ(nf.chave.left(2), nf.ibge);
        EXPECT_EQ(nf.chave.mid(2, 4), aamm);
        EXPECT_EQ(nf.chave.mid(6, 14), nf.cnpj);
        EXPECT_EQ(nf.chave.mid(20, 2), "55");
        // The series is padded to three digits, "1" becoming "001". The number below is compared
        // as stored, so it must already have its nine digits.
        EXPECT_EQ(nf.chave.mid(22, 3), nf.serieNfe.rightJustified(3, '0'));
        EXPECT_EQ(nf.chave.mid(25, 9), nf.numero);
        EXPECT_EQ(nf.chave.mid(34, 1), "1");
    }
}

// Ties the demo context file to the demo rows: the branch belongs to the context's company, and
// its default series exists under the context's registrations. A change to one side has to be made
// on the other.
TEST_F(DemoDatabaseTest, ContextMatchesTheData)
{
    EXPECT_FALSE(context.moduFili);
    EXPECT_EQ(context.moduloAtiv, 13);
    EXPECT_EQ(context.dataProcDefault, QDate(2026, 3, 16));
    EXPECT_EQ(context.webUrl, "127.0.0.1");
    EXPECT_EQ(context.webPort, 8300);
    EXPECT_FALSE(context.operador.isEmpty());
    EXPECT_EQ(db.Value(QString("SELECT CDEMPRESA FROM FILIAL WHERE CDFILIAL = '%1'").arg(context.filiProc)),
              context.emprProc);
    EXPECT_EQ(db.Value(QString("SELECT COUNT(*) FROM SERIENF S JOIN FILIAL F ON F.CDSERIE = S.CDSERIE"
                               " WHERE F.CDFILIAL = '%1' AND S.CDEMPRESA = '%2' AND S.CDINSCESTA = '%3'"
                               "   AND S.CDINSCMUNI = '%4'")
                           .arg(context.filiProc, context.emprProc, context.iEstProc, context.iMunProc)),
              "1")
        << "the branch's default series exists under the context's registrations";
    EXPECT_EQ(db.Value(QString("SELECT COUNT(*) FROM FILIAL WHERE CDFILIAL = '%1'").arg(context.filiProcFat)),
              "1");
}

TEST_F(DemoDatabaseTest, OneBranchIsRelatedToACompanyOnlyThroughEmprCntrFil)
{
    // Counts the relations that link a branch to a company other than its own; the demo data must
    // hold exactly one.
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM EMPRCNTRFIL EC JOIN FILIAL F ON F.CDFILIAL = EC.CDFILIAL"
                       " WHERE F.CDEMPRESA <> EC.CDEMPRESA"),
              "1");
    // The opposite case: one company that neither a branch nor a relation row names.
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM EMPRESA E WHERE NOT EXISTS (SELECT 1 FROM FILIAL F WHERE"
                       " F.CDEMPRESA = E.CDEMPRESA) AND NOT EXISTS (SELECT 1 FROM EMPRCNTRFIL C WHERE"
                       " C.CDEMPRESA = E.CDEMPRESA)"),
              "1")
        << "a company related to no branch";
    EXPECT_EQ(db.Value("SELECT COUNT(DISTINCT IDTPAMBIENTENFE) FROM INSCRESTAD"), "2");
}

// With the context's defaults (branch 0001's series, one-day period on the
// processing date), the invoice lookup lists every case the screen offers.
TEST_F(DemoDatabaseTest, TheDefaultFilterWalksEveryPath)
{
    // The processing date serves as both start and end, as FormShow sets the screen's two date
    // fields.
    const QString day = context.dataProcDefault.toString(Qt::ISODate);
    const QString serie = db.Value(QString("SELECT CDSERIE FROM FILIAL WHERE CDFILIAL = '%1'").arg(context.filiProc));
    // An empty number, mode N and an empty key ask for a listing of the whole period, as the
    // screen's invoice button does when no number is typed.
    const TDataPacket listed = TDataPacket::FromJson(
        module.Invoke("GetNotaFiscal",
                      {day, day, context.emprProc, context.iEstProc, context.iMunProc, serie, "", "N", ""},
                      Caller())
            .value);
    // Branch and entry number identify an invoice, so the first two columns of each listed row are
    // joined into a key such as "0001/7" and used to pick the matching demo invoices.
    QSet<QString> listedKeys;
    for (const QStringList &row : listed.rows)
        listedKeys.insert(row.at(0) + "/" + row.at(1));

    // Collects pairs of stored letter and authority's letter, such as "T->A", for the invoices
    // that get through all the filters below.
    QSet<QString> offered;
    QStringList notHeldTransmitted, twoLetters, withoutKey, longProtocol, notP;
    for (const TDemoInvoice &nf : std::as_const(invoices)) {
        if (!listedKeys.contains(nf.filial + "/" + nf.lancto))
            continue;
        // Sorted out before the status call, which needs a key to ask about.
        if (nf.chave.isEmpty()) {
            withoutKey.append(nf.numero);
            continue;
        }
        const QJsonArray reply = Situacao(nf);
        if (reply.at(0).toString() != "S") {
            // Of the replies other than S, only a transmitted invoice refused with 217 is noted.
            // The code is matched as a prefix because more text may follow it.
            if (nf.statusNfe == "T" && reply.at(1).toString().startsWith("217"))
                notHeldTransmitted.append(nf.numero);
            continue;
        }
        if (TDataPacket::FromJson(reply.at(3)).rows.size() == 2)
            twoLetters.append(nf.numero);
        // The authorisation packet can be empty, so its row count is tested before the protocol is
        // read from the first row.
        const TDataPacket auth = TDataPacket::FromJson(reply.at(2));
        if (!auth.rows.isEmpty() && auth.rows.at(0).at(auth.IndexOf("CDPROTOCOLO")).size() == 17)
            longProtocol.append(nf.numero);
        // An invoice whose IDSTATUS is not P is noted but adds no transition, so those expected
        // below must come from invoices with P.
        if (nf.status != "P") {
            notP.append(nf.numero);
            continue;
        }
        offered.insert(nf.statusNfe + "->" + Letter(reply));
    }
    // EXPECT rather than ASSERT, so one run names every transition the demo data fails to offer.
    for (const char *transition : {"A->C", "R->A", "R->D", "T->A", "T->D"})
        EXPECT_TRUE(offered.contains(transition)) << transition;
    EXPECT_FALSE(notHeldTransmitted.isEmpty()) << "a transmitted invoice the authority does not hold";
    EXPECT_FALSE(withoutKey.isEmpty()) << "an invoice without access key";
    EXPECT_FALSE(longProtocol.isEmpty()) << "a 17-digit protocol";
    EXPECT_FALSE(notP.isEmpty()) << "an invoice whose IDSTATUS is not P";
    EXPECT_TRUE(offered.contains("P->A")) << "a pending invoice the authority holds";
    // Two correction letters and a stored cancellation are found by widening
    // the period to a few days before.
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM (SELECT NRACESSONFE FROM SEFAZ_EVENTO WHERE TPEVENTO = '110110'"
                       " GROUP BY NRACESSONFE HAVING COUNT(*) = 2) X"),
              "1");
    EXPECT_NE(db.Value("SELECT COUNT(*) FROM NOTAFISCAL N JOIN SEFAZ_EVENTO E ON E.NRACESSONFE = N.NRACESSONFE"
                       " WHERE N.IDSTATUSNFE = 'C' AND E.TPEVENTO = '110111'"),
              "0");
}

TEST_F(DemoDatabaseTest, TransmittedInvoicesWaitInOpenBatches)
{
    // The LEFT JOIN keeps a transmitted invoice without a batch, with IDSITUACAO null. It needs
    // the IS NULL test, since null <> 'A' is not true in SQL and the row would go uncounted.
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM NOTAFISCAL N LEFT JOIN LOTENFE L ON L.NRLOTENFE = N.NRLOTENFE"
                       " WHERE N.IDSTATUSNFE = 'T' AND (L.IDSITUACAO IS NULL OR L.IDSITUACAO <> 'A')"),
              "0");
    // The 217 path: the unheld transmitted invoice turns rejected and its
    // batch is concluded.
    for (const TDemoInvoice &nf : std::as_const(invoices)) {
        // Leaves the transmitted invoices the authority does not hold, the ones the screen would
        // send to AtualizaLoteNFe.
        if (nf.statusNfe != "T" || Situacao(nf).at(0).toString() == "S")
            continue;
        SCOPED_TRACE(nf.numero.toStdString());
        const QJsonArray reply = module.Invoke("AtualizaLoteNFe",
                                               {context.operador, nf.filial, nf.lancto, nf.ambiente,
                                                nf.certificado, nf.sgEstado, nf.ibge, nf.empresa, nf.inscEsta},
                                               Caller())
                                     .value.toArray();
        EXPECT_EQ(reply, QJsonArray({"S", "Lote_Concluido"}));
        // Both rows are read back from the database, so the test proves the stored result and not
        // just the reply: the invoice turns from T to R and its batch from A to C.
        EXPECT_EQ(db.Value(QString("SELECT IDSTATUSNFE FROM NOTAFISCAL WHERE CDFILIAL = '%1' AND NRLANCTONF = '%2'")
                               .arg(nf.filial, nf.lancto)),
                  "R");
        EXPECT_EQ(db.Value(QString("SELECT IDSITUACAO FROM LOTENFE WHERE NRLOTENFE = '%1'").arg(nf.lote)), "C");
    }
}

// The screen's read-only connection, opened as the host opens it, reaches
// the ERP's tables and none of the server's own; the server's connection
// reaches both.
TEST_F(DemoDatabaseTest, TheScreensReaderCannotReadTheServersTables)
{
    // The reader gets its rights on the loaded tables before the screen's connection is opened
    // with them.
    db.Database().GrantReader(db.Db());
    dtmDBGeral::Open(db.Database().Reader());
    // A table the connection cannot reach makes exec fail, which counts as not readable; an empty
    // table still returns its count row and passes.
    const auto readable = [](const QSqlDatabase &connection, const QString &table) {
        QSqlQuery query(connection);
        return query.exec("SELECT COUNT(*) FROM " + table) && query.next();
    };
    EXPECT_TRUE(readable(dtmDBGeral::Connection(), "NOTAFISCAL"));
    for (const QString &table : ServerOnlyTables()) {
        SCOPED_TRACE(table.toStdString());
        EXPECT_FALSE(readable(dtmDBGeral::Connection(), table));
        // The server's connection must read the same table, which shows that the refusal above is
        // not just a wrong table name.
        EXPECT_TRUE(readable(db.Db(), table));
    }
    dtmDBGeral::Close();
    // The rest concerns the server's separate database file, which only the SQLite engine has.
    if (TestEngine() != TTestEngine::Sqlite)
        return;

    // A connection of the server's, set up as each of them is, attaches the
    // file beside the ERP's; one that names a missing file is refused.
    const QString erpFile = db.Database().Owner().database;
    {
        QSqlDatabase server = QSqlDatabase::addDatabase("QSQLITE", "demo-server");
        server.setDatabaseName(erpFile);
        ASSERT_TRUE(server.open());
        Db::SetUpConnection(server);
        EXPECT_EQ(QSqlQuery(server).exec("SELECT COUNT(*) FROM OPERADOR"), true);
        // Closing drops the attached file, so the next open starts without it and the setup has to
        // attach again.
        server.close();
        // The missing path is set before the connection is set up again, since SetUpConnection is
        // the step expected to refuse it.
        Db::SetServerDatabase(erpFile + ".nao-existe");
        ASSERT_TRUE(server.open());
        try {
            Db::SetUpConnection(server);
            ADD_FAILURE() << "a missing server file was accepted";
        } catch (const EDatabaseError &error) {
            // The message must name the missing file, so that an error of another kind does not
            // pass for this one.
            EXPECT_TRUE(error.Message().contains(erpFile + ".nao-existe")) << error.Message().toStdString();
        }
        // The path outlives this connection, so it is reset here lest later setups in the process
        // look for the missing file.
        Db::SetServerDatabase(QString());
        server.close();
    }
    // Removed outside the block, once the server object that used the connection is gone.
    QSqlDatabase::removeDatabase("demo-server");
}

} // namespace

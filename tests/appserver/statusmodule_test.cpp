// The status module against a small fixture database on each engine:
// listing filters, the authority's answers, the status update and the batch
// conclusion, also by two operators at once.

#include <QDate>
#include <QJsonArray>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "datapacket.h"
#include "fixture.h"
#include "sefazsim.h"
#include "statusmodule.h"
#include "wireformat.h"

namespace {

// Every element becomes a JSON string, so this helper cannot produce a null or a number. The tests
// on nulls and on arguments of the wrong type build their arrays by hand.
QJsonArray Args(const QStringList &texts)
{
    QJsonArray array;
    for (const QString &text : texts)
        array.append(text);
    return array;
}

// The operator the calls act for, logged in as the server would have him.
TCallContext Caller()
{
    TCallContext caller;
    caller.operador = QStringLiteral("OPER01");
    return caller;
}

// Each call goes through Invoke by method name, as a remote request would, with the operator taken
// from Caller(). The context leaves jsonText and writeId at their defaults. Tests that need either
// one set them on a context of their own.
TRemoteReturn Call(TStatusModule &module, const QString &method, const QStringList &args)
{
    return module.Invoke(method, Args(args), Caller());
}

QStringList Texts(const QJsonValue &value)
{
    QStringList texts;
    // An element that is not a text is shown by its QJsonValue type number, so a number reads
    // "<2>". A reply of the wrong shape then fails a comparison visibly instead of passing as an
    // empty text. A value that is no array at all gives an empty list.
    for (const QJsonValue &item : value.toArray())
        texts.append(item.isString() ? item.toString() : QStringLiteral("<%1>").arg(int(item.type())));
    return texts;
}

// "name kind size, ..." of a packet's field list.
std::string FieldList(const TDataPacket &packet)
{
    QStringList parts;
    for (const TPacketField &field : packet.fields)
        parts.append(QStringLiteral("%1 %2 %3").arg(field.name, FieldKindName(field.kind)).arg(field.size));
    return parts.join(QStringLiteral(", ")).toStdString();
}

// The row must exist, because QList::at does not accept an index past the end. Callers compare the
// row count with ASSERT first or loop up to rows.size().
QString Column(const TDataPacket &packet, int row, const char *name)
{
    return packet.rows.at(row).at(packet.IndexOf(QString::fromLatin1(name)));
}

// An access key of the fixture's São Paulo registration.
QString Key(const QString &number, const QString &cUF = QStringLiteral("35"))
{
    // The parts make 43 characters: 2 for the state, 4, 14, 5, 9 for the number, 1 and 8.
    // KeyWithDigit adds the check digit as the 44th. `number` therefore has to be nine digits
    // long, or every later position shifts.
    return KeyWithDigit(cUF + QStringLiteral("2603") + QStringLiteral("45987321000160") + QStringLiteral("55001")
                        + number + QStringLiteral("1") + QStringLiteral("12345678"));
}

// An invoice of its own for one row of a table (defined below).
void AddInvoice(TErpFixture &db, const QString &lancto, const QString &number, const char *stored,
                const char *inscricao, const char *lote);

// The real authority behind it, and every request it was asked.
class TCountingAuthority : public IAuthority {
public:
    // Only a reference is kept, so the inner authority has to outlive this object. In the tests it
    // is the fixture's `sefaz`, which outlives any local of a test body.
    explicit TCountingAuthority(const IAuthority &inner) : m_inner(inner) {}
    TSefazAnswer QueryStatus(const TSefazRequest &request) const override
    {
        {
            // The inner block releases the mutex before the query is forwarded, so the lock covers
            // the list and not the authority's work. The request is noted first and therefore
            // counts even if the inner authority throws.
            const std::lock_guard lock(m_mutex);
            m_requests.append(request);
        }
        return m_inner.QueryStatus(request);
    }
    // Returns a copy taken under the lock, so the caller can read it while other calls are being
    // recorded. The copy is a temporary: take an element by value rather than keeping a reference
    // into it.
    QList<TSefazRequest> Requests() const
    {
        const std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    const IAuthority &m_inner;
    mutable std::mutex m_mutex;
    mutable QList<TSefazRequest> m_requests;
};

// The same text as in Caller(). It is also passed as the first argument of the writing calls and
// later compared with CDOPERULTATU, so both places must change together.
const QString Operador = QStringLiteral("OPER01");
// SetUp stores this value as the certificate of registration IE1, so a caller passing it agrees
// with the database. Tests that need a disagreement pass another text or use IE2, which has none.
const QString Cert = QStringLiteral("5A3F9C0D7E21B84466C1A0F2938D7B15");

// What the authority holds for a row's key.
struct TAuthorityRecord {
    const char *status = nullptr;       // the protocol's code; nullptr: the key is not held
    const char *ambiente = "2";         // where it is held
    const char *cancellation = nullptr; // a cancellation event's code, if any
};

class StatusModuleTest : public ::testing::Test {
protected:
    // The module gets the same connection name as the simulated authority, so rows a test puts in
    // the SEFAZ_ tables through `db` are what the module's queries are answered from.
    StatusModuleTest()
        : sefaz(db.ConnectionName())
        , module(db.ConnectionName(), sefaz)
    {
    }

    void SetUp() override
    {
        KV_SKIP_WITHOUT_ENGINE();
        // The registry the invoices refer to (the server engines hold every
        // reference), then company 01, registrations IE1/IM1, series 1 and 2;
        // period 10/03 to 20/03 holds L1, L2, L5 and L6.
        db.Exec({
            QStringLiteral("INSERT INTO EMPRESA (CDEMPRESA, NMRAZSOCEMPR) VALUES ('01', 'Empresa 01')"),
            QStringLiteral("INSERT INTO ESTADO (CDPAIS, SGESTADO, NMESTADO, CDESTADOIBGE) VALUES ('105', 'SP', 'São Paulo', '35')"),
            QStringLiteral("INSERT INTO INSCRESTAD (CDEMPRESA, CDINSCESTA, NRSERIECERTIFIC, IDTPAMBIENTENFE,"
                           " SGESTADO, CDPAIS) VALUES ('01', 'IE1', '%1', '2', 'SP', '105')").arg(Cert),
            // A registration without its certificate: the authority refuses
            // every query made for it.
            QStringLiteral("INSERT INTO INSCRESTAD (CDEMPRESA, CDINSCESTA, IDTPAMBIENTENFE, SGESTADO, CDPAIS)"
                           " VALUES ('01', 'IE2', '2', 'SP', '105')"),
            QStringLiteral("INSERT INTO SERIENF (CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE) VALUES ('01', 'IE1', 'IM1', '1')"),
            QStringLiteral("INSERT INTO SERIENF (CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE) VALUES ('01', 'IE2', 'IM1', '1')"),
            QStringLiteral("INSERT INTO SERIENF (CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE) VALUES ('01', 'IE1', 'IM1', '2')"),
            QStringLiteral("INSERT INTO FILIAL (CDFILIAL, NMFILIAL, CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE)"
                           " VALUES ('0001', 'Matriz', '01', 'IE1', 'IM1', '1')"),
            QStringLiteral("INSERT INTO FILIAL (CDFILIAL, NMFILIAL, CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE)"
                           " VALUES ('0002', 'Filial', '01', 'IE1', 'IM1', '1')"),
            QStringLiteral("INSERT INTO LOTENFE VALUES ('LOTE1', '0001', 'C', '2026-03-01')"),
            QStringLiteral("INSERT INTO LOTENFE VALUES ('LOTE2', '0001', 'A', NULL)"),
            QStringLiteral("INSERT INTO LOTENFE VALUES ('LOTE3', '0002', 'A', NULL)"),
            Insert("0001", "L1", "000000010", Key("000000010"), "A", "P", "1", "2026-03-10", "LOTE1"),
            Insert("0001", "L2", "000000011", Key("000000011"), "T", "P", "1", "2026-03-20", "LOTE2"),
            Insert("0001", "L3", "000000012", Key("000000012"), "A", "P", "1", "2026-03-09", "LOTE1"),
            Insert("0001", "L4", "000000013", Key("000000013"), "A", "P", "1", "2026-03-21", "LOTE1"),
            Insert("0001", "L5", "000000010", Key("000000110"), "A", "P", "2", "2026-03-15", "LOTE1"),
            Insert("0002", "L6", "000000010", Key("000000210"), "T", "P", "1", "2026-03-15", "LOTE3"),
            Insert("0001", "L7", "000000014", Key("000000014"), "T", "P", "1", "2026-03-15", ""),
        });
    }

    // Registration IE1 and emission type '1' are fixed here. Number and key are separate
    // parameters because the fixture repeats numbers: L1, L5 and L6 all carry 000000010, while
    // their keys are built from 000000010, 000000110 and 000000210. This lets the tests tell a
    // filter by number from a filter by key.
    static QString Insert(const char *filial, const char *lancto, const char *numero, const QString &chave,
                          const char *statusNfe, const char *status, const char *serie, const char *emissao,
                          const char *lote)
    {
        // The values are pasted between quotes, so none of them may contain an apostrophe. The
        // single arg() call replaces all nine places at once, which keeps a value from being taken
        // for a place marker. An empty `lote` becomes an unquoted NULL, meaning an invoice without
        // a batch.
        return QStringLiteral("INSERT INTO NOTAFISCAL (CDFILIAL, NRLANCTONF, NRNOTAFISCALELE, NRACESSONFE,"
                              " IDTIPOEMISNFE, IDSTATUSNFE, IDSTATUS, CDEMPRESA, CDINSCESTA, CDINSCMUNI,"
                              " CDSERIE, DTEMISSAO, NRLOTENFE) VALUES ('%1', '%2', '%3', '%4', '1', '%5',"
                              " '%6', '01', 'IE1', 'IM1', '%7', '%8', %9)")
            .arg(QLatin1String(filial), QLatin1String(lancto), QLatin1String(numero), chave,
                 QLatin1String(statusNfe), QLatin1String(status), QLatin1String(serie),
                 QLatin1String(emissao),
                 *lote ? QStringLiteral("'%1'").arg(QLatin1String(lote)) : QStringLiteral("NULL"));
    }

    // Makes the simulated authority hold a key in one environment. Without such a row the key is
    // answered with 217, not held. Protocol number and time are the same for every key, so tests
    // can compare them as constants.
    void HoldAtAuthority(const QString &key, const char *ambiente, const char *cdStatus)
    {
        db.Exec(QStringLiteral("INSERT INTO SEFAZ_NFE VALUES ('%1', '%2', '135260000000001',"
                               " '2026-03-15T10:00:00', '%3', 'Texto do status %3')")
                    .arg(key, QLatin1String(ambiente), QLatin1String(cdStatus)));
    }

    // One insert serves both kinds of event: type 110110 comes back in the correction packet and
    // 110111 in the cancellation packet, each showing its own text column. The event is always
    // stored for environment 2. The sequence also ends the protocol number, so sequence 1 gives
    // 135260000000091.
    void AddEvent(const QString &key, const char *tpEvento, const char *seq, const char *cdStatus)
    {
        db.Exec(QStringLiteral("INSERT INTO SEFAZ_EVENTO (NRACESSONFE, TPEVENTO, NRSEQUENCIA, CDAMBIENTE,"
                               " CDPROTOCOLO, DTHRPROTOCOLO, DSCORRECAO, DSCONDUSO, DSMOTCANCELA, CDSTATUS,"
                               " DSSTATUS) VALUES ('%1', '%2', '%3', '2', '13526000000009%3',"
                               " '2026-03-16T11:00:00', 'Correção %3', 'Condições de uso',"
                               " 'Motivo do cancelamento', '%4', 'Evento registrado e vinculado a NF-e')")
                    .arg(key, QLatin1String(tpEvento), QLatin1String(seq), QLatin1String(cdStatus)));
    }

    // A table row's invoice, number `series` * 100 + `row`, and what the
    // authority holds for its key; its NRLANCTONF and number.
    std::pair<QString, QString> AddRow(char prefix, int series, int row, const char *stored, const char *inscricao,
                                       const char *lote, const TAuthorityRecord &authority);

    // The parameters are ordered by how often tests vary them, not as the method takes them. The
    // list below puts them in the method's order, with the key third and the registration last.
    static QStringList SituacaoArgs(const QString &key, const QString &ambiente = QStringLiteral("2"),
                                    const QString &cert = Cert, const QString &ibge = QStringLiteral("35"),
                                    const QString &empresa = QStringLiteral("01"),
                                    const QString &inscricao = QStringLiteral("IE1"))
    {
        return {ambiente, cert, key, QStringLiteral("SP"), empresa, ibge, QStringLiteral("1"), inscricao};
    }

    QStringList Situacao(const QString &key, const QString &ambiente = QStringLiteral("2"),
                         const QString &cert = Cert, const QString &ibge = QStringLiteral("35"),
                         const QString &empresa = QStringLiteral("01"),
                         const QString &inscricao = QStringLiteral("IE1"))
    {
        return Texts(Call(module, QStringLiteral("GetSituacao"),
                          SituacaoArgs(key, ambiente, cert, ibge, empresa, inscricao))
                         .value);
    }

    // The module is a parameter so that a test can act through a second connection. `seen` is the
    // status the operator had on screen, `letter` the one he wants recorded.
    TRemoteReturn AtualSitu(TStatusModule &on, const char *filial, const char *lancto, const char *seen,
                            const char *letter)
    {
        // The key argument is that of 000000010 whatever the invoice. Updates of L2 through this
        // helper still succeed when only the key of 000000011 is held, so branch and entry number
        // pick the invoice here, not this argument. The letter sits at index 4, the position at
        // which the reply writes it back.
        return Call(on, QStringLiteral("GetAtual_Situ"),
                    {Operador, QLatin1String(filial), QLatin1String(lancto), QLatin1String(seen),
                     QLatin1String(letter), QStringLiteral("2"), Cert, Key("000000010"), QStringLiteral("SP"),
                     QStringLiteral("35"), QStringLiteral("1"), QStringLiteral("01"), QStringLiteral("IE1")});
    }

    // This method takes no access key and no emission type: the caller names the invoice by branch
    // and entry number only. The environment passed here is 2, the same as IE1's stored one.
    QStringList AtualizaLote(const char *filial, const char *lancto)
    {
        return Texts(Call(module, QStringLiteral("AtualizaLoteNFe"),
                          {Operador, QLatin1String(filial), QLatin1String(lancto), QStringLiteral("2"), Cert,
                           QStringLiteral("SP"), QStringLiteral("35"), QStringLiteral("01"),
                           QStringLiteral("IE1")})
                         .value);
    }

    QString StatusOf(const char *filial, const char *lancto) const
    {
        return db.Value(QStringLiteral("SELECT IDSTATUSNFE FROM NOTAFISCAL WHERE CDFILIAL = '%1' AND NRLANCTONF = '%2'")
                            .arg(QLatin1String(filial), QLatin1String(lancto)));
    }

    // Gives situation and conclusion date in one text, such as "C 2026-03-01", or "A -" for an
    // open batch. COALESCE is needed because joining a NULL date with || makes the whole text NULL
    // in standard SQL, and the situation would be lost with it.
    QString Lote(const char *lote) const
    {
        return db.Value(QStringLiteral("SELECT IDSITUACAO || ' ' || COALESCE(CAST(DTCONCLUSAO AS VARCHAR(10)), '-')"
                                       " FROM LOTENFE"
                                       " WHERE NRLOTENFE = '%1'").arg(QLatin1String(lote)));
    }

    // The declaration order matters. Members are built in this order and destroyed in reverse:
    // `sefaz` needs the connection name of `db`, and `module` is given `sefaz`, so each must still
    // exist while the later ones do.
    TErpFixture db;
    TSefazSim sefaz;
    TStatusModule module;
};

TEST_F(StatusModuleTest, GetNotaFiscalFiltersByPeriodSeriesNumberAndKey)
{
    // Each case gives only the arguments that vary. Company and the two registrations are put in
    // between when the call is built, so index 2 here is argument 5 there.
    struct Case {
        const char *name;
        QStringList args; // dataIni, dataFin, serie, numero, modo, chave
        QStringList expected; // CDFILIAL/NRLANCTONF in order
    };
    const QString ini = QStringLiteral("2026-03-10");
    const QString fin = QStringLiteral("2026-03-20");
    const QString n10 = QStringLiteral("000000010");
    // Number 000000010 belongs to both L1 and L6, so their order shows the tie being broken by
    // branch. L3 on the 9th and L4 on the 21st lie one day outside the bounds. An empty number
    // means no filter in mode N, but matches nothing in mode S. In mode S the key "T" stands for
    // every key.
    const Case cases[] = {
        {"mode N, empty number: the whole period, bounds included, by number then branch",
         {ini, fin, "1", "", "N", ""}, {"0001/L1", "0002/L6", "0001/L2", "0001/L7"}},
        {"mode N with a number", {ini, fin, "1", n10, "N", ""}, {"0001/L1", "0002/L6"}},
        {"mode S, key T: every invoice of that number", {ini, fin, "1", n10, "S", "T"}, {"0001/L1", "0002/L6"}},
        {"mode S with a key: only that invoice", {ini, fin, "1", n10, "S", Key("000000210")}, {"0002/L6"}},
        {"mode S with another invoice's key", {ini, fin, "1", n10, "S", Key("000000011")}, {}},
        {"mode S ignores the period's other numbers", {ini, fin, "1", "", "S", "T"}, {}},
        {"a one-day period on the first bound", {ini, ini, "1", "", "N", ""}, {"0001/L1"}},
        {"a one-day period on the last bound", {fin, fin, "1", "", "N", ""}, {"0001/L2"}},
        {"a wider period takes the days before and after", {"2026-03-09", "2026-03-21", "1", "", "N", ""},
         {"0001/L1", "0002/L6", "0001/L2", "0001/L3", "0001/L4", "0001/L7"}},
        {"another series only lists its own", {ini, fin, "2", "", "N", ""}, {"0001/L5"}},
        {"a number nobody has", {ini, fin, "1", "000000099", "S", "T"}, {}},
        {"a quote in the number is a value, not SQL", {ini, fin, "1", "'OR'1'='1", "N", ""}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Nine arguments: the two dates, company, state registration, municipal registration,
        // series, number, mode and key.
        const QStringList args{c.args[0], c.args[1], "01", "IE1", "IM1", c.args[2], c.args[3], c.args[4], c.args[5]};
        const TDataPacket packet = TDataPacket::FromJson(Call(module, "GetNotaFiscal", args).value);
        // Checked in every case, including those without rows: an empty listing still has to
        // declare its fields, because the receiver learns names and sizes from the packet alone.
        EXPECT_EQ(FieldList(packet), "CDFILIAL string 4, NRLANCTONF string 10, NRNOTAFISCALELE string 9, "
                                     "NRACESSONFE string 50, IDTIPOEMISNFE string 1, IDSTATUSNFE string 1, "
                                     "IDSTATUS string 1");
        QStringList got;
        for (int row = 0; row < packet.rows.size(); ++row)
            got.append(Column(packet, row, "CDFILIAL") + "/" + Column(packet, row, "NRLANCTONF"));
        // Comparing one joined text checks content, order and length together, and a failure
        // prints both listings in readable form.
        EXPECT_EQ(got.join(' ').toStdString(), c.expected.join(' ').toStdString());
    }
}

TEST_F(StatusModuleTest, GetNotaFiscalRowCarriesTheInvoiceColumns)
{
    const TDataPacket packet = TDataPacket::FromJson(
        Call(module, "GetNotaFiscal",
             {"2026-03-10", "2026-03-20", "01", "IE1", "IM1", "1", "000000011", "S", "T"})
            .value);
    // An ASSERT, so that a wrong row count ends the test before rows.at(0) is reached with no row
    // to return.
    ASSERT_EQ(packet.rows.size(), 1);
    EXPECT_EQ(packet.rows.at(0), QStringList({"0001", "L2", "000000011", Key("000000011"), "1", "T", "P"}));
}

// The listing the server writes straight as text is, byte for byte, the
// text of the tree other callers get, whatever the columns hold.
TEST_F(StatusModuleTest, GetNotaFiscalWrittenAsTextIsItsTreesText)
{
    // Holds what a hand-written JSON text could get wrong: quotes, a backslash, tab, newline, two
    // other control characters, accented letters, and two characters that take a surrogate pair
    // each in UTF-16.
    const QString odd = QStringLiteral("Sé \"aspas\" 'apóstrofo' \\ barra\t\n\x01\x1f fim 😀 𝄞");
    // The value is bound because it contains an apostrophe, which would end the literal if it were
    // pasted into the statement as the other fixture values are. The same statement sets the
    // status to NULL, so the listing also has a column without a value.
    QSqlQuery update(db.Db());
    ASSERT_TRUE(update.prepare(QStringLiteral("UPDATE NOTAFISCAL SET NRACESSONFE = :P_CHAVE, IDSTATUSNFE = NULL"
                                              " WHERE CDFILIAL = '0001' AND NRLANCTONF = 'L7'")));
    update.bindValue(QStringLiteral(":P_CHAVE"), odd);
    ASSERT_TRUE(update.exec()) << update.lastError().text().toStdString();

    TCallContext asText = Caller();
    // This flag is the only difference between the two calls below. With it the module fills
    // `json` with finished text; the other call is read through the `value` tree.
    asText.jsonText = true;
    // The three listings give four rows, one row and none, so the separators between rows and the
    // empty list are compared as well.
    const QStringList listings[] = {
        {"2026-03-10", "2026-03-20", "01", "IE1", "IM1", "1", "", "N", ""},
        {"2026-03-10", "2026-03-20", "01", "IE1", "IM1", "1", "000000014", "S", "T"},
        {"2026-03-10", "2026-03-20", "01", "IE1", "IM1", "1", "000000099", "S", "T"},
    };
    for (const QStringList &args : listings) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const TRemoteReturn tree = module.Invoke("GetNotaFiscal", Args(args), Caller());
        const TRemoteReturn text = module.Invoke("GetNotaFiscal", Args(args), asText);
        // Makes sure that the text form was really produced, so that the comparison below is
        // between two different ways of writing the reply.
        ASSERT_FALSE(text.json.isEmpty());
        // Both sides are complete frames with the same id 5. Comparing the encoded frames rather
        // than the rows also covers the envelope and the written-back arguments.
        EXPECT_EQ(EncodeCallResultFrame(5, text.json, text.out),
                  EncodeFrame(MakeResult(5, MakeCallResult(tree.value, tree.out))));
    }
    // Equal frames alone would also pass if both forms lost the same characters. This reads the
    // tree back and checks that the odd text survived. The NULL status is compared with QString(),
    // which in Qt equals an empty text too, so the two are not told apart here.
    const TDataPacket period = TDataPacket::FromJson(module.Invoke("GetNotaFiscal", Args(listings[0]), Caller()).value);
    ASSERT_EQ(period.rows.size(), 4);
    EXPECT_EQ(period.rows.at(3), QStringList({"0001", "L7", "000000014", odd, "1", QString(), "P"}));
}

TEST_F(StatusModuleTest, GetNotaFiscalRefusesBadDatesAndModes)
{
    // One wrong thing per line: a date in day/month/year form, an empty last date, and a mode that
    // is neither N nor S. The other arguments are valid, so the refusal can only come from that
    // one.
    const QStringList bad[] = {
        {"16/03/2026", "2026-03-20", "01", "IE1", "IM1", "1", "", "N", ""},
        {"2026-03-10", "", "01", "IE1", "IM1", "1", "", "N", ""},
        {"2026-03-10", "2026-03-20", "01", "IE1", "IM1", "1", "", "X", ""},
    };
    for (const QStringList &args : bad) {
        SCOPED_TRACE(args.join(',').toStdString());
        try {
            Call(module, "GetNotaFiscal", args);
            // Without this line a call that returned normally would skip the handler and the test
            // would pass with nothing checked.
            ADD_FAILURE() << "accepted";
        } catch (const TRemoteError &error) {
            // -32602 is the JSON-RPC code for invalid parameters, which sets a caller's mistake
            // apart from a database failure, reported as -32000.
            EXPECT_EQ(error.Code(), -32602);
        }
    }
}

TEST_F(StatusModuleTest, GetSituacaoAnswersWithTheAuthorityRecords)
{
    const QString key = Key("000000010");
    HoldAtAuthority(key, "2", "100");
    // Sequences are text: 10 must follow 2.
    AddEvent(key, "110110", "10", "135");
    // The sequences are inserted as 10, 2, 1, so a listing in insertion order would not pass
    // either.
    AddEvent(key, "110110", "2", "135");
    AddEvent(key, "110110", "1", "135");
    AddEvent(key, "110111", "1", "135");

    const TRemoteReturn reply = Call(module, "GetSituacao",
                                     {"2", Cert, key, "SP", "01", "35", "1", "IE1"});
    const QJsonArray array = reply.value.toArray();
    // A successful reply has five elements: "S", the current status, then the authorisation,
    // correction and cancellation packets. A refusal has two, "N" and the reason. The ASSERT
    // guards the at() calls below.
    ASSERT_EQ(array.size(), 5);
    EXPECT_EQ(array.at(0).toString(), "S");
    // The protocol itself says 100. Event 110111 with code 135 turns the current status into 101,
    // while the authorisation packet below still shows the protocol's own 100.
    EXPECT_EQ(array.at(1).toString(), "101") << "a registered cancellation is the current status";

    const TDataPacket auth = TDataPacket::FromJson(array.at(2));
    EXPECT_EQ(FieldList(auth), "CDAMBIENTE string 1, CDPROTOCOLO string 15, DTHRPROTOCOLO string 19, "
                               "CDSTATUS string 3, DSSTATUS memo 255, NRACESSONFE string 44");
    ASSERT_EQ(auth.rows.size(), 1);
    // The stored time 2026-03-15T10:00:00 is shown as 15/03/2026 10:00:00, which is 19 characters
    // and fits the declared size of the field.
    EXPECT_EQ(auth.rows.at(0), QStringList({"2", "135260000000001", "15/03/2026 10:00:00", "100",
                                            "Texto do status 100", key}));

    const TDataPacket cce = TDataPacket::FromJson(array.at(3));
    EXPECT_EQ(FieldList(cce), "CDAMBIENTE string 1, NRSEQUENCIA string 2, DTHRPROTOCOLO string 19, "
                              "CDPROTOCOLO string 15, DSCORRECAO memo 1000, DSCONDUSO memo 1000, "
                              "CDSTATUS string 3, DSSTATUS string 255, NRACESSONFE string 44");
    ASSERT_EQ(cce.rows.size(), 3);
    // The three sequences joined: 1, 2 and 10 give "1210". Sorting them as texts would give 1, 10,
    // 2 and so "1102".
    EXPECT_EQ(Column(cce, 0, "NRSEQUENCIA") + Column(cce, 1, "NRSEQUENCIA") + Column(cce, 2, "NRSEQUENCIA"),
              "1210");
    EXPECT_EQ(cce.rows.at(0), QStringList({"2", "1", "16/03/2026 11:00:00", "135260000000091", "Correção 1",
                                           "Condições de uso", "135", "Evento registrado e vinculado a NF-e",
                                           key}));

    const TDataPacket cancel = TDataPacket::FromJson(array.at(4));
    EXPECT_EQ(FieldList(cancel), "CDAMBIENTE string 1, DTHRPROTOCOLO string 19, CDPROTOCOLO string 15, "
                                 "DSMOTCANCELA memo 255, CDSTATUS string 3, DSSTATUS memo 255, "
                                 "NRACESSONFE string 44");
    ASSERT_EQ(cancel.rows.size(), 1);
    EXPECT_EQ(Column(cancel, 0, "DSMOTCANCELA"), "Motivo do cancelamento");
}

TEST_F(StatusModuleTest, GetSituacaoCurrentStatusFollowsProtocolAndCancellation)
{
    struct Case {
        const char *name;
        const char *number;
        const char *protocolStatus;
        const char *cancellationStatus; // nullptr: none
        const char *expected;
    };
    // A cancellation decides over the protocol: 100 with event code 135 becomes 101, and with 155
    // it becomes 151. Without a cancellation the protocol's code is passed on unchanged, denials
    // included.
    const Case cases[] = {
        {"authorised", "000000020", "100", nullptr, "100"},
        {"denied", "000000021", "110", nullptr, "110"},
        {"denied for the recipient", "000000022", "302", nullptr, "302"},
        {"cancelled", "000000023", "100", "135", "101"},
        {"cancelled after the deadline", "000000024", "100", "155", "151"},
    };
    int row = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString key = Key(QLatin1String(c.number));
        // The ERP must know the invoice before the authority is asked, so each case first stores
        // its own, S1 to S5. Skipping this would give the "não está cadastrada" refusal instead of
        // a status.
        AddInvoice(db, QStringLiteral("S%1").arg(++row), QLatin1String(c.number), "T", "IE1", "");
        HoldAtAuthority(key, "2", c.protocolStatus);
        if (c.cancellationStatus)
            AddEvent(key, "110111", "1", c.cancellationStatus);
        const QJsonArray reply = Call(module, "GetSituacao", {"2", Cert, key, "SP", "01", "35", "1", "IE1"})
                                     .value.toArray();
        ASSERT_EQ(reply.size(), 5) << Texts(reply).join('|').toStdString();
        EXPECT_EQ(reply.at(1).toString().toStdString(), c.expected);
        const TDataPacket cce = TDataPacket::FromJson(reply.at(3));
        EXPECT_EQ(cce.fields.size(), 9) << "an empty packet still declares its fields";
        EXPECT_TRUE(cce.rows.isEmpty());
        // The cancellation packet has a row exactly when the case added an event. The correction
        // packet stays empty in every case, because no 110110 event is stored here.
        EXPECT_EQ(TDataPacket::FromJson(reply.at(4)).rows.size(), c.cancellationStatus ? 1 : 0);
    }
}

// Only an invoice of the company and registration asked: anything else is
// refused before the authority is asked.
TEST_F(StatusModuleTest, GetSituacaoRefusals)
{
    const QString held = Key("000000010");
    HoldAtAuthority(held, "2", "100");
    // IE2 was set up without a certificate. The key is held as 100, so the 280 refusal expected
    // below can only come from the registration.
    AddInvoice(db, "R1", "000000030", "T", "IE2", "");
    HoldAtAuthority(Key("000000030"), "2", "100");
    AddInvoice(db, "R2", "000000031", "T", "IE1", "");
    QString wrongDigit = Key("000000031");
    // Index 43 is the last of the 44 characters, the check digit. It becomes 1 if it was 0 and 0
    // otherwise, so it always differs from the right one.
    wrongDigit[43] = QLatin1Char(wrongDigit.at(43) == QLatin1Char('0') ? '1' : '0');
    // The ERP row has to carry the wrong key as well. Otherwise the module would refuse the key as
    // unknown, and the authority's own check of the digit would not be reached.
    db.Exec(QStringLiteral("UPDATE NOTAFISCAL SET NRACESSONFE = '%1' WHERE NRLANCTONF = 'R2'").arg(wrongDigit));

    // Builds the module's own refusal, in which the company and registration are those named by
    // the caller and not those stored with the invoice.
    const auto notInErp = [](const QString &chave, const char *empresa, const char *inscricao) {
        return QStringLiteral("Consulta recusada: a NF-e de chave %1 não está cadastrada no ERP para a empresa %2 "
                              "e a inscrição estadual %3.")
            .arg(chave, QLatin1String(empresa), QLatin1String(inscricao));
    };
    struct Case {
        const char *name;
        QStringList args;
        QString expected;
        bool asked; // the authority was asked
    };
    const QString made = Key("000000099");
    // The first five cases end in the module and leave the authority unasked; the last three pass
    // the ERP lookup and bring back the authority's own code and text. In the message an empty key
    // shows as "(vazia)", and a key of 70 characters is cut to 60 followed by "...".
    const Case cases[] = {
        {"a well-formed key the ERP does not hold", SituacaoArgs(made), notInErp(made, "01", "IE1"), false},
        {"an invoice of the ERP named under another registration", SituacaoArgs(held, "2", Cert, "35", "01", "IE2"),
         notInErp(held, "01", "IE2"), false},
        {"an invoice of the ERP named under another company", SituacaoArgs(held, "2", Cert, "35", "02", "IE1"),
         notInErp(held, "02", "IE1"), false},
        {"empty key", SituacaoArgs(""), notInErp("(vazia)", "01", "IE1"), false},
        {"a key far too long", SituacaoArgs(QString(70, QLatin1Char('9'))),
         notInErp(QString(60, QLatin1Char('9')) + "...", "01", "IE1"), false},
        {"an invoice the authority never received", SituacaoArgs(Key("000000011")),
         "217 - Rejeição: NF-e não consta na base de dados da SEFAZ", true},
        {"an invoice whose registration has no certificate", SituacaoArgs(Key("000000030"), "2", Cert, "35", "01", "IE2"),
         "280 - Rejeição: Certificado Transmissor inválido", true},
        {"an invoice stored with a wrong check digit", SituacaoArgs(wrongDigit),
         "236 - Rejeição: Chave de Acesso com dígito verificador inválido", true},
    };
    // The counting authority passes every request on to `sefaz`, so replies are the real ones. It
    // must be declared before `counted`, which is given it and is destroyed first.
    TCountingAuthority counting(sefaz);
    TStatusModule counted(db.ConnectionName(), counting);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The list grows over all cases, so each one looks at the difference. A refusal with the
        // right text but a needless query would still fail.
        const qsizetype before = counting.Requests().size();
        EXPECT_EQ(Texts(Call(counted, QStringLiteral("GetSituacao"), c.args).value), QStringList({"N", c.expected}));
        EXPECT_EQ(counting.Requests().size() - before, c.asked ? 1 : 0);
    }
}

// The request is what the database holds for the invoice: the caller's
// environment, certificate, state and emission type are not used.
TEST_F(StatusModuleTest, GetSituacaoAsksWithWhatTheDatabaseHolds)
{
    const QString held = Key("000000010");
    HoldAtAuthority(held, "2", "100");
    // SetUp stored emission type 1, and SituacaoArgs also sends 1. After this update a 6 in the
    // request can only have come from the database.
    db.Exec("UPDATE NOTAFISCAL SET IDTIPOEMISNFE = '6' WHERE NRLANCTONF = 'L1'");
    // The first caller agrees with the database. The others differ in environment, certificate or
    // state code, yet each must produce the identical request. Environment 1 shows it best:
    // nothing is held there, and the reply is still 100.
    const QStringList callers[] = {
        SituacaoArgs(held),
        SituacaoArgs(held, "1"),
        SituacaoArgs(held, "3"),
        SituacaoArgs(held, "2", ""),
        SituacaoArgs(held, "2", "OUTRO-CERTIFICADO", "41"),
    };
    TCountingAuthority counting(sefaz);
    TStatusModule counted(db.ConnectionName(), counting);
    for (const QStringList &args : callers) {
        SCOPED_TRACE(args.join('|').toStdString());
        const QStringList reply = Texts(Call(counted, QStringLiteral("GetSituacao"), args).value);
        ASSERT_GE(reply.size(), 2);
        EXPECT_EQ(reply.at(0), "S");
        EXPECT_EQ(reply.at(1), "100");
        ASSERT_FALSE(counting.Requests().isEmpty());
        // Taken by value, since Requests() returns a temporary copy that is gone after this
        // statement.
        const TSefazRequest asked = counting.Requests().last();
        EXPECT_EQ((QStringList{asked.chave, asked.ambiente, asked.certificado, asked.sgEstado, asked.cdEstadoIbge,
                               asked.tipoEmissao, asked.operador}),
                  (QStringList{held, "2", Cert, "SP", "35", "6", Operador}));
    }
}

// The pairs differ in the last character alone, so nothing but the check digit can decide between
// them. Letters enter the sum by their character code: A is 65, which counts as 17.
TEST(SefazSimKeyTest, CheckDigitIsModulo11AndAcceptsAlphanumericCnpj)
{
    EXPECT_TRUE(TSefazSim::IsValidKey("35260345987321000160550010000010011518160166"));
    EXPECT_FALSE(TSefazSim::IsValidKey("35260345987321000160550010000010011518160167"));
    // Letters in the CNPJ count as their code minus 48.
    EXPECT_TRUE(TSefazSim::IsValidKey("35260712ABC34501DE35550010000001231000000076"));
    EXPECT_FALSE(TSefazSim::IsValidKey("35260712ABC34501DE35550010000001231000000075"));
    // Remainders 0 and 1 give the digit 0.
    EXPECT_EQ(TSefazSim::CheckDigit(u"4126039056321753000155001000000042187654321"), QLatin1Char('3'));
}

TEST_F(StatusModuleTest, GetAtualSituUpdatesAndWritesTheLetterBack)
{
    // Both rows are needed for letter C: the protocol shows that the authority holds the invoice,
    // and the event makes its status a cancellation. With the protocol alone the update would be
    // refused.
    HoldAtAuthority(Key("000000010"), "2", "100");
    AddEvent(Key("000000010"), "110111", "1", "135");
    const TRemoteReturn reply = AtualSitu(module, "0001", "L1", "A", "C");
    EXPECT_EQ(Texts(reply.value), QStringList({"S"}));
    // `out` is keyed by argument position counted from 0, so 4 is the fifth argument, the letter.
    // The ASSERT keeps a missing entry from being read as an empty text below.
    ASSERT_TRUE(reply.out.contains(4));
    EXPECT_EQ(reply.out.value(4).toString(), "C");
    EXPECT_EQ(StatusOf("0001", "L1"), "C");
    EXPECT_EQ(db.Value("SELECT CDOPERULTATU FROM NOTAFISCAL WHERE NRLANCTONF = 'L1'"), Operador);
    EXPECT_EQ(StatusOf("0001", "L3"), "A") << "only that invoice";
}

TEST_F(StatusModuleTest, GetAtualSituRefusesAStatusAnotherUserChanged)
{
    // Two operators saw L2 as transmitted; the first one's update wins.
    HoldAtAuthority(Key("000000011"), "2", "100");
    // A second module on its own connection sees what the first one has committed, as another
    // operator's session would, rather than sharing one transaction state.
    const QString otherConnection = db.OpenAnotherConnection();
    const TSefazSim otherSefaz(otherConnection);
    TStatusModule other(otherConnection, otherSefaz);
    EXPECT_EQ(Texts(AtualSitu(other, "0001", "L2", "T", "A").value), QStringList({"S"}));

    // This operator still believes L2 is T, but it is A by now, so the comparison with `seen`
    // fails. The authority does not report a denial either, yet the reply names the other user's
    // change: the check of the seen status decides the answer.
    const TRemoteReturn late = AtualSitu(module, "0001", "L2", "T", "D");
    EXPECT_EQ(Texts(late.value),
              QStringList({"N", "A situação da nota fiscal foi alterada por outro usuário. Consulte novamente."}));
    // A refusal writes no argument back, so the caller's letter is not replaced by a status that
    // was not recorded.
    EXPECT_TRUE(late.out.isEmpty());
    EXPECT_EQ(StatusOf("0001", "L2"), "A");
}

// One call of another operator of the application server: a status module
// of its own on a connection of its own, in a thread of its own.
struct TOperatorCall {
    QString operador;
    QString method;
    QStringList args;
    QStringList reply; // the reply's texts
    QString error;     // what went wrong instead
    QString writeId{}; // the call's identity, if any
    int code = 0;      // the refusal's code, with `error`
};

// The thread works on `database` and `call` by reference. Both have to live until it is joined,
// and `call` must not be read before that, because nothing else orders its writes against the
// reader.
std::thread StartOperator(const TTestDatabase &database, TOperatorCall &call)
{
    return std::thread([&database, &call] {
        // One counter for all threads. It is atomic because two operators start together, and each
        // needs a connection name of its own in Qt's global list.
        static std::atomic<int> counter{0};
        const QString name = QStringLiteral("operador-%1").arg(++counter);
        try {
            // The connection is opened inside the thread because Qt allows a database connection
            // to be used only from the thread that created it.
            database.Connect(name);
            const TSefazSim sefaz(name);
            TStatusModule module(name, sefaz);
            TCallContext context;
            context.operador = call.operador;
            context.writeId = call.writeId;
            call.reply = Texts(module.Invoke(call.method, Args(call.args), context).value);
        } catch (const TRemoteError &error) {
            call.error = error.Message();
            call.code = error.Code();
        } catch (const std::exception &error) {
            call.error = QString::fromUtf8(error.what());
        }
        // Placed after the try block, where the module and the authority are already destroyed. Qt
        // warns when a connection is removed while still in use. This line is reached after a
        // caught failure too.
        QSqlDatabase::removeDatabase(name);
    });
}

// Two operators at once on the same invoice: a third connection holds the
// invoice (and SQLite's write lock) while both calls start, so both are in
// flight together when it lets go. Unless `refusals`, neither may fail.
void RunAtOnce(TErpFixture &db, TOperatorCall &first, TOperatorCall &second, bool refusals = false)
{
    const QString blockerName = db.OpenAnotherConnection();
    {
        // The block ends the life of `blocker` and `hold` before the connection is closed below.
        // The false keeps Qt from trying to open the connection as a side effect of the lookup.
        QSqlDatabase blocker = QSqlDatabase::database(blockerName, false);
        ASSERT_TRUE(blocker.transaction());
        QSqlQuery hold(blocker);
        // Sets a column to its own value: the row is locked and its data stays as it was. The
        // ASSERTs come before the threads start, because leaving the function with a thread not
        // yet joined would end the program.
        ASSERT_TRUE(hold.exec(QStringLiteral("UPDATE NOTAFISCAL SET CDOPERULTATU = CDOPERULTATU"
                                             " WHERE CDFILIAL = '0001' AND NRLANCTONF = 'L2'")))
            << hold.lastError().text().toStdString();
        std::thread a = StartOperator(db.Database(), first);
        std::thread b = StartOperator(db.Database(), second);
        QThread::msleep(300); // lets both reach the held invoice; no outcome depends on it
        // The statement is finished before the rollback, since an active statement can keep a
        // transaction from ending. The rollback then releases both waiting calls.
        hold.finish();
        blocker.rollback();
        // Both threads are joined before any reply is read. Joining is also what makes their
        // writes to `first` and `second` visible here.
        a.join();
        b.join();
    }
    db.CloseConnection(blockerName);
    // When a refusal is an expected outcome, `error` may be filled, and the caller has to judge
    // both calls itself.
    if (refusals)
        return;
    ASSERT_TRUE(first.error.isEmpty()) << first.error.toStdString();
    ASSERT_TRUE(second.error.isEmpty()) << second.error.toStdString();
}

// The arguments for L2 with status T seen and L2's own key. Positions matter to callers: index 2
// is the entry number and index 7 the key, and one test below replaces exactly these two.
QStringList AtualSituArgs(const QString &operador, const char *letter)
{
    return {operador, "0001", "L2", "T", QLatin1String(letter), "2", Cert, Key("000000011"), "SP", "35", "1", "01",
            "IE1"};
}

TEST_F(StatusModuleTest, TwoOperatorsUpdatingOneInvoiceAtOnceLeaveOneClearWinner)
{
    // Both saw the authorisation; only one of them may record it.
    HoldAtAuthority(Key("000000011"), "2", "100");
    TOperatorCall first{"OPER_1", "GetAtual_Situ", AtualSituArgs("OPER_1", "A"), {}, {}};
    TOperatorCall second{"OPER_2", "GetAtual_Situ", AtualSituArgs("OPER_2", "A"), {}, {}};
    RunAtOnce(db, first, second);
    // An ASSERT inside RunAtOnce only leaves that function. Without this check the test would go
    // on with calls that may not have run. The same holds for the other tests that use it.
    if (HasFatalFailure())
        return;

    const QStringList won{"S"};
    const QStringList lost{"N", "A situação da nota fiscal foi alterada por outro usuário. Consulte novamente."};
    // True only if exactly one of the two won: two winners fail it, and so do two losers.
    ASSERT_NE(first.reply == won, second.reply == won)
        << first.reply.join('|').toStdString() << " / " << second.reply.join('|').toStdString();
    const TOperatorCall &winner = first.reply == won ? first : second;
    const TOperatorCall &loser = first.reply == won ? second : first;
    EXPECT_EQ(loser.reply, lost);
    EXPECT_EQ(StatusOf("0001", "L2"), "A");
    // Both operators asked for the same letter, so the status A does not show who wrote it. The
    // stored operator does, and it has to match the call that was told "S".
    EXPECT_EQ(db.Value("SELECT CDOPERULTATU FROM NOTAFISCAL WHERE CDFILIAL = '0001' AND NRLANCTONF = 'L2'"),
              winner.operador);
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM AUDITSITUNFE WHERE NRLANCTONF = 'L2'"), "1");
}

// One identity on two calls at once: exactly one write happens. The same
// call twice gets the one outcome twice; another call with the identity is
// refused, whichever of the two came first.
TEST_F(StatusModuleTest, TwoWritesWithOneIdentityAtOnceWriteOnce)
{
    // Both invoices are held as authorised, so either call would succeed by itself. A refusal can
    // then only be due to the shared identity.
    HoldAtAuthority(Key("000000011"), "2", "100");
    HoldAtAuthority(Key("000000014"), "2", "100");
    const QString id = QStringLiteral("3f2a4c1e-0000-4000-8000-0000000000aa");
    QStringList onL7 = AtualSituArgs(Operador, "A");
    onL7[2] = QStringLiteral("L7");
    onL7[7] = Key("000000014");
    struct Case {
        const char *name;
        QStringList second; // the second call's arguments; the first updates L2
    };
    const Case cases[] = {
        {"the same call twice", AtualSituArgs(Operador, "A")},
        {"another invoice with the same identity", onL7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases use the same identity, so its record in REGESCRITA must go before the next
        // round, or the second case would meet the first one's write. The statuses and the audit
        // are reset so that the counts below start from zero.
        db.Exec({QStringLiteral("UPDATE NOTAFISCAL SET IDSTATUSNFE = 'T' WHERE NRLANCTONF IN ('L2', 'L7')"),
                 QStringLiteral("DELETE FROM AUDITSITUNFE"), QStringLiteral("DELETE FROM REGESCRITA")});
        TOperatorCall first{Operador, "GetAtual_Situ", AtualSituArgs(Operador, "A"), {}, {}, id};
        TOperatorCall second{Operador, "GetAtual_Situ", c.second, {}, {}, id};
        // Refusals are allowed here because in the second case one call has to end with an error.
        RunAtOnce(db, first, second, true);
        if (HasFatalFailure())
            return;
        EXPECT_EQ(db.Value("SELECT COUNT(*) FROM AUDITSITUNFE"), "1");
        EXPECT_EQ(db.Value("SELECT COUNT(*) FROM REGESCRITA"), "1");
        const QString changed = db.Value("SELECT COUNT(*) FROM NOTAFISCAL WHERE NRLANCTONF IN ('L2', 'L7')"
                                         " AND IDSTATUSNFE = 'A'");
        EXPECT_EQ(changed, "1");
        // Identical arguments mean a repeat of the same call. Both get "S" although only one row
        // was written to the audit: the later one receives the earlier outcome instead of the
        // message about another user's change.
        if (c.second == first.args) {
            EXPECT_EQ(first.reply, QStringList({"S"})) << first.error.toStdString();
            EXPECT_EQ(second.reply, QStringList({"S"})) << second.error.toStdString();
            continue;
        }
        // Which call comes first is left to the database, so the roles are read from the replies.
        // The loser must carry the code for a reused identity and no reply, and only the winner's
        // invoice may have moved to A.
        const bool firstWon = first.reply == QStringList({"S"});
        const TOperatorCall &winner = firstWon ? first : second;
        const TOperatorCall &refused = firstWon ? second : first;
        EXPECT_EQ(winner.reply, QStringList({"S"})) << winner.error.toStdString();
        EXPECT_EQ(refused.code, Wire::WriteIdReused) << refused.error.toStdString();
        EXPECT_TRUE(refused.reply.isEmpty());
        EXPECT_EQ(StatusOf("0001", firstWon ? "L2" : "L7"), "A");
    }
}

TEST_F(StatusModuleTest, TwoOperatorsConcludingOneBatchAtOnceConcludeItOnce)
{
    const auto args = [](const QString &operador) {
        return QStringList{operador, "0001", "L2", "2", Cert, "SP", "35", "01", "IE1"};
    };
    // The authority does not hold L2, so concluding its batch LOTE2 also rejects the invoice. Both
    // calls therefore compete for two changes, the status R and the conclusion of the batch.
    TOperatorCall first{"OPER_1", "AtualizaLoteNFe", args("OPER_1"), {}, {}};
    TOperatorCall second{"OPER_2", "AtualizaLoteNFe", args("OPER_2"), {}, {}};
    RunAtOnce(db, first, second);
    if (HasFatalFailure())
        return;

    // Unlike the status update, the later call is no loser: it finds the batch concluded and gives
    // the same answer. The replies cannot show a double write, so the audit is counted below.
    EXPECT_EQ(first.reply, QStringList({"S", "Lote_Concluido"}));
    EXPECT_EQ(second.reply, QStringList({"S", "Lote_Concluido"}));
    EXPECT_EQ(StatusOf("0001", "L2"), "R");
    EXPECT_EQ(Lote("LOTE2"), "C " + QDate::currentDate().toString(Qt::ISODate));
    const QString rejectedBy =
        db.Value("SELECT CDOPERULTATU FROM NOTAFISCAL WHERE CDFILIAL = '0001' AND NRLANCTONF = 'L2'");
    EXPECT_TRUE(rejectedBy == "OPER_1" || rejectedBy == "OPER_2") << rejectedBy.toStdString();
    // The audit shows which call concluded the batch: exactly one.
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM AUDITSITUNFE WHERE NRLOTENFE = 'LOTE2' AND IDLOTECONCLUIDO = 'S'"), "1");
}

TEST_F(StatusModuleTest, GetAtualSituRefusesOtherLettersAndUnknownInvoices)
{
    // R and T are real statuses but may not be requested through this method, which takes A, C and
    // D. The lower-case "a" shows that the letter is compared exactly.
    for (const char *letter : {"R", "T", "X", "", "a"}) {
        SCOPED_TRACE(letter);
        const QStringList reply = Texts(AtualSitu(module, "0001", "L2", "T", letter).value);
        ASSERT_EQ(reply.size(), 2);
        EXPECT_EQ(reply.at(0), "N");
        EXPECT_EQ(StatusOf("0001", "L2"), "T");
    }
    // L1 exists in branch 0001 only. An invoice is found by branch and entry number together, so
    // the same entry number under 0009 is unknown.
    EXPECT_EQ(Texts(AtualSitu(module, "0009", "L1", "A", "C").value),
              QStringList({"N", "Nota fiscal não encontrada: filial 0009, lançamento L1."}));
}

TEST_F(StatusModuleTest, AtualizaLoteRejectsAnUnheldTransmittedInvoiceAndConcludesOnce)
{
    const QString today = QDate::currentDate().toString(Qt::ISODate);
    // L2 is T and nothing was put at the authority for its key, so the invoice goes to R and its
    // open batch LOTE2 is concluded with today's date.
    EXPECT_EQ(AtualizaLote("0001", "L2"), QStringList({"S", "Lote_Concluido"}));
    EXPECT_EQ(StatusOf("0001", "L2"), "R");
    EXPECT_EQ(Lote("LOTE2"), "C " + today);
    // Again: nothing left to do, same answer, still concluded once.
    EXPECT_EQ(AtualizaLote("0001", "L2"), QStringList({"S", "Lote_Concluido"}));
    EXPECT_EQ(Lote("LOTE2"), "C " + today);
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM LOTENFE WHERE NRLOTENFE = 'LOTE2'"), "1");
}

TEST_F(StatusModuleTest, AtualizaLoteKeepsHeldAndSettledInvoicesAndConcludedDates)
{
    // Held by the authority: it stays transmitted, its batch is concluded.
    HoldAtAuthority(Key("000000210"), "2", "100");
    EXPECT_EQ(AtualizaLote("0002", "L6"), QStringList({"S", "Lote_Concluido"}));
    EXPECT_EQ(StatusOf("0002", "L6"), "T");
    EXPECT_EQ(Lote("LOTE3").left(1), "C");

    // Accepted and not held: not a transmitted invoice, so left alone; its
    // batch, concluded long ago, keeps its date.
    EXPECT_EQ(AtualizaLote("0001", "L1"), QStringList({"S", "Lote_Concluido"}));
    EXPECT_EQ(StatusOf("0001", "L1"), "A");
    // This works because LOTE1 was concluded already. For an accepted invoice that is not held and
    // whose batch is still open, the table test further down expects the conclusion to be refused.
    EXPECT_EQ(Lote("LOTE1"), "C 2026-03-01");
}

TEST_F(StatusModuleTest, AtualizaLoteRefusesMissingInvoiceOrBatch)
{
    EXPECT_EQ(AtualizaLote("0001", "L99"),
              QStringList({"N", "Nota fiscal não encontrada: filial 0001, lançamento L99."}));
    // L7 was stored with a NULL batch. It is transmitted and not held, which would otherwise make
    // it R, but without a batch the call stops before touching the status.
    EXPECT_EQ(AtualizaLote("0001", "L7"), QStringList({"N", "Nota fiscal sem lote de transmissão."}));
    EXPECT_EQ(StatusOf("0001", "L7"), "T");
}

// An invoice of its own for one row of a table: branch 0001, series 1, the
// given registration, in a batch of its own ("L" + lancto) when `lote` is
// "A" (open) or "C" (concluded).
void AddInvoice(TErpFixture &db, const QString &lancto, const QString &number, const char *stored,
                const char *inscricao, const char *lote)
{
    QString batch = QStringLiteral("NULL");
    if (*lote) {
        // The batch goes in before the invoice that names it, because engines that enforce
        // references refuse the opposite order. A concluded batch gets the fixed date 2026-03-01,
        // an open one a NULL date.
        db.Exec(QStringLiteral("INSERT INTO LOTENFE VALUES ('L%1', '0001', '%2', %3)")
                    .arg(lancto, QLatin1String(lote),
                         *lote == 'C' ? QStringLiteral("'2026-03-01'") : QStringLiteral("NULL")));
        batch = QStringLiteral("'L%1'").arg(lancto);
    }
    db.Exec(QStringLiteral("INSERT INTO NOTAFISCAL (CDFILIAL, NRLANCTONF, NRNOTAFISCALELE, NRACESSONFE,"
                           " IDTIPOEMISNFE, IDSTATUSNFE, IDSTATUS, CDEMPRESA, CDINSCESTA, CDINSCMUNI,"
                           " CDSERIE, DTEMISSAO, NRLOTENFE) VALUES ('0001', '%1', '%2', '%3', '1', '%4', 'P',"
                           " '01', '%5', 'IM1', '1', '2026-03-15', %6)")
                .arg(lancto, number, Key(number), QLatin1String(stored), QLatin1String(inscricao), batch));
}

std::pair<QString, QString> StatusModuleTest::AddRow(char prefix, int series, int row, const char *stored,
                                                   const char *inscricao, const char *lote,
                                                   const TAuthorityRecord &authority)
{
    const QString lancto = QStringLiteral("%1%2").arg(QLatin1Char(prefix)).arg(row);
    // Entry number and invoice number both come from the row: prefix G, series 1 and row 3 give G3
    // and 000000103. The row is padded to two digits, so rows up to 99 keep the number at the nine
    // digits that Key needs.
    const QString number = QStringLiteral("000000%1%2").arg(series).arg(row, 2, 10, QLatin1Char('0'));
    AddInvoice(db, lancto, number, stored, inscricao, lote);
    // A null status stores nothing, which leaves the key unknown to the authority. The
    // cancellation is added independently, always as sequence 1 in environment 2, whatever
    // `ambiente` says.
    if (authority.status)
        HoldAtAuthority(Key(number), authority.ambiente, authority.status);
    if (authority.cancellation)
        AddEvent(Key(number), "110111", "1", authority.cancellation);
    return {lancto, number};
}

TEST_F(StatusModuleTest, GetAtualSituChangesOnlyWhatTheAuthorityHolds)
{
    struct Case {
        const char *name;
        const char *stored;
        TAuthorityRecord authority;
        const char *letter;
        bool accepted;
        const char *inscricao = "IE1";
        const char *callerAmbiente = "2"; // what the caller says the registration's environment is
    };
    // The letter must agree with what the authority holds: 100 and 150 support A; 110, 302 and 303
    // support D; a cancellation with 135 or 155 supports C; and 204 supports none. The stored
    // status must also permit the step, so P and C do not move to A even when the authority holds
    // 100.
    const Case cases[] = {
        {"transmitted, authorised", "T", {"100"}, "A", true},
        {"transmitted, authorised out of time", "T", {"150"}, "A", true},
        {"rejected, denied", "R", {"110"}, "D", true},
        {"transmitted, denied for the recipient", "T", {"302"}, "D", true},
        {"transmitted, recipient not enabled", "T", {"303"}, "D", true},
        {"accepted, cancelled", "A", {"100", "2", "135"}, "C", true},
        {"accepted, cancelled after the deadline", "A", {"100", "2", "155"}, "C", true},
        {"C for an invoice held as authorised", "A", {"100"}, "C", false},
        {"A for a transmitted invoice the authority does not hold", "T", {}, "A", false},
        {"D for an invoice held as authorised", "T", {"100"}, "D", false},
        {"A for an invoice held as denied", "T", {"110"}, "A", false},
        {"A for a pending invoice held as authorised", "P", {"100"}, "A", false},
        {"A for a pending invoice the authority does not hold", "P", {}, "A", false},
        {"A for a cancelled invoice held as authorised", "C", {"100"}, "A", false},
        {"held in production only, the caller names production", "T", {"100", "1"}, "A", false, "IE1", "1"},
        {"the registration has no certificate", "T", {"100"}, "A", false, "IE2"},
        {"held with a code that stands for no status", "T", {"204"}, "A", false},
    };
    int row = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto [lancto, number] = AddRow('G', 1, ++row, c.stored, c.inscricao, "", c.authority);

        // The call names IE1 and Cert in every case, also for the row stored under IE2. A refusal
        // there shows that the arguments of a well-configured registration do not help an invoice
        // that belongs to another one.
        const TRemoteReturn reply = Call(
            module, QStringLiteral("GetAtual_Situ"),
            {Operador, "0001", lancto, QLatin1String(c.stored), QLatin1String(c.letter),
             QLatin1String(c.callerAmbiente), Cert, Key(number), "SP", "35", "1", "01", "IE1"});
        const QStringList texts = Texts(reply.value);
        const QString audit = db.Value(QStringLiteral("SELECT COUNT(*) FROM AUDITSITUNFE WHERE NRLANCTONF = '%1'")
                                           .arg(lancto));
        const QString status = db.Value(QStringLiteral("SELECT IDSTATUSNFE FROM NOTAFISCAL WHERE NRLANCTONF = '%1'")
                                            .arg(lancto));
        if (c.accepted) {
            EXPECT_EQ(texts, QStringList({"S"}));
            EXPECT_EQ(status, QLatin1String(c.letter));
            EXPECT_EQ(audit, "1");
        } else {
            ASSERT_EQ(texts.size(), 2) << texts.join('|').toStdString();
            EXPECT_EQ(texts.at(0), "N");
            EXPECT_TRUE(texts.at(1).startsWith("Atualização recusada: ")) << texts.at(1).toStdString();
            EXPECT_TRUE(reply.out.isEmpty());
            // The seen status sent is the stored one in every case, so no refusal here can come
            // from another user's change. The checks of status and audit prove that the refusal
            // came without any write.
            EXPECT_EQ(status, QLatin1String(c.stored)) << "refused, and nothing changed";
            EXPECT_EQ(audit, "0");
        }
    }
}

TEST_F(StatusModuleTest, GetAtualSituRefusalsNameWhatTheAuthorityHolds)
{
    AddInvoice(db, "M1", "000000301", "A", "IE1", "");
    HoldAtAuthority(Key("000000301"), "2", "100");
    // M2 is pending and not held by the authority either. The reply expected below speaks of the
    // step from pending to accepted and not of 217, so the rule about the steps decides the
    // message.
    AddInvoice(db, "M2", "000000302", "P", "IE1", "");
    AddInvoice(db, "M3", "000000303", "T", "IE1", "");
    const auto call = [&](const char *lancto, const char *seen, const char *letter, const char *number) {
        return Texts(Call(module, QStringLiteral("GetAtual_Situ"),
                          {Operador, "0001", QLatin1String(lancto), QLatin1String(seen), QLatin1String(letter), "2",
                           Cert, Key(QLatin1String(number)), "SP", "35", "1", "01", "IE1"})
                         .value);
    };
    EXPECT_EQ(call("M1", "A", "C", "000000301"),
              QStringList({"N", "Atualização recusada: a SEFAZ informa a nota fiscal " + Key("000000301")
                                    + " como aceita, não como cancelada."}));
    EXPECT_EQ(call("M2", "P", "A", "000000302"),
              QStringList({"N", "Atualização recusada: uma nota fiscal pendente não passa a aceita."}));
    // When the authority rejects the query, its code and text are put in brackets inside the
    // module's own message, so the operator sees the reason.
    EXPECT_EQ(call("M3", "T", "A", "000000303"),
              QStringList({"N", "Atualização recusada: a SEFAZ não confirma a situação da nota fiscal "
                                    + Key("000000303")
                                    + " (217 - Rejeição: NF-e não consta na base de dados da SEFAZ)."}));
}

TEST_F(StatusModuleTest, AtualizaLoteNFeFollowsTheAuthorityOfTheRegistration)
{
    struct Case {
        const char *name;
        const char *stored;
        TAuthorityRecord authority;
        const char *callerAmbiente;
        const char *inscricao;
        bool concluded;       // the reply is "Lote_Concluido"
        const char *after;    // the invoice's status afterwards
        const char *loteAfter; // the batch's situation afterwards
    };
    // "Not held" and "refused to answer" lead to different ends. An invoice that is not held goes
    // from T to R and its batch is concluded; a refused query leaves both as they were, since it
    // says nothing about the invoice. An accepted invoice that is not held contradicts the ERP,
    // and the batch stays open.
    const Case cases[] = {
        {"transmitted, held where the registration issues; the caller names the other environment", "T",
         {"100"}, "1", "IE1", true, "T", "C"},
        {"transmitted, not held: rejected", "T", {}, "2", "IE1", true, "R", "C"},
        {"transmitted, held only where the caller says, not where the registration issues", "T", {"100", "1"},
         "1", "IE1", true, "R", "C"},
        {"accepted after its update, held", "A", {"100"}, "2", "IE1", true, "A", "C"},
        {"denied after its update, held", "D", {"110"}, "2", "IE1", true, "D", "C"},
        {"rejected before, not held", "R", {}, "2", "IE1", true, "R", "C"},
        {"the authority refuses the query (no certificate)", "T", {"100"}, "2", "IE2", false, "T", "A"},
        {"accepted, but the authority does not hold it", "A", {}, "2", "IE1", false, "A", "A"},
    };
    int row = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets an open batch of its own, named "L" plus the entry number. One case's
        // conclusion therefore cannot make the next one look done.
        const auto [lancto, number] = AddRow('B', 2, ++row, c.stored, c.inscricao, "A", c.authority);

        const QStringList reply = Texts(Call(module, QStringLiteral("AtualizaLoteNFe"),
                                             {Operador, "0001", lancto, QLatin1String(c.callerAmbiente), Cert,
                                              "SP", "35", "01", "IE1"})
                                            .value);
        if (c.concluded) {
            EXPECT_EQ(reply, QStringList({"S", "Lote_Concluido"}));
        } else {
            ASSERT_EQ(reply.size(), 2) << reply.join('|').toStdString();
            EXPECT_EQ(reply.at(0), "N");
            EXPECT_TRUE(reply.at(1).startsWith("Lote não concluído: ")) << reply.at(1).toStdString();
        }
        EXPECT_EQ(db.Value(QStringLiteral("SELECT IDSTATUSNFE FROM NOTAFISCAL WHERE NRLANCTONF = '%1'").arg(lancto)),
                  QLatin1String(c.after));
        EXPECT_EQ(db.Value(QStringLiteral("SELECT IDSITUACAO FROM LOTENFE WHERE NRLOTENFE = 'L%1'").arg(lancto)),
                  QLatin1String(c.loteAfter));
        // A conclusion is audited even where the invoice keeps its status, as with the accepted
        // and denied rows, because the batch itself changed. A refused call leaves no audit row.
        EXPECT_EQ(db.Value(QStringLiteral("SELECT COUNT(*) FROM AUDITSITUNFE WHERE NRLANCTONF = '%1'").arg(lancto)),
                  c.concluded ? "1" : "0");
    }
}

TEST_F(StatusModuleTest, AtualizaLoteNFeAuditsChangesOnly)
{
    // Cancelled everywhere, in a batch left open: the first call concludes
    // it, the later ones find nothing to do.
    AddInvoice(db, "K1", "000000401", "C", "IE1", "A");
    HoldAtAuthority(Key("000000401"), "2", "100");
    AddEvent(Key("000000401"), "110111", "1", "135");
    // Three calls rather than two, so that a call following one that changed nothing is tried as
    // well.
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        EXPECT_EQ(Texts(Call(module, QStringLiteral("AtualizaLoteNFe"),
                             {Operador, "0001", "K1", "2", Cert, "SP", "35", "01", "IE1"})
                            .value),
                  QStringList({"S", "Lote_Concluido"}));
    }
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM AUDITSITUNFE WHERE NRLANCTONF = 'K1'"), "1");
    // Read as three columns: previous status C, new status C, batch concluded S. The invoice did
    // not change, and the row exists for the batch alone.
    EXPECT_EQ(db.Value("SELECT IDSTATUSANTERIOR || IDSTATUSNOVO || IDLOTECONCLUIDO FROM AUDITSITUNFE"
                       " WHERE NRLANCTONF = 'K1'"),
              "CCS");
}

TEST_F(StatusModuleTest, AtualizaLoteRollsBackEverythingOnADatabaseFailure)
{
    // The batch update fails after the invoice was set to R.
    db.Exec(db.Database().FailUpdatesSql("LOTENFE", "LOTE_BLOQUEADO", "lote bloqueado"));
    try {
        AtualizaLote("0001", "L2");
        ADD_FAILURE() << "no failure";
    } catch (const TRemoteError &error) {
        // A failure of the database arrives as an error with -32000, not as an "N" reply, which is
        // kept for refusals that the operator can understand and act on.
        EXPECT_EQ(error.Code(), -32000);
        EXPECT_TRUE(error.Message().startsWith("Erro no banco de dados do servidor de aplicação: "))
            << error.Message().toStdString();
        EXPECT_TRUE(error.Message().contains("lote bloqueado")) << error.Message().toStdString();
    }
    // The invoice was set to R before the batch update failed, so a T here shows that both belong
    // to one transaction that was undone. "A -" means the batch is open and still without a date.
    EXPECT_EQ(StatusOf("0001", "L2"), "T");
    EXPECT_EQ(Lote("LOTE2"), "A -");
    // The connection is usable again afterwards.
    db.Exec(db.Database().StopFailingSql("LOTENFE", "LOTE_BLOQUEADO"));
    // The same call now succeeds, which would be in doubt if the failed one had left its
    // transaction open on this connection.
    EXPECT_EQ(AtualizaLote("0001", "L2"), QStringList({"S", "Lote_Concluido"}));
}

TEST_F(StatusModuleTest, GetAtualSituReportsADatabaseFailure)
{
    // The authority has to confirm the cancellation first. Otherwise the call would be refused
    // before it reached the update, and the failure prepared below would not occur.
    HoldAtAuthority(Key("000000010"), "2", "100");
    AddEvent(Key("000000010"), "110111", "1", "135");
    db.Exec(db.Database().FailUpdatesSql("NOTAFISCAL", "NOTA_BLOQUEADA", "nota bloqueada"));
    try {
        AtualSitu(module, "0001", "L1", "A", "C");
        ADD_FAILURE() << "no failure";
    } catch (const TRemoteError &error) {
        EXPECT_EQ(error.Code(), -32000);
        EXPECT_TRUE(error.Message().contains("nota bloqueada")) << error.Message().toStdString();
    }
    EXPECT_EQ(StatusOf("0001", "L1"), "A");
}

TEST_F(StatusModuleTest, ArgumentsAreCountedAndMustBeTexts)
{
    EXPECT_EQ(module.Name(), StatusModule::Name);
    const std::pair<const char *, int> methods[] = {
        {"GetNotaFiscal", 9}, {"GetSituacao", 8}, {"GetAtual_Situ", 13}, {"AtualizaLoteNFe", 9}};
    for (const auto &[method, count] : methods) {
        SCOPED_TRACE(method);
        EXPECT_TRUE(module.HasMethod(method));
        // One argument too few and one too many. All are empty texts, and the message must name
        // the expected count, so the refusal is tied to the number of arguments and not to their
        // content.
        for (const int given : {count - 1, count + 1}) {
            QJsonArray args;
            for (int i = 0; i < given; ++i)
                args.append(QString());
            try {
                module.Invoke(method, args, Caller());
                ADD_FAILURE() << given << " arguments accepted";
            } catch (const TRemoteError &error) {
                EXPECT_EQ(error.Code(), -32602);
                EXPECT_TRUE(error.Message().contains(QString::number(count))) << error.Message().toStdString();
            }
        }
        // The right count with a number in the second place. The rest are valid texts, so the
        // wrong type is the one thing this call adds.
        QJsonArray withNumber;
        for (int i = 0; i < count; ++i)
            withNumber.append(i == 1 ? QJsonValue(1) : QJsonValue(QString()));
        EXPECT_THROW(module.Invoke(method, withNumber, Caller()), TRemoteError);
    }
    // The name differs from a real method by one added letter, so matching by prefix would be
    // noticed. Invoking it gives -32601, the JSON-RPC code for an unknown method, and not the code
    // for bad arguments.
    EXPECT_FALSE(module.HasMethod("GetSituacaoX"));
    try {
        module.Invoke("GetSituacaoX", {}, Caller());
        ADD_FAILURE() << "unknown method accepted";
    } catch (const TRemoteError &error) {
        EXPECT_EQ(error.Code(), -32601);
    }
}

TEST_F(StatusModuleTest, NullArgumentsCountAsEmptyTexts)
{
    // The nulls stand for the number and the key. Taken as empty texts in mode N they mean no
    // filter, so the listing has the four invoices of series 1 in the period: L1, L6, L2 and L7.
    QJsonArray args{"2026-03-10", "2026-03-20", "01", "IE1", "IM1", "1", QJsonValue(), "N", QJsonValue()};
    const TDataPacket packet = TDataPacket::FromJson(module.Invoke("GetNotaFiscal", args, Caller()).value);
    EXPECT_EQ(packet.rows.size(), 4);
}

} // namespace

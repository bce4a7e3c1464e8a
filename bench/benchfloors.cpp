// The floors of the benchmarks.

#include "benchfloors.h"

#include <benchmark/benchmark.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <sqlite3.h>
#include <stdexcept>

#include "benchcommon.h"
#include "dbconnectionsetup.h"
#include "remotemodule.h"
#include "sefazsim.h"
#include "statusmodule.h"
#include "wireformat.h"

namespace KvBench {

// Keeps the list's order, since the argument lists built on it go by position and carry no names.
// Each value becomes a JSON string, numbers such as "1" included.
QJsonArray Texts(const QStringList &values)
{
    QJsonArray a;
    for (const QString &v : values)
        a.append(v);
    return a;
}

// Nine positional texts. The dates go as yyyy-MM-dd, and the company, registrations and series
// come from the hot registration, so a caller chooses only the period, the number, the mode and
// the key.
QJsonArray NotaFiscalArgs(const TScaleEnv &env, const QDate &first, const QDate &last, const QString &numero, const QString &modo,
                          const QString &chave)
{
    return Texts({first.toString(Qt::ISODate), last.toString(Qt::ISODate), env.hot.empresa, env.hot.inscEsta, env.hot.inscMuni,
                  env.hot.serie, numero, modo, chave});
}

QJsonArray SituacaoArgs(const TScaleEnv &env, int n)
{
    return Texts({env.hot.ambiente, env.hot.certificado, env.hot.Chave(n), env.hot.sgEstado, env.hot.empresa,
                  env.hot.cdEstadoIbge, "1", env.hot.inscEsta});
}

// Answers the call in process, with no socket, on a module built over the given connection, then
// encodes both sides as frames. Request and result carry the same id. The simulator and the module
// receive only the connection's name, so `db` must be a connection registered under that name.
TExchange Exchange(QSqlDatabase db, const QString &method, const QJsonArray &args, qint64 id)
{
    const TSefazSim sefaz(db.connectionName());
    TStatusModule module(db.connectionName(), sefaz);
    TCallContext context;
    context.module = ModuleName;
    context.operador = Operador;
    const TRemoteReturn answer = module.Invoke(method, args, context);
    return {EncodeFrame(MakeRequest(id, method, args)), EncodeFrame(MakeResult(id, MakeCallResult(answer.value, answer.out)))};
}

QByteArray BindFrame()
{
    return EncodeFrame(MakeRequest(1, QString::fromLatin1(Wire::BindMethod),
                                   QJsonObject{{"module", ModuleName}, {"operator", Operador}, {"password", Senha}}));
}

// Values go to the ? places by position, the first at index 0. A statement that fails to run
// throws with the driver's text, so a broken floor cannot pass for a fast one.
void Bare(QSqlDatabase db, const QString &sql, const QVariantList &binds)
{
    QSqlQuery q(db);
    // Set before the statement runs: a forward-only result lets the driver drop each row once it
    // is read instead of caching it.
    q.setForwardOnly(true);
    q.prepare(sql);
    for (int i = 0; i < binds.size(); ++i)
        q.bindValue(i, binds.at(i));
    if (!q.exec())
        throw std::runtime_error(q.lastError().text().toStdString());
    // DoNotOptimize keeps the compiler from dropping values nobody uses, so every column is really
    // fetched and made a string. An empty result just skips the loop.
    while (q.next())
        for (int c = 0; c < q.record().count(); ++c)
            benchmark::DoNotOptimize(q.value(c).toString());
}

void ConfirmSql(QSqlDatabase db, const TScaleEnv &env)
{
    // With 1000 invoices in the period this is 1000 / 2 / 50 * 50 + 1 = 501; the integer division
    // rounds down to a multiple of 50 before the 1 is added.
    const int n = env.ConfirmInvoice();
    // The second place is a switch: bound to 'T' it would let every branch through, otherwise the
    // equality decides. The registration query below works the same way.
    Bare(db, QStringLiteral("SELECT F.CDEMPRESA, F.NMFILIAL, F.CDFILIAL, F.CDINSCESTA FROM FILIAL F"
                            " WHERE (F.CDFILIAL = ? OR ? = 'T') ORDER BY F.CDFILIAL"),
         {env.hot.filial, QString("")});
    Bare(db, QStringLiteral("SELECT IE.CDEMPRESA, IE.CDINSCESTA, IE.NMREPRINSEST, IE.NRSERIECERTIFIC, IE.IDTPAMBIENTENFE,"
                            " IE.SGESTADO, ES.CDESTADOIBGE FROM INSCRESTAD IE, ESTADO ES WHERE IE.CDPAIS = ES.CDPAIS"
                            " AND IE.SGESTADO = ES.SGESTADO AND IE.CDEMPRESA = ? AND (IE.CDINSCESTA = ? OR ? = 'T')"
                            " ORDER BY IE.CDEMPRESA, IE.CDINSCESTA"),
         {env.hot.empresa, env.hot.inscEsta, QString("")});
    // Same columns and order as PeriodoSql, but narrowed by the invoice number instead of by
    // dates.
    Bare(db, QStringLiteral("SELECT CDFILIAL, NRLANCTONF, NRNOTAFISCALELE, NRACESSONFE, IDTIPOEMISNFE, IDSTATUSNFE, IDSTATUS"
                            ", DTEMISSAO FROM NOTAFISCAL WHERE CDEMPRESA = ? AND CDINSCESTA = ? AND CDINSCMUNI = ?"
                            " AND CDSERIE = ? AND NRNOTAFISCALELE = ? ORDER BY NRNOTAFISCALELE, CDFILIAL, NRLANCTONF"),
         {env.hot.empresa, env.hot.inscEsta, env.hot.inscMuni, env.hot.serie, TErpHot::Numero(n)});
    const QString chave = env.hot.Chave(n);
    Bare(db, QStringLiteral("SELECT NRACESSONFE FROM SEFAZ_NFE WHERE NRACESSONFE = ? AND CDAMBIENTE = ?"),
         {chave, env.hot.ambiente});
    Bare(db, QStringLiteral("SELECT CDAMBIENTE, CDPROTOCOLO, DTHRPROTOCOLO, CDSTATUS, DSSTATUS, NRACESSONFE FROM SEFAZ_NFE"
                            " WHERE NRACESSONFE = ? AND CDPROTOCOLO IS NOT NULL AND CDPROTOCOLO <> ''"),
         {chave});
    // One run for each event type. The CAST sorts the sequence by value, so 2 comes before 10,
    // where text order would put 10 first.
    for (const char *evento : {"110110", "110111"})
        Bare(db, QStringLiteral("SELECT CDAMBIENTE, NRSEQUENCIA, DTHRPROTOCOLO, CDPROTOCOLO, DSCORRECAO, DSCONDUSO,"
                                " DSMOTCANCELA, CDSTATUS, DSSTATUS, NRACESSONFE FROM SEFAZ_EVENTO"
                                " WHERE NRACESSONFE = ? AND TPEVENTO = ? ORDER BY CAST(NRSEQUENCIA AS INTEGER)"),
             {chave, QString::fromLatin1(evento)});
}

namespace {

// Walks the value depth first and appends to the caller's list. Only string values count: object
// keys, numbers, booleans and nulls add nothing, so {"a":["x",1,"y"]} gives x and y.
void CollectTexts(const QJsonValue &value, QStringList &texts)
{
    if (value.isString()) {
        texts.append(value.toString());
    } else if (value.isArray()) {
        for (const QJsonValue &item : value.toArray())
            CollectTexts(item, texts);
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            CollectTexts(it.value(), texts);
    }
}

} // namespace

// JSON that does not parse gives a null document, whose object is empty, so the result is then an
// empty list and not an error.
QStringList ReplyTexts(const QByteArray &json)
{
    QStringList texts;
    const QJsonDocument document = QJsonDocument::fromJson(json);
    CollectTexts(document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object()), texts);
    return texts;
}

QByteArray TextsAsJson(const QStringList &texts)
{
    QByteArray json;
    // Room taken up front saves the first reallocations; a longer text still grows the buffer.
    json.reserve(64 * 1024);
    json.append('[');
    for (qsizetype i = 0; i < texts.size(); ++i) {
        // The comma goes before every text but the first, so an empty list comes out as [] and no
        // comma trails.
        if (i > 0)
            json.append(',');
        AppendJsonString(json, texts.at(i));
    }
    json.append(']');
    return json;
}

// Six places, to be bound in this order: company, state registration, municipal registration,
// series, first date, last date. Both end dates belong to the period.
const char PeriodoSql[] =
    "SELECT CDFILIAL, NRLANCTONF, NRNOTAFISCALELE, NRACESSONFE, IDTIPOEMISNFE, IDSTATUSNFE, IDSTATUS, DTEMISSAO"
    " FROM NOTAFISCAL WHERE CDEMPRESA = ? AND CDINSCESTA = ? AND CDINSCMUNI = ? AND CDSERIE = ?"
    " AND DTEMISSAO >= ? AND DTEMISSAO <= ? ORDER BY NRNOTAFISCALELE, CDFILIAL, NRLANCTONF";

// A failed open does not throw. It is remembered in m_failed, which makes Prepare return false,
// and the handle SQLite usually leaves even then serves Error() and is closed by the destructor.
TBareSqlite::TBareSqlite(const QString &path)
{
    if (sqlite3_open_v2(path.toUtf8().constData(), &m_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        m_failed = true;
}

TBareSqlite::~TBareSqlite()
{
    // The statement goes first: sqlite3_close refuses to close a connection that still has
    // unfinalized statements. Both calls accept null, so this also holds when Prepare never
    // succeeded.
    sqlite3_finalize(m_stmt);
    sqlite3_close(m_db);
}

// Comes before Bind and ReadAll, and once per object: the destructor finalizes only the statement
// held last, and m_bound goes on counting. The -1 makes SQLite read up to the terminating zero.
bool TBareSqlite::Prepare(const char *sql)
{
    return !m_failed && sqlite3_prepare_v2(m_db, sql, -1, &m_stmt, nullptr) == SQLITE_OK;
}

void TBareSqlite::Bind(const QByteArray &text)
{
    // SQLite numbers its places from 1, so the count is raised before it is used.
    ++m_bound;
    sqlite3_bind_text(m_stmt, m_bound, text.constData(), int(text.size()), SQLITE_STATIC);
}

int TBareSqlite::ReadAll()
{
    // Rewinds the statement so that it can be run again and again; a reset keeps the bound values,
    // so Bind is not repeated.
    sqlite3_reset(m_stmt);
    const int columns = sqlite3_column_count(m_stmt);
    int rows = 0;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(m_stmt)) == SQLITE_ROW) {
        for (int c = 0; c < columns; ++c) {
            // Text before bytes: the first call settles the UTF-8 form, and the second then gives
            // the length of that same form without another conversion.
            benchmark::DoNotOptimize(sqlite3_column_text(m_stmt, c));
            benchmark::DoNotOptimize(sqlite3_column_bytes(m_stmt, c));
        }
        ++rows;
    }
    // The loop also ends on an error, and rows read before it must not pass for a full count. An
    // empty result is 0, not -1.
    return rc == SQLITE_DONE ? rows : -1;
}

TExchange PeriodoExchange(const TScaleEnv &env)
{
    const QString name = QStringLiteral("bench-floor");
    TExchange call;
    {
        // The block destroys the handle before removeDatabase below, which needs the connection to
        // be out of use. The frames live in `call`, declared outside, and so outlast it.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(env.dbPath);
        db.open();
        Db::SetUpConnection(db); // its own file attached, as the server's are
        // The whole period of the hot registration, with mode "N". BindFrame uses id 1, so this
        // call takes 2.
        call = Exchange(db, QStringLiteral("GetNotaFiscal"), NotaFiscalArgs(env, env.hot.first, env.hot.last, "", "N", ""), 2);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return call;
}

} // namespace KvBench

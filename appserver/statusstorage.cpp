/*
 * Reads and writes what the database holds on an NF-e: the invoice listing, the data of a status
 * query, the transmission batch, the status changes and their audit row. Each function prepares
 * one statement on the connection it is given, binds its arguments by name and runs it. No
 * function here begins or commits a transaction, so a caller that changes a status or a batch and
 * then calls WriteAudit must hold one transaction around the calls. The updates repeat the
 * expected old state in their WHERE and report through the affected rows whether it still held,
 * which spares a separate read and lock.
 */
#include "statusstorage.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include "dbexec.h"
#include "dbthreadconnections.h"
#include "hostexceptions.h"
#include "storedtime.h"

namespace {

// Reads a column of the current row by its name, so the SELECT must list it under that name. NULL
// becomes a null QString, for which isEmpty() is true just as for a stored empty text.
QString Text(const QSqlQuery &query, const char *column)
{
    const QVariant value = query.value(QString::fromLatin1(column));
    return value.isNull() ? QString() : value.toString();
}

TPacketField Field(const char *name, int size)
{
    return TPacketField{QString::fromLatin1(name), TFieldKind::String, size};
}

// The registration's side of a status query, joined to the invoice NF.
const char *const RequestColumns =
    "SELECT NF.NRACESSONFE, NF.IDTIPOEMISNFE, IE.IDTPAMBIENTENFE, IE.NRSERIECERTIFIC, IE.SGESTADO,"
    "       ES.CDESTADOIBGE"
    "  FROM NOTAFISCAL NF"
    "  LEFT JOIN INSCRESTAD IE ON IE.CDEMPRESA = NF.CDEMPRESA AND IE.CDINSCESTA = NF.CDINSCESTA"
    "  LEFT JOIN ESTADO ES ON ES.CDPAIS = IE.CDPAIS AND ES.SGESTADO = IE.SGESTADO";

// Runs a query that is already bound and takes its first row. The registration and state come
// through LEFT JOINs, so an invoice that lacks them still gives a request, with those fields
// blank; nullopt means only that no invoice matched.
std::optional<TSefazRequest> ReadRequest(QSqlQuery &query)
{
    Db::Exec(query);
    if (!Db::First(query))
        return std::nullopt;
    TSefazRequest request;
    request.chave = Text(query, "NRACESSONFE");
    request.tipoEmissao = Text(query, "IDTIPOEMISNFE");
    request.ambiente = Text(query, "IDTPAMBIENTENFE");
    request.certificado = Text(query, "NRSERIECERTIFIC");
    request.sgEstado = Text(query, "SGESTADO");
    request.cdEstadoIbge = Text(query, "CDESTADOIBGE");
    query.finish();
    return request;
}

} // namespace

namespace StatusStorage {

// The order must match the first columns of the SELECT in ListInvoices, and the count matters too:
// that function finds the issue date by the size of this list. A field added here needs its column
// added before DTEMISSAO there.
const QList<TPacketField> &ListingFields()
{
    static const QList<TPacketField> fields = {Field("CDFILIAL", 4),      Field("NRLANCTONF", 10),
                                               Field("NRNOTAFISCALELE", 9), Field("NRACESSONFE", 50),
                                               Field("IDTIPOEMISNFE", 1),   Field("IDSTATUSNFE", 1),
                                               Field("IDSTATUS", 1)};
    return fields;
}

void ListInvoices(QSqlDatabase db, const TInvoiceFilter &filter, const std::function<void(const QSqlQuery &)> &row)
{
    // Each listing gets the index that fits it: a given number is sought
    // through IX_NOTAFISCAL_NUMERO and its period checked here, a period
    // through IX_NOTAFISCAL_PERIODO. "(NRNOTAFISCALELE = :P OR :T = 'T')"
    // would have the database read every invoice of the series instead, and
    // with the period in the statement it would seek the period, not the
    // number.
    QString sql = QStringLiteral(
        "SELECT CDFILIAL, NRLANCTONF, NRNOTAFISCALELE, NRACESSONFE,"
        "       IDTIPOEMISNFE, IDSTATUSNFE, IDSTATUS, DTEMISSAO"
        "  FROM NOTAFISCAL"
        " WHERE CDEMPRESA  = :P_CDEMPRESA"
        "   AND CDINSCESTA = :P_CDINSCESTA"
        "   AND CDINSCMUNI = :P_CDINSCMUNI"
        "   AND CDSERIE    = :P_CDSERIE");
    // The period is inclusive at both ends. An invoice with no issue date is left out of this
    // listing, since a comparison with NULL is not true in SQL; the check in the fetch loop leaves
    // it out of a listing by number as well.
    if (filter.allNumbers)
        sql += QStringLiteral("   AND DTEMISSAO >= :P_DTINICIAL AND DTEMISSAO <= :P_DTFINAL");
    else
        sql += QStringLiteral("   AND NRNOTAFISCALELE = :P_NRNOTAFISCALELE");
    if (!filter.allKeys)
        sql += QStringLiteral("   AND NRACESSONFE = :P_NRACESSONFE");
    sql += QStringLiteral(" ORDER BY NRNOTAFISCALELE, CDFILIAL, NRLANCTONF");
    Db::TStatement query(db, sql);
    query->bindValue(QStringLiteral(":P_CDEMPRESA"), filter.empresa);
    query->bindValue(QStringLiteral(":P_CDINSCESTA"), filter.inscEsta);
    query->bindValue(QStringLiteral(":P_CDINSCMUNI"), filter.inscMuni);
    query->bindValue(QStringLiteral(":P_CDSERIE"), filter.serie);
    // The placeholders bound here must follow the same flags that built the text above: the
    // statement holds either the two dates or the number, never all three.
    if (filter.allNumbers) {
        query->bindValue(QStringLiteral(":P_DTINICIAL"), filter.from);
        query->bindValue(QStringLiteral(":P_DTFINAL"), filter.to);
    } else {
        query->bindValue(QStringLiteral(":P_NRNOTAFISCALELE"), filter.numero);
    }
    if (!filter.allKeys)
        query->bindValue(QStringLiteral(":P_NRACESSONFE"), filter.chave);
    Db::Exec(*query);

    // The issue date comes after the packet's columns.
    const int dateColumn = int(ListingFields().size());
    // With seven packet columns at 0 to 6, the date is column 7. Rows outside the period are
    // skipped here only for a listing by number, as the other one has the period in its WHERE.
    while (query->next()) {
        if (!filter.allNumbers) {
            const QDate emissao = query->value(dateColumn).toDate();
            if (!emissao.isValid() || emissao < filter.from || emissao > filter.to)
                continue;
        }
        // The callback gets the live query, not a copy of the row: it should read the current
        // columns and leave the cursor where it is.
        row(*query);
    }
    // next() returns false at the end of the rows and on a fetch error alike, so the error has to
    // be looked for after the loop. By then the callback may already have received part of the
    // listing.
    Db::CheckFetch(*query);
}

std::optional<QString> StoredStatus(QSqlDatabase db, const QString &cdFilial, const QString &nrLancto)
{
    Db::TStatement query(db, QStringLiteral("SELECT IDSTATUSNFE FROM NOTAFISCAL"
                                      " WHERE CDFILIAL = :P_CDFILIAL AND NRLANCTONF = :P_NRLANCTONF"));
    query->bindValue(QStringLiteral(":P_CDFILIAL"), cdFilial);
    query->bindValue(QStringLiteral(":P_NRLANCTONF"), nrLancto);
    Db::Exec(*query);
    if (!Db::First(*query))
        return std::nullopt;
    return Text(*query, "IDSTATUSNFE");
}

// Finds the invoice by branch and entry and leaves the reading to ReadRequest. The WHERE is
// appended to the shared SELECT, so it has to use that text's alias NF.
std::optional<TSefazRequest> InvoiceRequest(QSqlDatabase db, const QString &cdFilial, const QString &nrLancto)
{
    Db::TStatement query(db, QString::fromLatin1(RequestColumns)
                           + QStringLiteral(" WHERE NF.CDFILIAL = :P_CDFILIAL AND NF.NRLANCTONF = :P_NRLANCTONF"));
    query->bindValue(QStringLiteral(":P_CDFILIAL"), cdFilial);
    query->bindValue(QStringLiteral(":P_NRLANCTONF"), nrLancto);
    return ReadRequest(*query);
}

std::optional<TSefazRequest> KeyRequest(QSqlDatabase db, const QString &cdEmpresa, const QString &cdInscEsta,
                                        const QString &chave)
{
    // No row holds a longer text than its column, and Firebird fails the
    // comparison instead of finding nothing.
    if (chave.size() > 50 || cdEmpresa.size() > 2 || cdInscEsta.size() > 16)
        return std::nullopt;
    // Company and registration are matched along with the key, so a key held under another
    // registration finds nothing. Should several invoices carry the same key, the ORDER BY settles
    // which one ReadRequest takes: the first by branch, then by entry.
    Db::TStatement query(db, QString::fromLatin1(RequestColumns)
                           + QStringLiteral(" WHERE NF.NRACESSONFE = :P_NRACESSONFE AND NF.CDEMPRESA = :P_CDEMPRESA"
                                            "   AND NF.CDINSCESTA = :P_CDINSCESTA"
                                            " ORDER BY NF.CDFILIAL, NF.NRLANCTONF"));
    query->bindValue(QStringLiteral(":P_NRACESSONFE"), chave);
    query->bindValue(QStringLiteral(":P_CDEMPRESA"), cdEmpresa);
    query->bindValue(QStringLiteral(":P_CDINSCESTA"), cdInscEsta);
    return ReadRequest(*query);
}

std::optional<TInvoiceBatch> InvoiceBatch(QSqlDatabase db, const QString &cdFilial, const QString &nrLancto)
{
    Db::TStatement nota(db, QStringLiteral("SELECT IDSTATUSNFE, NRACESSONFE, NRLOTENFE FROM NOTAFISCAL"
                                     " WHERE CDFILIAL = :P_CDFILIAL AND NRLANCTONF = :P_NRLANCTONF"));
    nota->bindValue(QStringLiteral(":P_CDFILIAL"), cdFilial);
    nota->bindValue(QStringLiteral(":P_NRLANCTONF"), nrLancto);
    Db::Exec(*nota);
    if (!Db::First(*nota))
        return std::nullopt;
    // Status, key and batch come from one row of one read, so they belong to the same moment. They
    // are copied before finish(), which gives up the row.
    TInvoiceBatch invoice{Text(*nota, "IDSTATUSNFE"), Text(*nota, "NRACESSONFE"), Text(*nota, "NRLOTENFE")};
    nota->finish();
    return invoice;
}

std::optional<QString> BatchSituation(QSqlDatabase db, const QString &lote)
{
    Db::TStatement query(db, QStringLiteral("SELECT IDSITUACAO FROM LOTENFE WHERE NRLOTENFE = :P_NRLOTENFE"));
    query->bindValue(QStringLiteral(":P_NRLOTENFE"), lote);
    Db::Exec(*query);
    // A batch that is registered but has a NULL situation does not end here: it returns an
    // optional that holds a blank text, which callers must tell apart from nullopt.
    if (!Db::First(*query))
        return std::nullopt;
    const QString situation = Text(*query, "IDSITUACAO");
    query->finish();
    return situation;
}

int SetStatus(QSqlDatabase db, const QString &cdFilial, const QString &nrLancto, const QString &anterior,
              const QString &letra, const QString &operador, QString *failure)
{
    // Only while the stored status is still the one the operator saw: of
    // two concurrent updates only the first one passes.
    Db::TStatement update(db, QStringLiteral(
        "UPDATE NOTAFISCAL"
        "   SET IDSTATUSNFE = :P_IDSTATUSNFE, CDOPERULTATU = :P_CDOPERADOR, DTHRULTATU = :P_DTHRATU"
        " WHERE CDFILIAL = :P_CDFILIAL"
        "   AND NRLANCTONF = :P_NRLANCTONF"
        "   AND COALESCE(IDSTATUSNFE, '') = :P_IDSTATUSANTERIOR"));
    update->bindValue(QStringLiteral(":P_IDSTATUSNFE"), letra);
    // The operator is cut to 20 characters before it is stored, here and in RejectTransmitted.
    update->bindValue(QStringLiteral(":P_CDOPERADOR"), operador.left(20));
    update->bindValue(QStringLiteral(":P_DTHRATU"), StoredTime::LocalNow());
    update->bindValue(QStringLiteral(":P_CDFILIAL"), cdFilial);
    update->bindValue(QStringLiteral(":P_NRLANCTONF"), nrLancto);
    update->bindValue(QStringLiteral(":P_IDSTATUSANTERIOR"), anterior);
    // Runs exec() directly instead of Db::Exec, because a failure here is reported as -1 and not
    // thrown. `failure` must point to a string; it is written only in this branch.
    if (!update->exec()) {
        *failure = update->lastError().text().trimmed();
        update->finish();
        return -1;
    }
    // 0 means that no invoice has this branch and entry or that its status has moved on. If two
    // operators both saw 'T' and one stores 'R', his call returns 1; the other's then finds 'R'
    // where it expects 'T' and returns 0, with nothing overwritten.
    return update->numRowsAffected();
}

// Unlike SetStatus, it takes no previous status, since 'T' is fixed in the WHERE, and a database
// failure throws. Repeating the call returns false and leaves the operator and time of the first
// rejection in place.
bool RejectTransmitted(QSqlDatabase db, const QString &cdFilial, const QString &nrLancto, const QString &operador)
{
    Db::TStatement rejeita(db, QStringLiteral(
        "UPDATE NOTAFISCAL"
        "   SET IDSTATUSNFE = 'R', CDOPERULTATU = :P_CDOPERADOR, DTHRULTATU = :P_DTHRATU"
        " WHERE CDFILIAL = :P_CDFILIAL AND NRLANCTONF = :P_NRLANCTONF AND IDSTATUSNFE = 'T'"));
    rejeita->bindValue(QStringLiteral(":P_CDOPERADOR"), operador.left(20));
    rejeita->bindValue(QStringLiteral(":P_DTHRATU"), StoredTime::LocalNow());
    rejeita->bindValue(QStringLiteral(":P_CDFILIAL"), cdFilial);
    rejeita->bindValue(QStringLiteral(":P_NRLANCTONF"), nrLancto);
    Db::Exec(*rejeita);
    return rejeita->numRowsAffected() > 0;
}

// Leaving out batches already at 'C' keeps the date of the first conclusion: a second call matches
// no row and returns false. A batch number that does not exist returns false too.
bool ConcludeBatch(QSqlDatabase db, const QString &lote)
{
    Db::TStatement conclui(db, QStringLiteral(
        "UPDATE LOTENFE SET IDSITUACAO = 'C', DTCONCLUSAO = :P_DTCONCLUSAO"
        " WHERE NRLOTENFE = :P_NRLOTENFE AND IDSITUACAO <> 'C'"));
    // The date is that of the machine running this code, in its local zone, not the database
    // server's.
    conclui->bindValue(QStringLiteral(":P_DTCONCLUSAO"), QDate::currentDate());
    conclui->bindValue(QStringLiteral(":P_NRLOTENFE"), lote);
    Db::Exec(*conclui);
    return conclui->numRowsAffected() > 0;
}

void WriteAudit(QSqlDatabase db, const TAudit &audit, const TCallContext &context)
{
    Db::TStatement insert(db, QStringLiteral(
        "INSERT INTO AUDITSITUNFE (NRAUDITORIA, DTHRAUDITORIA, CDOPERADOR, DSORIGEM, NMMETODO, CDFILIAL,"
        "                          NRLANCTONF, IDSTATUSANTERIOR, IDSTATUSNOVO, NRLOTENFE, IDLOTECONCLUIDO)"
        " VALUES (:P_NRAUDITORIA, :P_DTHRAUDITORIA, :P_CDOPERADOR, :P_DSORIGEM, :P_NMMETODO, :P_CDFILIAL,"
        "         :P_NRLANCTONF, :P_IDSTATUSANTERIOR, :P_IDSTATUSNOVO, :P_NRLOTENFE, :P_IDLOTECONCLUIDO)"));
    // The row's key is a fresh random UUID, 36 characters without its braces, so no sequence or
    // earlier read is needed to number the audit.
    insert->bindValue(QStringLiteral(":P_NRAUDITORIA"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    insert->bindValue(QStringLiteral(":P_DTHRAUDITORIA"), StoredTime::LocalNow());
    insert->bindValue(QStringLiteral(":P_CDOPERADOR"), context.operador);
    insert->bindValue(QStringLiteral(":P_DSORIGEM"), context.peer.toString().left(45));
    insert->bindValue(QStringLiteral(":P_NMMETODO"), audit.method);
    insert->bindValue(QStringLiteral(":P_CDFILIAL"), audit.cdFilial);
    insert->bindValue(QStringLiteral(":P_NRLANCTONF"), audit.nrLancto);
    insert->bindValue(QStringLiteral(":P_IDSTATUSANTERIOR"), audit.before);
    insert->bindValue(QStringLiteral(":P_IDSTATUSNOVO"), audit.after);
    // A change without a batch stores NULL, not an empty text. The null value is given the string
    // type so that the driver still knows what kind of parameter it binds.
    insert->bindValue(QStringLiteral(":P_NRLOTENFE"),
                     audit.lote.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(audit.lote));
    insert->bindValue(QStringLiteral(":P_IDLOTECONCLUIDO"), audit.loteConcluido ? QStringLiteral("S")
                                                                               : QStringLiteral("N"));
    Db::Exec(*insert);
}

} // namespace StatusStorage

/*
 * Keeps the period runs in the database: a run is a row of CONCNFE, its invoices are rows of
 * CONCNFE_ITEM, an issuer's pause is a row of CONCNFE_PAUSA. An item goes from 'A' (to ask) to 'C'
 * (claimed) to 'R' (answered), or back to 'A' when its claim is given up; one without a key stays
 * in 'S'. A run is 'E' while going, then 'C' if cancelled or 'F' if finished. These moves are
 * UPDATEs that test the old state, so the count of changed rows tells whether the move took place.
 * Transactions are the caller's to open and commit.
 */
#include "periodstorage.h"

#include <QSqlQuery>
#include <QVariant>

#include <utility>

#include "dbexec.h"
#include "storedtime.h"

namespace {

using Db::TBinds;

// Rows read by one statement of the slice-wise reads: each statement stays
// bounded however large the run, on every engine's client.
constexpr int Slice = 512;

QSqlQuery Exec(QSqlDatabase db, const QString &sql, const TBinds &binds)
{
    return Db::Run(db, sql, binds);
}

// The query must stand on a row. A NULL column gives a null QString, so callers can test isEmpty()
// without looking at the QVariant.
QString Text(const QSqlQuery &query, int column)
{
    const QVariant value = query.value(column);
    return value.isNull() ? QString() : value.toString();
}

// Gives 0 both when there is no row and when the value is NULL, as MAX over no rows is; ListItems
// relies on that for a run without items.
int FirstInt(QSqlDatabase db, const QString &sql, const TBinds &binds)
{
    QSqlQuery query = Exec(db, sql, binds);
    const int value = Db::First(query) ? query.value(0).toInt() : 0;
    query.finish();
    return value;
}

// Fetches one row at most; finish() then frees the cursor, so the connection can go on to the next
// statement.
bool Exists(QSqlDatabase db, const QString &sql, const TBinds &binds)
{
    QSqlQuery query = Exec(db, sql, binds);
    const bool found = Db::First(query);
    query.finish();
    return found;
}

// The null carries the string type, so the driver still knows what kind of parameter it binds.
QVariant OrNull(const QString &text)
{
    return text.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(text);
}

// The invoices of a filter: the statement's condition and its binds. The
// statuses are one placeholder a letter, so the statement's shape depends
// on how many there are, never on what they are.
QString InvoiceCondition(const PeriodStorage::TFilter &filter, TBinds *binds)
{
    // Both dates are part of the period. CountInvoices and CreateRun share this condition, so the
    // number counted beforehand and the rows inserted follow the same rule.
    QString sql = QStringLiteral(
        " WHERE NF.CDEMPRESA = :P_CDEMPRESA AND NF.CDINSCESTA = :P_CDINSCESTA AND NF.CDINSCMUNI = :P_CDINSCMUNI"
        "   AND NF.CDFILIAL = :P_CDFILIAL AND NF.DTEMISSAO >= :P_DTINICIAL AND NF.DTEMISSAO <= :P_DTFINAL"
        "   AND NF.IDSTATUS = 'P'");
    *binds = {{QStringLiteral(":P_CDEMPRESA"), filter.cdEmpresa},
              {QStringLiteral(":P_CDINSCESTA"), filter.cdInscEsta},
              {QStringLiteral(":P_CDINSCMUNI"), filter.cdInscMuni},
              {QStringLiteral(":P_CDFILIAL"), filter.cdFilial},
              {QStringLiteral(":P_DTINICIAL"), filter.from},
              {QStringLiteral(":P_DTFINAL"), filter.to}};
    // Without a series the condition is left out altogether, and its bind with it: a bind must
    // have its placeholder in the statement.
    if (!filter.cdSerie.isEmpty()) {
        sql += QStringLiteral(" AND NF.CDSERIE = :P_CDSERIE");
        binds->append({QStringLiteral(":P_CDSERIE"), filter.cdSerie});
    }
    // Two letters give IN (:P_S0,:P_S1), with one bind for each. The filter must hold at least one
    // letter, or the list would come out as IN ().
    QStringList letters;
    for (qsizetype i = 0; i < filter.situacoes.size(); ++i) {
        const QString name = QStringLiteral(":P_S%1").arg(i);
        letters.append(name);
        binds->append({name, QString(filter.situacoes.at(i))});
    }
    sql += QStringLiteral(" AND NF.IDSTATUSNFE IN (%1)").arg(letters.join(QLatin1Char(',')));
    return sql;
}

// The filter as one text, for the unique mark of the run going over it.
QString FilterKey(const PeriodStorage::TFilter &filter)
{
    // CreateRun stores this text and GoingRun looks for it, so both must build it here. The
    // comparison is of plain text: the same letters in another order make another key, and a
    // change of fields or order would no longer match runs already going.
    return QStringList{filter.cdFilial,
                       filter.cdEmpresa,
                       filter.cdInscEsta,
                       filter.cdInscMuni,
                       filter.cdSerie,
                       filter.from.toString(Qt::ISODate),
                       filter.to.toString(Qt::ISODate),
                       filter.situacoes}
        .join(QLatin1Char('|'));
}

// ReadItem reads these columns by position: one added, removed or moved here must be changed there
// too.
const char *const ItemColumns =
    "SELECT NRSEQ, CDFILIAL, NRLANCTONF, NRNOTAFISCALELE, CDSERIE, DTEMISSAO, IDSTATUSNFE, NRACESSONFE, IDETAPA,"
    "       IDTIPO, IDSTATUSSEFAZ, CDSTATUSSEFAZ, CDPROTOCOLO, DSALTERACAO, DTHRRESPOSTA, IDAPLICADA,"
    "       CDOPERAPLICA, DTHRAPLICA"
    "  FROM CONCNFE_ITEM";

PeriodStorage::TItem ReadItem(const QSqlQuery &query)
{
    PeriodStorage::TItem item;
    item.seq = query.value(0).toInt();
    item.cdFilial = Text(query, 1);
    item.nrLancto = Text(query, 2);
    item.numero = Text(query, 3);
    item.serie = Text(query, 4);
    item.emissao = query.value(5).toDate();
    item.status = Text(query, 6);
    item.chave = Text(query, 7);
    item.etapa = Text(query, 8);
    // Columns 9 to 13 fill the finding by position, so the members of TFinding must stay in the
    // order type, letter, code, protocol, text.
    item.finding = {Text(query, 9), Text(query, 10), Text(query, 11), Text(query, 12), Text(query, 13)};
    item.answeredUtc = StoredTime::FromUtc(Text(query, 14));
    // Anything but 'S', NULL included, reads as not applied.
    item.aplicada = Text(query, 15) == QLatin1String("S");
    item.operadorAplicacao = Text(query, 16);
    item.aplicadaUtc = StoredTime::FromUtc(Text(query, 17));
    return item;
}

} // namespace

namespace PeriodStorage {

// Checks the filter against the registers, from the branch down to the series, and stops at the
// first thing wrong. Returns the message for the operator, or an empty text when the filter holds.
// `issuer` is filled once the state registration is found, so it counts only when the returned
// text is empty.
QString CheckFilter(QSqlDatabase db, const TFilter &filter, TIssuer *issuer)
{
    QSqlQuery filial = Exec(db, QStringLiteral("SELECT CDEMPRESA FROM FILIAL WHERE CDFILIAL = :P_CDFILIAL"),
                            {{QStringLiteral(":P_CDFILIAL"), filter.cdFilial}});
    if (!Db::First(filial))
        return QStringLiteral("Filial %1 não cadastrada.").arg(filter.cdFilial);
    const QString empresaDaFilial = Text(filial, 0);
    filial.finish();
    if (!Exists(db, QStringLiteral("SELECT CDEMPRESA FROM EMPRESA WHERE CDEMPRESA = :P_CDEMPRESA"),
                {{QStringLiteral(":P_CDEMPRESA"), filter.cdEmpresa}}))
        return QStringLiteral("Empresa %1 não cadastrada.").arg(filter.cdEmpresa);
    // Two ways to pass: the company is the branch's own, or EMPRCNTRFIL links the two. The second
    // is looked up only when the first fails.
    if (empresaDaFilial != filter.cdEmpresa
        && !Exists(db,
                   QStringLiteral("SELECT CDEMPRESA FROM EMPRCNTRFIL WHERE CDEMPRESA = :P_CDEMPRESA"
                                  " AND CDFILIAL = :P_CDFILIAL"),
                   {{QStringLiteral(":P_CDEMPRESA"), filter.cdEmpresa},
                    {QStringLiteral(":P_CDFILIAL"), filter.cdFilial}}))
        return QStringLiteral("Empresa não relacionada a filial informada.");
    // The issuer that paces the queries comes from the state registration, not from the branch:
    // runs of different branches under one CNPJ and environment share one pace and one pause.
    QSqlQuery inscricao = Exec(db,
                               QStringLiteral("SELECT NRCNPJ, IDTPAMBIENTENFE FROM INSCRESTAD"
                                              " WHERE CDEMPRESA = :P_CDEMPRESA AND CDINSCESTA = :P_CDINSCESTA"),
                               {{QStringLiteral(":P_CDEMPRESA"), filter.cdEmpresa},
                                {QStringLiteral(":P_CDINSCESTA"), filter.cdInscEsta}});
    if (!Db::First(inscricao))
        return QStringLiteral("Inscrição estadual %1 não cadastrada para a empresa %2.")
            .arg(filter.cdInscEsta, filter.cdEmpresa);
    issuer->cnpj = Text(inscricao, 0);
    issuer->ambiente = Text(inscricao, 1);
    inscricao.finish();
    // A series exists only within its company and both registrations, so all four values are
    // needed to find it. A filter without a series skips the check.
    if (!filter.cdSerie.isEmpty()
        && !Exists(db,
                   QStringLiteral("SELECT CDSERIE FROM SERIENF WHERE CDEMPRESA = :P_CDEMPRESA"
                                  " AND CDINSCESTA = :P_CDINSCESTA AND CDINSCMUNI = :P_CDINSCMUNI"
                                  " AND CDSERIE = :P_CDSERIE"),
                   {{QStringLiteral(":P_CDEMPRESA"), filter.cdEmpresa},
                    {QStringLiteral(":P_CDINSCESTA"), filter.cdInscEsta},
                    {QStringLiteral(":P_CDINSCMUNI"), filter.cdInscMuni},
                    {QStringLiteral(":P_CDSERIE"), filter.cdSerie}}))
        return QStringLiteral("Série %1 não cadastrada para as inscrições %2 e %3.")
            .arg(filter.cdSerie, filter.cdInscEsta, filter.cdInscMuni);
    return {};
}

// Finds a run still going over exactly this filter. CancelRun and FinishIfDone set DSFILTROATIVO
// to NULL, so ended runs never match and the filter is free for a new one.
std::optional<QString> GoingRun(QSqlDatabase db, const TFilter &filter)
{
    QSqlQuery query = Exec(db,
                           QStringLiteral("SELECT NRCONCILIACAO FROM CONCNFE WHERE DSFILTROATIVO = :P_DSFILTROATIVO"),
                           {{QStringLiteral(":P_DSFILTROATIVO"), FilterKey(filter)}});
    if (!Db::First(query))
        return std::nullopt;
    const QString run = Text(query, 0);
    query.finish();
    return run;
}

// Counts what CreateRun would insert at this moment; invoices changed between the two calls can
// still make the numbers differ.
int CountInvoices(QSqlDatabase db, const TFilter &filter)
{
    TBinds binds;
    const QString where = InvoiceCondition(filter, &binds);
    return FirstInt(db, QStringLiteral("SELECT COUNT(*) FROM NOTAFISCAL NF") + where, binds);
}

// Writes the run and then its items, two statements that belong in one transaction of the caller.
// Were the run committed alone, FinishIfDone would find no item in 'A' or 'C' and close it as
// finished.
void CreateRun(QSqlDatabase db, const QString &run, const QString &operador, const TFilter &filter,
               const TIssuer &issuer, const QDateTime &nowUtc)
{
    // The run is born going ('E') with its filter key set. The operator's name is cut to 20
    // characters here, as it is in CancelRun and MarkApplied.
    Exec(db,
         QStringLiteral("INSERT INTO CONCNFE (NRCONCILIACAO, CDOPERADOR, CDFILIAL, CDEMPRESA, CDINSCESTA, CDINSCMUNI,"
                        "                     CDSERIE, DTINICIAL, DTFINAL, DSSITUACOES, NRCNPJ, CDAMBIENTE,"
                        "                     IDSITUACAO, DTHRINICIO, DSFILTROATIVO)"
                        " VALUES (:P_NRCONCILIACAO, :P_CDOPERADOR, :P_CDFILIAL, :P_CDEMPRESA, :P_CDINSCESTA,"
                        "         :P_CDINSCMUNI, :P_CDSERIE, :P_DTINICIAL, :P_DTFINAL, :P_DSSITUACOES, :P_NRCNPJ,"
                        "         :P_CDAMBIENTE, 'E', :P_DTHRINICIO, :P_DSFILTROATIVO)"),
         {{QStringLiteral(":P_NRCONCILIACAO"), run},
          {QStringLiteral(":P_CDOPERADOR"), operador.left(20)},
          {QStringLiteral(":P_CDFILIAL"), filter.cdFilial},
          {QStringLiteral(":P_CDEMPRESA"), filter.cdEmpresa},
          {QStringLiteral(":P_CDINSCESTA"), filter.cdInscEsta},
          {QStringLiteral(":P_CDINSCMUNI"), filter.cdInscMuni},
          {QStringLiteral(":P_CDSERIE"), filter.cdSerie},
          {QStringLiteral(":P_DTINICIAL"), filter.from},
          {QStringLiteral(":P_DTFINAL"), filter.to},
          {QStringLiteral(":P_DSSITUACOES"), filter.situacoes},
          {QStringLiteral(":P_NRCNPJ"), issuer.cnpj},
          {QStringLiteral(":P_CDAMBIENTE"), issuer.ambiente},
          {QStringLiteral(":P_DTHRINICIO"), StoredTime::Utc(nowUtc)},
          {QStringLiteral(":P_DSFILTROATIVO"), FilterKey(filter)}});
    // One statement: the invoices never pass through the server's memory.
    TBinds binds;
    const QString where = InvoiceCondition(filter, &binds);
    // The run's id stands in the SELECT list, where no column gives the parameter a type; the CAST
    // in the statement supplies it, as some engines demand.
    binds.append({QStringLiteral(":P_NRCONCILIACAO"), run});
    // ROW_NUMBER numbers the items 1, 2, 3... without gaps, which the slice-wise reads and the
    // runner's highest row count on; branch and NRLANCTONF settle equal invoice numbers. An
    // invoice without a key gets 'S' as stage and type and is never asked. Of three invoices with
    // the second lacking its key, rows 1 and 3 start in 'A' and row 2 in 'S': Counts gives total
    // 3, pending 2, withoutKey 1.
    Exec(db,
         QStringLiteral("INSERT INTO CONCNFE_ITEM (NRCONCILIACAO, NRSEQ, CDFILIAL, NRLANCTONF, NRNOTAFISCALELE, CDSERIE,"
                        "                          DTEMISSAO, NRACESSONFE, IDSTATUSNFE, IDETAPA, IDTIPO, IDAPLICADA)"
                        " SELECT CAST(:P_NRCONCILIACAO AS VARCHAR(36)),"
                        "        ROW_NUMBER() OVER (ORDER BY NF.NRNOTAFISCALELE, NF.CDFILIAL, NF.NRLANCTONF),"
                        "        NF.CDFILIAL, NF.NRLANCTONF, NF.NRNOTAFISCALELE, NF.CDSERIE, NF.DTEMISSAO,"
                        "        NF.NRACESSONFE, NF.IDSTATUSNFE,"
                        "        CASE WHEN COALESCE(NF.NRACESSONFE, '') = '' THEN 'S' ELSE 'A' END,"
                        "        CASE WHEN COALESCE(NF.NRACESSONFE, '') = '' THEN 'S' ELSE NULL END,"
                        "        'N'"
                        "   FROM NOTAFISCAL NF")
             + where,
         binds);
}

// Reads one run whatever its state, going or ended; nullopt when the id is unknown.
std::optional<TRun> Run(QSqlDatabase db, const QString &run)
{
    QSqlQuery query = Exec(db,
                           QStringLiteral("SELECT NRCONCILIACAO, CDOPERADOR, IDSITUACAO, NRCNPJ, CDAMBIENTE FROM CONCNFE"
                                          " WHERE NRCONCILIACAO = :P_NRCONCILIACAO"),
                           {{QStringLiteral(":P_NRCONCILIACAO"), run}});
    if (!Db::First(query))
        return std::nullopt;
    TRun result{Text(query, 0), Text(query, 1), Text(query, 2), {Text(query, 3), Text(query, 4)}};
    query.finish();
    return result;
}

// Oldest start first, the order in which the runner adds new runs to its turns.
QList<TRun> GoingRuns(QSqlDatabase db)
{
    QSqlQuery query = Exec(db,
                           QStringLiteral("SELECT NRCONCILIACAO, CDOPERADOR, IDSITUACAO, NRCNPJ, CDAMBIENTE FROM CONCNFE"
                                          " WHERE IDSITUACAO = 'E' ORDER BY DTHRINICIO"),
                           {});
    QList<TRun> runs;
    while (query.next())
        runs.append({Text(query, 0), Text(query, 1), Text(query, 2), {Text(query, 3), Text(query, 4)}});
    // next() returns false at the end and on an error alike. Without this check a list cut short
    // would look whole, and the runner would drop the missing runs as ended.
    Db::CheckFetch(query);
    return runs;
}

// Only a going run can be cancelled: false means it had already ended or does not exist. Its items
// are left as they are; Claim refuses them from then on because it requires a run in 'E', while an
// answer already under way can still be stored.
bool CancelRun(QSqlDatabase db, const QString &run, const QString &operador, const QDateTime &nowUtc)
{
    const QSqlQuery query = Exec(db,
                                 QStringLiteral("UPDATE CONCNFE SET IDSITUACAO = 'C', CDOPERCANCELA = :P_CDOPERADOR,"
                                                " DTHRFIM = :P_DTHRFIM, DSFILTROATIVO = NULL"
                                                " WHERE NRCONCILIACAO = :P_NRCONCILIACAO AND IDSITUACAO = 'E'"),
                                 {{QStringLiteral(":P_CDOPERADOR"), operador.left(20)},
                                  {QStringLiteral(":P_DTHRFIM"), StoredTime::Utc(nowUtc)},
                                  {QStringLiteral(":P_NRCONCILIACAO"), run}});
    return query.numRowsAffected() > 0;
}

// The test and the change are one statement, so the run cannot be closed on a count read earlier.
// A row in 'C' holds it open as much as one in 'A', because its server may still give it back.
// False also when the run had already ended.
bool FinishIfDone(QSqlDatabase db, const QString &run, const QDateTime &nowUtc)
{
    const QSqlQuery query = Exec(db,
                                 QStringLiteral("UPDATE CONCNFE SET IDSITUACAO = 'F', DTHRFIM = :P_DTHRFIM, DSFILTROATIVO = NULL"
                                                " WHERE NRCONCILIACAO = :P_RUN1 AND IDSITUACAO = 'E'"
                                                "   AND NOT EXISTS (SELECT NRSEQ FROM CONCNFE_ITEM"
                                                "                    WHERE NRCONCILIACAO = :P_RUN2"
                                                "                      AND IDETAPA IN ('A', 'C'))"),
                                 {{QStringLiteral(":P_DTHRFIM"), StoredTime::Utc(nowUtc)},
                                  {QStringLiteral(":P_RUN1"), run},
                                  {QStringLiteral(":P_RUN2"), run}});
    return query.numRowsAffected() > 0;
}

// Sums the items by stage and type in one pass. Groups of 5 in 'A', 2 in 'C', 90 in 'R' with type
// 'I', 3 in 'R' with type 'D' and 1 in 'S' give total 101, pending 7, asked 93, withoutKey 1 and
// differences 3.
TCounts Counts(QSqlDatabase db, const QString &run)
{
    QSqlQuery query = Exec(db,
                           QStringLiteral("SELECT IDETAPA, IDTIPO, COUNT(*) FROM CONCNFE_ITEM"
                                          " WHERE NRCONCILIACAO = :P_NRCONCILIACAO GROUP BY IDETAPA, IDTIPO"),
                           {{QStringLiteral(":P_NRCONCILIACAO"), run}});
    TCounts counts;
    while (query.next()) {
        const QString etapa = Text(query, 0);
        const QString tipo = Text(query, 1);
        const int n = query.value(2).toInt();
        counts.total += n;
        if (etapa == QLatin1String("A") || etapa == QLatin1String("C"))
            counts.pending += n;
        else if (etapa == QLatin1String("S"))
            counts.withoutKey += n;
        else
            counts.asked += n;
        // Every answered type but 'I' counts, so an 'E' row is among the differences too.
        if (etapa == QLatin1String("R") && tipo != QLatin1String("I"))
            counts.differences += n;
    }
    Db::CheckFetch(query);
    return counts;
}

// Takes `from` and leaves out `to`: 1 and 257 give rows 1 to 256. Rows in other stages are passed
// over, so an empty list does not mean that later rows are done. Nothing is reserved by reading:
// two servers may get the same row, and Claim decides between them.
QList<TPending> PendingBetween(QSqlDatabase db, const QString &run, int from, int to)
{
    QSqlQuery query = Exec(db,
                           QStringLiteral("SELECT NRSEQ, CDFILIAL, NRLANCTONF, NRACESSONFE, IDSTATUSNFE FROM CONCNFE_ITEM"
                                          " WHERE NRCONCILIACAO = :P_NRCONCILIACAO AND IDETAPA = 'A'"
                                          "   AND NRSEQ >= :P_DE AND NRSEQ < :P_ATE ORDER BY NRSEQ"),
                           {{QStringLiteral(":P_NRCONCILIACAO"), run},
                            {QStringLiteral(":P_DE"), from},
                            {QStringLiteral(":P_ATE"), to}});
    QList<TPending> rows;
    while (query.next())
        rows.append({query.value(0).toInt(), Text(query, 1), Text(query, 2), Text(query, 3), Text(query, 4)});
    Db::CheckFetch(query);
    return rows;
}

// Takes a row for this server, or returns false when it is no longer in 'A' or its run is not
// going. The caller must commit before it asks, or other servers cannot see the claim. DTHRETAPA
// starts the age that ReleaseClaims measures. The name is cut to 64 characters wherever it is
// written or compared, so names alike up to there count as one server.
bool Claim(QSqlDatabase db, const QString &run, int seq, const QString &server, const QDateTime &nowUtc)
{
    // Of two servers claiming one row, the second finds it taken.
    const QSqlQuery query = Exec(db,
                                 QStringLiteral("UPDATE CONCNFE_ITEM SET IDETAPA = 'C', DSSERVIDOR = :P_DSSERVIDOR,"
                                                " DTHRETAPA = :P_DTHRETAPA"
                                                " WHERE NRCONCILIACAO = :P_RUN1 AND NRSEQ = :P_NRSEQ"
                                                "   AND IDETAPA = 'A'"
                                                "   AND EXISTS (SELECT NRCONCILIACAO FROM CONCNFE"
                                                "                WHERE NRCONCILIACAO = :P_RUN2 AND IDSITUACAO = 'E')"),
                                 {{QStringLiteral(":P_DSSERVIDOR"), server.left(64)},
                                  {QStringLiteral(":P_DTHRETAPA"), StoredTime::Utc(nowUtc)},
                                  {QStringLiteral(":P_RUN1"), run},
                                  {QStringLiteral(":P_NRSEQ"), seq},
                                  {QStringLiteral(":P_RUN2"), run}});
    return query.numRowsAffected() > 0;
}

// Gives back a claim that this server still holds. If the claim was never made, was released or
// now belongs to another server, no row matches and nothing changes.
void Unclaim(QSqlDatabase db, const QString &run, int seq, const QString &server)
{
    Exec(db,
         QStringLiteral("UPDATE CONCNFE_ITEM SET IDETAPA = 'A', DSSERVIDOR = NULL, DTHRETAPA = NULL"
                        " WHERE NRCONCILIACAO = :P_NRCONCILIACAO AND NRSEQ = :P_NRSEQ AND IDETAPA = 'C'"
                        "   AND DSSERVIDOR = :P_DSSERVIDOR"),
         {{QStringLiteral(":P_NRCONCILIACAO"), run},
          {QStringLiteral(":P_NRSEQ"), seq},
          {QStringLiteral(":P_DSSERVIDOR"), server.left(64)}});
}

// Frees claims in every run, either by owner, whatever their age, or by age, whoever the owner.
// With a limit of 12:05:00 a claim of 12:04:59 goes back and one of exactly 12:05:00 stays. The
// comparison uses the form StoredTime::Utc writes, which must sort in time order. Returns how many
// rows went back to 'A'.
int ReleaseClaims(QSqlDatabase db, const QString &server, const QDateTime &staleBeforeUtc)
{
    const QSqlQuery query = Exec(db,
                                 QStringLiteral("UPDATE CONCNFE_ITEM SET IDETAPA = 'A', DSSERVIDOR = NULL, DTHRETAPA = NULL"
                                                " WHERE IDETAPA = 'C'"
                                                "   AND (DSSERVIDOR = :P_DSSERVIDOR OR DTHRETAPA < :P_ANTES)"),
                                 {{QStringLiteral(":P_DSSERVIDOR"), server.left(64)},
                                  {QStringLiteral(":P_ANTES"), StoredTime::Utc(staleBeforeUtc)}});
    return query.numRowsAffected();
}

// The columns an answer fills in a row, and the row: the same binds for
// the first answer and for one read again.
static TBinds FindingBinds(const QString &run, int seq, const TFinding &finding, const QDateTime &nowUtc)
{
    // Texts are cut to fixed lengths before binding, so a long message from the authority is
    // shortened instead of reaching the statement whole. Empty parts are stored as NULL; the type
    // is bound as it comes.
    return {{QStringLiteral(":P_IDTIPO"), finding.tipo},
            {QStringLiteral(":P_IDSTATUSSEFAZ"), OrNull(finding.letra)},
            {QStringLiteral(":P_CDSTATUSSEFAZ"), OrNull(finding.codigo.left(3))},
            {QStringLiteral(":P_CDPROTOCOLO"), OrNull(finding.protocolo.left(17))},
            {QStringLiteral(":P_DSALTERACAO"), OrNull(finding.texto.left(255))},
            {QStringLiteral(":P_DTHRRESPOSTA"), StoredTime::Utc(nowUtc)},
            {QStringLiteral(":P_NRCONCILIACAO"), run},
            {QStringLiteral(":P_NRSEQ"), seq}};
}

// Stores an answer only while the row is claimed by this server. False means the claim was lost
// meanwhile, and whatever the row holds by then is left untouched.
bool StoreFinding(QSqlDatabase db, const QString &run, int seq, const QString &server, const TFinding &finding,
                  const QDateTime &nowUtc)
{
    TBinds binds = FindingBinds(run, seq, finding, nowUtc);
    // These two are bound here and not in FindingBinds, because the statement of UpdateFinding has
    // no placeholders for them.
    binds.append({QStringLiteral(":P_DTHRETAPA"), StoredTime::Utc(nowUtc)});
    binds.append({QStringLiteral(":P_DSSERVIDOR"), server.left(64)});
    const QSqlQuery query = Exec(db,
                                 QStringLiteral("UPDATE CONCNFE_ITEM SET IDETAPA = 'R', IDTIPO = :P_IDTIPO,"
                                                " IDSTATUSSEFAZ = :P_IDSTATUSSEFAZ, CDSTATUSSEFAZ = :P_CDSTATUSSEFAZ,"
                                                " CDPROTOCOLO = :P_CDPROTOCOLO, DSALTERACAO = :P_DSALTERACAO,"
                                                " DTHRRESPOSTA = :P_DTHRRESPOSTA, DTHRETAPA = :P_DTHRETAPA"
                                                " WHERE NRCONCILIACAO = :P_NRCONCILIACAO AND NRSEQ = :P_NRSEQ"
                                                "   AND IDETAPA = 'C' AND DSSERVIDOR = :P_DSSERVIDOR"),
                                 binds);
    return query.numRowsAffected() > 0;
}

// Looks for the key in every run, not just the current one, and takes the newest answer. Types 'E'
// and 'S' are left out, as are rows with no type yet, since a comparison with NULL is not true.
// Type and text stay empty in the result: PeriodFinding::FromStored works from the status of the
// row being asked.
std::optional<TFinding> RecentFinding(QSqlDatabase db, const QString &chave, const QDateTime &sinceUtc)
{
    QSqlQuery query = Exec(db,
                           QStringLiteral("SELECT IDSTATUSSEFAZ, CDSTATUSSEFAZ, CDPROTOCOLO, DTHRRESPOSTA FROM CONCNFE_ITEM"
                                          " WHERE NRACESSONFE = :P_NRACESSONFE AND DTHRRESPOSTA >= :P_DESDE"
                                          "   AND IDTIPO <> 'E' AND IDTIPO <> 'S'"
                                          " ORDER BY DTHRRESPOSTA DESC"),
                           {{QStringLiteral(":P_NRACESSONFE"), chave},
                            {QStringLiteral(":P_DESDE"), StoredTime::Utc(sinceUtc)}});
    if (!Db::First(query))
        return std::nullopt;
    TFinding finding;
    finding.letra = Text(query, 0);
    finding.codigo = Text(query, 1);
    finding.protocolo = Text(query, 2);
    query.finish();
    return finding;
}

// Reads one item in any stage; nullopt when the run has no row with that number.
std::optional<TItem> Item(QSqlDatabase db, const QString &run, int seq)
{
    QSqlQuery query = Exec(db,
                           QString::fromLatin1(ItemColumns)
                               + QStringLiteral(" WHERE NRCONCILIACAO = :P_NRCONCILIACAO AND NRSEQ = :P_NRSEQ"),
                           {{QStringLiteral(":P_NRCONCILIACAO"), run}, {QStringLiteral(":P_NRSEQ"), seq}});
    if (!Db::First(query))
        return std::nullopt;
    TItem item = ReadItem(query);
    query.finish();
    return item;
}

// Hands the caller one page of findings. `skip` counts rows that match the type, not row numbers.
// With matches at 3, 600, 601 and 900, skip 2 and count 2, the slice 1 to 512 skips row 3, and the
// slice 513 to 1024 skips 600 and delivers 601 and 900. Each page reads again from row 1, so later
// pages take more reading.
void ListItems(QSqlDatabase db, const QString &run, const QString &tipo, int skip, int count,
               const std::function<void(const TItem &)> &row)
{
    if (count <= 0)
        return;
    // 0 for a run without items, and then the loop below does not run.
    const int last = FirstInt(db,
                              QStringLiteral("SELECT MAX(NRSEQ) FROM CONCNFE_ITEM WHERE NRCONCILIACAO = :P_NRCONCILIACAO"),
                              {{QStringLiteral(":P_NRCONCILIACAO"), run}});
    QString sql = QString::fromLatin1(ItemColumns)
                  + QStringLiteral(" WHERE NRCONCILIACAO = :P_NRCONCILIACAO AND NRSEQ >= :P_DE AND NRSEQ < :P_ATE");
    // Without a type, rows of type 'I' and rows not yet answered, whose type is NULL, are left
    // out.
    sql += tipo.isEmpty() ? QStringLiteral(" AND IDTIPO IN ('A', 'N', 'D', 'S', 'E')")
                          : QStringLiteral(" AND IDTIPO = :P_IDTIPO");
    sql += QStringLiteral(" ORDER BY NRSEQ");
    // Prepared once and bound again for each slice, so the engine need not parse the statement
    // every time.
    QSqlQuery query(db);
    Db::Prepare(query, sql);
    int skipped = 0;
    int listed = 0;
    for (int from = 1; from <= last && listed < count; from += Slice) {
        query.bindValue(QStringLiteral(":P_NRCONCILIACAO"), run);
        query.bindValue(QStringLiteral(":P_DE"), from);
        query.bindValue(QStringLiteral(":P_ATE"), from + Slice);
        // Bound only when the statement has the placeholder, by the same test that built it.
        if (!tipo.isEmpty())
            query.bindValue(QStringLiteral(":P_IDTIPO"), tipo);
        Db::Exec(query);
        // The count is tested first, so no row is fetched once the page is full.
        while (listed < count && query.next()) {
            if (skipped < skip) {
                ++skipped;
                continue;
            }
            // Called while the query is still open on this connection; an exception from the
            // callback ends the listing.
            row(ReadItem(query));
            ++listed;
        }
        Db::CheckFetch(query);
        // Closes the slice's result before the same query is bound and run again.
        query.finish();
    }
}

// Replaces the finding of a row already answered; a row in any other stage is left alone, without
// notice to the caller. No server is checked, since an answered row is no longer anyone's claim.
// The marks of MarkApplied stay as they were.
void UpdateFinding(QSqlDatabase db, const QString &run, int seq, const TFinding &finding, const QDateTime &nowUtc)
{
    Exec(db,
         QStringLiteral("UPDATE CONCNFE_ITEM SET IDTIPO = :P_IDTIPO, IDSTATUSSEFAZ = :P_IDSTATUSSEFAZ,"
                        " CDSTATUSSEFAZ = :P_CDSTATUSSEFAZ, CDPROTOCOLO = :P_CDPROTOCOLO,"
                        " DSALTERACAO = :P_DSALTERACAO, DTHRRESPOSTA = :P_DTHRRESPOSTA"
                        " WHERE NRCONCILIACAO = :P_NRCONCILIACAO AND NRSEQ = :P_NRSEQ AND IDETAPA = 'R'"),
         FindingBinds(run, seq, finding, nowUtc));
}

// Marks the row once: a second call finds 'S', returns false and leaves the first operator and
// time in place. A caller that gets false must not take the row as applied by its own call.
bool MarkApplied(QSqlDatabase db, const QString &run, int seq, const QString &operador, const QDateTime &nowUtc)
{
    const QSqlQuery query = Exec(db,
                                 QStringLiteral("UPDATE CONCNFE_ITEM SET IDAPLICADA = 'S', CDOPERAPLICA = :P_CDOPERADOR,"
                                                " DTHRAPLICA = :P_DTHRAPLICA"
                                                " WHERE NRCONCILIACAO = :P_NRCONCILIACAO AND NRSEQ = :P_NRSEQ"
                                                "   AND IDAPLICADA = 'N'"),
                                 {{QStringLiteral(":P_CDOPERADOR"), operador.left(20)},
                                  {QStringLiteral(":P_DTHRAPLICA"), StoredTime::Utc(nowUtc)},
                                  {QStringLiteral(":P_NRCONCILIACAO"), run},
                                  {QStringLiteral(":P_NRSEQ"), seq}});
    return query.numRowsAffected() > 0;
}

// Delete and insert leave one row for the issuer whether or not it had a pause before. Both must
// be in one transaction of the caller, or a failure between them would lose the earlier pause.
void SetPause(QSqlDatabase db, const TPause &pause)
{
    Exec(db, QStringLiteral("DELETE FROM CONCNFE_PAUSA WHERE NRCNPJ = :P_NRCNPJ AND CDAMBIENTE = :P_CDAMBIENTE"),
         {{QStringLiteral(":P_NRCNPJ"), pause.issuer.cnpj}, {QStringLiteral(":P_CDAMBIENTE"), pause.issuer.ambiente}});
    Exec(db,
         QStringLiteral("INSERT INTO CONCNFE_PAUSA (NRCNPJ, CDAMBIENTE, DTHRFIM, DSMOTIVO)"
                        " VALUES (:P_NRCNPJ, :P_CDAMBIENTE, :P_DTHRFIM, :P_DSMOTIVO)"),
         {{QStringLiteral(":P_NRCNPJ"), pause.issuer.cnpj},
          {QStringLiteral(":P_CDAMBIENTE"), pause.issuer.ambiente},
          {QStringLiteral(":P_DTHRFIM"), StoredTime::Utc(pause.untilUtc)},
          {QStringLiteral(":P_DSMOTIVO"), OrNull(pause.motivo.left(255))}});
}

// Pauses still running at `nowUtc`; one that ends exactly then is already over. Ended ones are
// filtered out here, not deleted: they stay until SetPause replaces them.
QList<TPause> Pauses(QSqlDatabase db, const QDateTime &nowUtc)
{
    QSqlQuery query = Exec(db,
                           QStringLiteral("SELECT NRCNPJ, CDAMBIENTE, DTHRFIM, DSMOTIVO FROM CONCNFE_PAUSA"
                                          " WHERE DTHRFIM > :P_AGORA"),
                           {{QStringLiteral(":P_AGORA"), StoredTime::Utc(nowUtc)}});
    QList<TPause> pauses;
    while (query.next())
        pauses.append({{Text(query, 0), Text(query, 1)}, StoredTime::FromUtc(Text(query, 2)), Text(query, 3)});
    // An error halfway must not pass for a short list, or the runner would miss an issuer's pause.
    Db::CheckFetch(query);
    return pauses;
}

} // namespace PeriodStorage

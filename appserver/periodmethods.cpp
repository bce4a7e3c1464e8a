// The status module's period reconciliation methods: start or join a run,
// its progress, its rows, cancel it, and apply the rows the operator
// accepted (docs/PROTOCOL.md, "Conciliação do período").

#include <QDate>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QUuid>

#include <algorithm>
#include <optional>

#include "actingoperator.h"
#include "datapacket.h"
#include "dbexec.h"
#include "dbthreadconnections.h"
#include "hostexceptions.h"
#include "nferules.h"
#include "periodfinding.h"
#include "periodrunner.h"
#include "periodstorage.h"
#include "statusmodule.h"
#include "statusstorage.h"
#include "wireformat.h"
#include "writeledger.h"
#include "writetransaction.h"

namespace {

// Sim or Nao opens the replies built here, and also fills the yes/no columns of the packets.
const QString Sim = QStringLiteral("S");
const QString Nao = QStringLiteral("N");
// Names the method both to the write ledger and in the audit, so the two agree.
const QString Method = QStringLiteral("AplicaConciliacao");

TRemoteReturn Reply(const QJsonArray &array)
{
    TRemoteReturn result;
    result.value = array;
    return result;
}

// A refusal is an ordinary reply of two elements, N and the text to show. Malformed arguments that
// throw TRemoteError take a different path to the client.
TRemoteReturn Refused(const QString &text)
{
    return Reply({Nao, text});
}

TPacketField Str(const char *name, int size)
{
    return TPacketField{QString::fromLatin1(name), TFieldKind::String, size};
}

TPacketField Memo(const char *name, int size)
{
    return TPacketField{QString::fromLatin1(name), TFieldKind::Memo, size};
}

// As the operator reads a stored UTC moment.
QString Shown(const QDateTime &utc)
{
    // Converted to the server's local time zone; an invalid moment becomes an empty string.
    return utc.isValid() ? utc.toLocalTime().toString(QStringLiteral("dd/MM/yyyy HH:mm")) : QString();
}

QString Capitalised(const QString &text)
{
    return text.isEmpty() ? text : text.left(1).toUpper() + text.mid(1);
}

int NumberArg(const QString &method, const QString &text, int position, int low, int high)
{
    bool ok = false;
    // toInt yields 0 for text that is no number, and 0 may be within the range, so ok has to be
    // tested as well. Both bounds are accepted.
    const int value = text.trimmed().toInt(&ok);
    if (!ok || value < low || value > high)
        throw TRemoteError(Wire::InvalidParams,
                           QStringLiteral("O argumento %1 do método %2 deve ser um número de %3 a %4: \"%5\".")
                               .arg(position).arg(method).arg(low).arg(high).arg(text.left(20)));
    return value;
}

// The statuses a run checks: distinct, in alphabetical order; empty with
// `failure` set when one is not a status.
QString StatusLetters(const QString &text, QString *failure)
{
    static const QString known = QStringLiteral("ACDPRT");
    QString letters;
    for (const QChar c : text.toUpper()) {
        // Blanks and commas are separators only, so "A,C", "a c" and "AC" mean the same.
        if (c.isSpace() || c == QLatin1Char(','))
            continue;
        if (!known.contains(c)) {
            *failure = QStringLiteral("Situação \"%1\" inválida para a conciliação: use A (aceita), C (cancelada), "
                                      "D (denegada), P (pendente), R (rejeitada) ou T (transmitida).")
                           .arg(c);
            return {};
        }
        if (!letters.contains(c))
            letters += c;
    }
    // Sorting makes the filter independent of typing order: "T, a, t" and "AT" both end as "AT".
    std::sort(letters.begin(), letters.end());
    if (letters.isEmpty())
        *failure = QStringLiteral("Informe ao menos uma situação da nota fiscal a conferir.");
    return letters;
}

QDate IsoDate(const QString &text)
{
    // Text that is no ISO date, such as 31/12/2024, gives an invalid QDate; the caller must test
    // isValid.
    return QDate::fromString(text.trimmed(), Qt::ISODate);
}

TRemoteReturn NotAvailable()
{
    return Refused(QStringLiteral("A conciliação do período não está disponível neste servidor de aplicação."));
}

QString RunNotFound(const QString &run)
{
    return QStringLiteral("Conciliação %1 não encontrada.").arg(run.left(40));
}

// The rows of LinhasConciliacao.
const QList<TPacketField> &RowFields()
{
    // The order is a contract with LinhasConciliacao, which appends its values by position. A
    // column added, removed or moved here needs the same change there.
    static const QList<TPacketField> fields = {
        Str("NRSEQ", 10),          Str("CDFILIAL", 4),       Str("NRLANCTONF", 10),   Str("NRNOTAFISCALELE", 9),
        Str("CDSERIE", 5),         Str("DTEMISSAO", 10),     Str("IDSTATUSNFE", 1),   Str("NMSTATUSNFE", 20),
        Str("IDSTATUSSEFAZ", 1),   Str("CDSTATUSSEFAZ", 3),  Str("CDPROTOCOLO", 17),  Str("IDTIPO", 1),
        Memo("DSALTERACAO", 255),  Str("IDAPLICADA", 1),
    };
    return fields;
}

// Outcome of one row of AplicaConciliacao: ok is true only once the row's transaction was
// committed, and text is shown to the operator either way.
struct TApplied {
    bool ok = false;
    QString text;
};

QString AlreadyApplied(const PeriodStorage::TItem &item)
{
    return QStringLiteral("Linha já atualizada por %1 em %2.").arg(item.operadorAplicacao, Shown(item.aplicadaUtc));
}

// A row's change can be applied: one the status screen would make on the
// same answer.
bool Applicable(const PeriodStorage::TItem &item, const PeriodStorage::TFinding &finding)
{
    // An N row on a stored A, C or D is only reported; on a stored T it leads to rejection. The
    // finding is a separate parameter because a newer answer may have replaced the one in the
    // item.
    return finding.tipo == QLatin1String("A")
           || (finding.tipo == QLatin1String("N") && item.status == QLatin1String("T"));
}

// Whether the ledger can keep the result: a long list of applied rows
// cannot, and is then not asked again by its identity (each row says it
// was applied).
bool FitsTheLedger(const TRemoteReturn &result)
{
    // Measured on the same compact JSON form in UTF-8 bytes. Accented letters take more than one
    // byte, so a text can be judged too long but never too short.
    return QJsonDocument(MakeCallResult(result.value, result.out)).toJson(QJsonDocument::Compact).size()
           <= WriteLedger::MaxResultChars;
}

} // namespace

// Args: 1 Operador, 2 CDFILIAL, 3 CDEMPRESA, 4 CDINSCESTA, 5 CDINSCMUNI,
// 6 CDSERIE ("" every series), 7 DTINICIAL, 8 DTFINAL, 9 SITUACOES.
TRemoteReturn TStatusModule::IniciaConciliacao(const QStringList &args, const TCallContext &context)
{
    // The operator is checked before anything else, even before whether the service is available.
    RequireActingOperator(QStringLiteral("IniciaConciliacao"), args.at(0), context);
    if (!m_period)
        return NotAvailable();
    PeriodStorage::TFilter filter;
    filter.cdFilial = args.at(1).trimmed();
    filter.cdEmpresa = args.at(2).trimmed();
    filter.cdInscEsta = args.at(3).trimmed();
    filter.cdInscMuni = args.at(4).trimmed();
    filter.cdSerie = args.at(5).trimmed();
    filter.from = IsoDate(args.at(6));
    filter.to = IsoDate(args.at(7));
    if (filter.cdFilial.isEmpty())
        return Refused(QStringLiteral("Informe a filial."));
    if (filter.cdEmpresa.isEmpty())
        return Refused(QStringLiteral("Informe a empresa."));
    if (filter.cdInscEsta.isEmpty() || filter.cdInscMuni.isEmpty())
        return Refused(QStringLiteral("Informe as inscrições estadual e municipal."));
    if (!filter.from.isValid() || !filter.to.isValid())
        return Refused(QStringLiteral("Informe a data inicial e a data final do período."));
    if (filter.from > filter.to)
        return Refused(QStringLiteral("A data inicial (%1) é posterior à data final (%2).")
                           .arg(filter.from.toString(QStringLiteral("dd/MM/yyyy")),
                                filter.to.toString(QStringLiteral("dd/MM/yyyy"))));
    QString failure;
    filter.situacoes = StatusLetters(args.at(8), &failure);
    if (!failure.isEmpty())
        return Refused(failure);

    QSqlDatabase db = Db::Connection(m_connectionName);
    // Looked for and created in one transaction; the run going holds its
    // filter's unique mark, so two starts at once on any servers share one.
    TWriteTransaction transaction(db);
    // Asked again after a lost reply: the run it started.
    if (std::optional<TRemoteReturn> recorded = WriteLedger::Recorded(
            db, context, QStringLiteral("IniciaConciliacao"), args, m_limits.writesPerOperatorMinute))
        return *recorded;
    PeriodStorage::TIssuer issuer;
    // Returns an empty text when the filter is accepted and fills in the issuer, which CreateRun
    // needs below.
    failure = PeriodStorage::CheckFilter(db, filter, &issuer);
    if (!failure.isEmpty())
        return Refused(failure);
    // The third element tells the client whether it joined a run (S) or started one (N). Joining
    // comes before the count, so the limits below do not apply to it.
    if (const std::optional<QString> going = PeriodStorage::GoingRun(db, filter))
        return Reply({Sim, *going, Sim});
    const int count = PeriodStorage::CountInvoices(db, filter);
    if (count == 0)
        return Refused(QStringLiteral("Nenhuma nota fiscal do período com as situações informadas."));
    const int limit = m_period->Settings().maxInvoices;
    // The limit itself is allowed: with a maximum of 500, 500 invoices start a run and 501 are
    // refused.
    if (count > limit)
        return Refused(QStringLiteral("O período tem %1 notas fiscais e uma conciliação confere no máximo %2: "
                                      "divida o período.")
                           .arg(count)
                           .arg(limit));
    const QString run = QUuid::createUuid().toString(QUuid::WithoutBraces);
    try {
        PeriodStorage::CreateRun(db, run, context.operador, filter, issuer, m_period->Now());
    } catch (const EDatabaseError &) {
        // Another connection started the same filter meanwhile: its run
        // holds the filter's mark, and this one joins it.
        transaction.Rollback();
        // Searched again to tell the causes apart: a going run explains the failure and is joined,
        // while none means another database error, which is thrown on.
        if (const std::optional<QString> going = PeriodStorage::GoingRun(db, filter))
            return Reply({Sim, *going, Sim});
        throw;
    }
    const TRemoteReturn result = Reply({Sim, run, Nao});
    // Recorded in the transaction that creates the run, so that the run and the reply to repeat
    // are committed together.
    WriteLedger::Record(db, context, result);
    transaction.Commit();
    // Woken only after the commit, since a runner reading through another connection would not see
    // the new run earlier.
    m_period->Wake();
    return result;
}

// Args: 1 NRCONCILIACAO.
TRemoteReturn TStatusModule::ProgressoConciliacao(const QStringList &args, const TCallContext &)
{
    if (!m_period)
        return NotAvailable();
    const QString &id = args.at(0);
    QSqlDatabase db = Db::Connection(m_connectionName);
    const std::optional<PeriodStorage::TRun> run = PeriodStorage::Run(db, id);
    if (!run)
        return Refused(RunNotFound(id));
    const PeriodStorage::TCounts counts = PeriodStorage::Counts(db, id);
    const QDateTime now = m_period->Now();
    // A copy, because the state shown may differ from the stored one: below, E can be shown as F
    // or P, and nothing is written back.
    QString situacao = run->situacao;
    QString aviso;
    if (situacao == QLatin1String("E") && counts.pending == 0)
        situacao = QStringLiteral("F"); // the runner marks it so in a moment
    // Only a run still going can be shown as paused. One with no pending invoices has just become
    // F and skips this, so a finished run never shows a suspension.
    if (situacao == QLatin1String("E")) {
        for (const PeriodStorage::TPause &pause : PeriodStorage::Pauses(db, now)) {
            // A pause belongs to the issuer, not the run, so every run of that issuer shows it.
            if (pause.issuer == run->issuer) {
                situacao = QStringLiteral("P");
                // The final trim matters when motivo is empty, as the text would then begin with a
                // blank.
                aviso = QStringLiteral("%1 Consultas do emitente %2 suspensas até %3.")
                            .arg(pause.motivo, run->issuer.cnpj, Shown(pause.untilUtc))
                            .trimmed();
            }
        }
    }
    // A paused run still has an estimate; any other state, finished or cancelled, reports 0
    // seconds.
    const int seconds =
        situacao == QLatin1String("E") || situacao == QLatin1String("P")
            ? m_period->EstimateSeconds(run->issuer, counts.pending)
            : 0;
    TDataPacket packet;
    packet.fields = {Str("IDSITUACAO", 1),     Str("QTTOTAL", 10),    Str("QTCONSULTADAS", 10),
                     Str("QTDIFERENCAS", 10),  Str("QTSEMCHAVE", 10), Str("QTSEGRESTANTES", 10),
                     Memo("DSAVISO", 500)};
    // Values follow the order of the fields above, and the counts travel as text because those
    // columns are strings.
    packet.rows.append({situacao, QString::number(counts.total), QString::number(counts.asked),
                        QString::number(counts.differences), QString::number(counts.withoutKey),
                        QString::number(seconds), aviso});
    return Reply({Sim, packet.ToJson()});
}

// Args: 1 NRCONCILIACAO, 2 INICIO (rows to skip), 3 QUANTIDADE, 4 TIPO ("" every kind).
TRemoteReturn TStatusModule::LinhasConciliacao(const QStringList &args, const TCallContext &)
{
    if (!m_period)
        return NotAvailable();
    const QString method = QStringLiteral("LinhasConciliacao");
    const QString &id = args.at(0);
    const int inicio = NumberArg(method, args.at(1), 2, 0, 100000000);
    // The page size must be at least 1 and at most the configured maximum, so a client has to read
    // a long run in several calls, moving INICIO forward.
    const int quantidade = NumberArg(method, args.at(2), 3, 1, m_period->Settings().maxPageRows);
    const QString tipo = args.at(3).trimmed().toUpper();
    static const QStringList tipos{QStringLiteral("A"), QStringLiteral("N"), QStringLiteral("D"), QStringLiteral("S"),
                                   QStringLiteral("E")};
    // I, the kind of an invoice that agrees with the authority, is not among those that can be
    // asked for. The letter is upper-cased beforehand, so "a" is accepted as A.
    if (!tipo.isEmpty() && !tipos.contains(tipo))
        throw TRemoteError(Wire::InvalidParams,
                           QStringLiteral("O tipo de linha da conciliação deve ser A, N, D, S, E ou vazio: \"%1\".")
                               .arg(tipo.left(20)));
    QSqlDatabase db = Db::Connection(m_connectionName);
    if (!PeriodStorage::Run(db, id))
        return Refused(RunNotFound(id));
    TDataPacket packet;
    packet.fields = RowFields();
    // One value for each entry of RowFields, in the same order. The text of an S row is supplied
    // here, as such an invoice was never asked about and has no answer to describe.
    PeriodStorage::ListItems(db, id, tipo, inicio, quantidade, [&](const PeriodStorage::TItem &item) {
        packet.rows.append({QString::number(item.seq), item.cdFilial, item.nrLancto, item.numero, item.serie,
                            item.emissao.toString(QStringLiteral("dd/MM/yyyy")), item.status,
                            Capitalised(Nfe::StatusName(item.status)), item.finding.letra,
                            item.finding.codigo, item.finding.protocolo, item.finding.tipo,
                            item.finding.tipo == QLatin1String("S")
                                ? QStringLiteral("Nota fiscal sem chave de acesso: não consultada.")
                                : item.finding.texto,
                            item.aplicada ? Sim : Nao});
    });
    return Reply({Sim, packet.ToJson()});
}

// Args: 1 Operador, 2 NRCONCILIACAO.
TRemoteReturn TStatusModule::CancelaConciliacao(const QStringList &args, const TCallContext &context)
{
    RequireActingOperator(QStringLiteral("CancelaConciliacao"), args.at(0), context);
    if (!m_period)
        return NotAvailable();
    const QString &id = args.at(1);
    QSqlDatabase db = Db::Connection(m_connectionName);
    TWriteTransaction transaction(db);
    // Checked before the run's state: after a lost reply the run is already at C, and the repeat
    // would be refused instead of getting its first answer.
    if (std::optional<TRemoteReturn> recorded = WriteLedger::Recorded(
            db, context, QStringLiteral("CancelaConciliacao"), args, m_limits.writesPerOperatorMinute))
        return *recorded;
    const std::optional<PeriodStorage::TRun> run = PeriodStorage::Run(db, id);
    if (!run)
        return Refused(RunNotFound(id));
    if (run->situacao == QLatin1String("C"))
        return Refused(QStringLiteral("A conciliação já foi cancelada."));
    // CancelRun is not called for a run already at F. Its false result is answered in the same
    // way, which covers a run that ends between the read above and this update.
    if (run->situacao == QLatin1String("F") || !PeriodStorage::CancelRun(db, id, context.operador, m_period->Now()))
        return Refused(QStringLiteral("A conciliação já foi concluída."));
    const TRemoteReturn result = Reply({Sim});
    WriteLedger::Record(db, context, result);
    transaction.Commit();
    // After the commit, so that the runner finds the cancellation when it looks.
    m_period->Wake();
    return result;
}

// Args: 1 Operador, 2 NRCONCILIACAO, 3 NRSEQS (comma-separated).
TRemoteReturn TStatusModule::AplicaConciliacao(const QStringList &args, const TCallContext &context)
{
    RequireActingOperator(Method, args.at(0), context);
    if (!m_period)
        return NotAvailable();
    const QString &id = args.at(1);
    QList<int> seqs;
    // "3, 5,3,,8" becomes 3, 5, 8: empty parts are skipped, blanks trimmed and repeats dropped,
    // with the first order kept. One bad number refuses the whole call before any row is touched.
    for (const QString &part : args.at(2).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int seq = part.trimmed().toInt(&ok);
        if (!ok || seq < 1)
            return Refused(QStringLiteral("Linha \"%1\" inválida: informe os números das linhas separados por "
                                          "vírgula.")
                               .arg(part.trimmed().left(20)));
        if (!seqs.contains(seq))
            seqs.append(seq);
    }
    if (seqs.isEmpty())
        return Refused(QStringLiteral("Informe as linhas a atualizar."));
    const int limit = m_period->Settings().maxApplyRows;
    // Counted after repeats are dropped, so naming a line twice does not use up the limit.
    if (seqs.size() > limit)
        return Refused(QStringLiteral("Foram informadas %1 linhas; atualize no máximo %2 de cada vez.")
                           .arg(seqs.size())
                           .arg(limit));
    QSqlDatabase db = Db::Connection(m_connectionName);
    // The block ends this transaction before the rows are handled, because each row opens its own
    // and may first wait for the authority.
    if (!context.writeId.isEmpty()) {
        // Asked again after a lost reply: each row as it was answered then.
        TWriteTransaction transaction(db);
        if (std::optional<TRemoteReturn> recorded =
                WriteLedger::Recorded(db, context, Method, args, m_limits.writesPerOperatorMinute))
            return *recorded;
    }
    if (!PeriodStorage::Run(db, id))
        return Refused(RunNotFound(id));

    // Applies one row in a transaction of its own, so a failed row leaves those already committed
    // in place. The order is: check the row, renew an old answer, confirm the invoice's status,
    // mark the row, change the status, conclude the batch, write the audit, commit. Every refusal
    // returns before the final commit.
    const auto apply = [&](int seq) -> TApplied {
        std::optional<PeriodStorage::TItem> item = PeriodStorage::Item(db, id, seq);
        if (!item)
            return {false, QStringLiteral("Linha não encontrada na conciliação.")};
        // Comes first so that a repeated request for an applied row names who did it and when,
        // whatever its finding.
        if (item->aplicada)
            return {false, AlreadyApplied(*item)};
        if (item->etapa == QLatin1String("S"))
            return {false, QStringLiteral("Nota fiscal sem chave de acesso: nada a atualizar.")};
        // Only stage R has an answer to act on; stage S was dealt with just above, and any other
        // is still waiting.
        if (item->etapa != QLatin1String("R"))
            return {false, QStringLiteral("A SEFAZ ainda não foi consultada sobre esta nota fiscal.")};
        PeriodStorage::TFinding finding = item->finding;
        if (!Applicable(*item, finding))
            return {false, QStringLiteral("Nenhuma alteração oferecida para esta nota fiscal.")};

        // As GetAtual_Situ: the authority's record, the run's own answer
        // while it is fresh, else asked again before the transaction.
        const QDateTime now = m_period->Now();
        // Validity is tested first because secsTo gives 0 for an invalid moment, which would pass
        // as fresh. With freshSeconds at 300, an answer 300 seconds old still counts and one of
        // 301 is asked again.
        const bool fresh =
            item->answeredUtc.isValid() && item->answeredUtc.secsTo(now) <= m_period->Settings().freshSeconds;
        if (!fresh) {
            std::optional<TSefazRequest> request = StatusStorage::InvoiceRequest(db, item->cdFilial, item->nrLancto);
            if (!request)
                return {false, QStringLiteral("Nota fiscal não encontrada: filial %1, lançamento %2.")
                                   .arg(item->cdFilial, item->nrLancto)};
            request->operador = context.operador;
            const TSefazAnswer answer = m_authority.QueryStatus(*request);
            // Two answers settle the matter: the key is held, or the authority says it is not.
            // Anything else, such as a failed call, refuses the row and keeps the finding stored
            // earlier.
            if (!answer.held && !PeriodFinding::NotHeld(answer))
                return {false, QStringLiteral("Atualização recusada: a SEFAZ não confirma a situação da nota fiscal "
                                              "%1 (%2).")
                                   .arg(item->chave, answer.message)};
            // Judged against the status the run saw, not the invoice's present one; the comparison
            // inside the transaction below makes sure the two are still equal.
            finding = PeriodFinding::FromAnswer(item->status, answer);
            // Committed separately, so the newer answer stays in the row even when the change is
            // then refused.
            TWriteTransaction transaction(db);
            PeriodStorage::UpdateFinding(db, id, seq, finding, m_period->Now());
            transaction.Commit();
            if (!Applicable(*item, finding))
                return {false, QStringLiteral("Atualização recusada: a SEFAZ informa agora a nota fiscal %1 como %2.")
                                   .arg(item->chave, finding.letra.isEmpty()
                                                         ? QStringLiteral("não constante na sua base de dados")
                                                         : Nfe::StatusName(finding.letra))};
        }

        const QString changed = QStringLiteral("A situação da nota fiscal foi alterada por outro usuário. "
                                               "Consulte novamente.");
        TWriteTransaction transaction(db);
        const std::optional<StatusStorage::TInvoiceBatch> nota =
            StatusStorage::InvoiceBatch(db, item->cdFilial, item->nrLancto);
        if (!nota)
            return {false, QStringLiteral("Nota fiscal não encontrada: filial %1, lançamento %2.")
                               .arg(item->cdFilial, item->nrLancto)};
        // The invoice may have changed since the run read it, and the finding holds only for that
        // earlier status.
        if (nota->status != item->status)
            return {false, changed};
        bool marked = false;
        try {
            // Marking precedes the status change so that of two operators applying the same row,
            // just one gets past this point.
            marked = PeriodStorage::MarkApplied(db, id, seq, context.operador, m_period->Now());
        } catch (const EDatabaseError &) {
            // Firebird fails the later of two operators with an update
            // conflict where the other engines make it wait.
            transaction.Rollback();
            // Read after the rollback, outside the failed transaction, to see what the other
            // operator committed. If the row is not applied, the error had another cause and goes
            // on to the loop, which reports it for this row.
            item = PeriodStorage::Item(db, id, seq);
            if (item && item->aplicada)
                return {false, AlreadyApplied(*item)};
            throw;
        }
        // No error but nothing marked: the row is read again to name who applied it, and a row
        // that can no longer be found gets the general text.
        if (!marked) {
            transaction.Rollback();
            item = PeriodStorage::Item(db, id, seq);
            return {false, item ? AlreadyApplied(*item) : changed};
        }
        // Before and after both start at the old status; after is set once the change has gone
        // through.
        StatusStorage::TAudit audit{Method, item->cdFilial, item->nrLancto, item->status, item->status,
                                    nota->lote.trimmed(), false};
        if (finding.tipo == QLatin1String("A")) {
            QString failure;
            // Three outcomes: below zero is a database error, thrown so that the loop reports it;
            // zero means no invoice was updated, answered as changed by someone else; above zero
            // is success.
            const int updated = StatusStorage::SetStatus(db, item->cdFilial, item->nrLancto, item->status,
                                                         finding.letra, context.operador, &failure);
            if (updated < 0)
                throw EDatabaseError(failure);
            if (updated == 0)
                return {false, changed};
            audit.after = finding.letra;
        } else if (!StatusStorage::RejectTransmitted(db, item->cdFilial, item->nrLancto, context.operador)) {
            return {false, changed};
        } else {
            audit.after = QStringLiteral("R");
        }
        // Where the status screen concludes it: a transmitted invoice's
        // batch, once the authority answered for its key.
        if (item->status == QLatin1String("T") && !audit.lote.isEmpty()) {
            const std::optional<QString> situacao = StatusStorage::BatchSituation(db, audit.lote);
            // A batch that cannot be found or is already at C is left alone, and the reply then
            // does not mention it. This C is a batch situation, not the invoice status of the same
            // letter.
            if (situacao && *situacao != QLatin1String("C"))
                audit.loteConcluido = StatusStorage::ConcludeBatch(db, audit.lote);
        }
        // Written before the commit, so that the status, the row's mark and the audit entry are
        // kept together.
        StatusStorage::WriteAudit(db, audit, context);
        transaction.Commit();
        QString text = QStringLiteral("Atualizada de %1 para %2.")
                           .arg(Nfe::StatusName(audit.before), Nfe::StatusName(audit.after));
        if (audit.loteConcluido)
            text += QStringLiteral(" Lote %1 concluído.").arg(audit.lote);
        return {true, text};
    };

    TDataPacket packet;
    packet.fields = {Str("NRSEQ", 10), Str("IDRESULTADO", 1), Memo("DSRESULTADO", 500)};
    bool changed = false;
    for (const int seq : std::as_const(seqs)) {
        TApplied applied;
        try {
            // A database error becomes the result of its own row, and the loop goes on with the
            // next one.
            applied = apply(seq);
        } catch (const EDatabaseError &error) {
            applied = {false, QStringLiteral("Erro no banco de dados do servidor de aplicação: %1").arg(error.Message())};
        }
        // Stays true once one row was applied. If none was, nothing is recorded, and a repeat
        // works through the rows again.
        changed = changed || applied.ok;
        packet.rows.append({QString::number(seq), applied.ok ? Sim : Nao, applied.text});
    }
    const TRemoteReturn result = Reply({Sim, packet.ToJson()});
    if (changed && !context.writeId.isEmpty() && FitsTheLedger(result)) {
        try {
            TWriteTransaction transaction(db);
            // Looked up again because the first check was in an earlier transaction: a twin
            // request with the same identity may have recorded its result meanwhile, and that one
            // is kept.
            if (!WriteLedger::Recorded(db, context, Method, args, m_limits.writesPerOperatorMinute)) {
                WriteLedger::Record(db, context, result);
                transaction.Commit();
            }
        } catch (const TRemoteError &) {
            // Past the operator's bound of outcomes the rows stay applied,
            // each saying so if asked again.
        }
    }
    return result;
}

#include "statusmodule.h"

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <functional>
#include <optional>

#include "actingoperator.h"
#include "datapacket.h"
#include "dbexec.h"
#include "dbreconnect.h"
#include "dbthreadconnections.h"
#include "groupwriter.h"
#include "writetransaction.h"
#include "hostexceptions.h"
#include "nferules.h"
#include "statusstorage.h"
#include "wireformat.h"
#include "writeledger.h"

using namespace StatusStorage;

namespace {

const QString Sim = QStringLiteral("S");
const QString Nao = QStringLiteral("N");

enum class TAccess { Read, Write };

} // namespace

// One entry per method: what the caller may name, what it takes, what it
// does to the database and who answers it.
struct TStatusModule::TMethod {
    const char *name;
    int arity;
    TAccess access;
    TRemoteReturn (TStatusModule::*handler)(const QStringList &, const TCallContext &);
};

const TStatusModule::TMethod TStatusModule::Methods[] = {
    {"GetNotaFiscal", 9, TAccess::Read, &TStatusModule::GetNotaFiscal},
    {"GetSituacao", 8, TAccess::Read, &TStatusModule::GetSituacao},
    {"GetAtual_Situ", 13, TAccess::Write, &TStatusModule::GetAtual_Situ},
    {"AtualizaLoteNFe", 9, TAccess::Write, &TStatusModule::AtualizaLoteNFe},
    {"IniciaConciliacao", 9, TAccess::Write, &TStatusModule::IniciaConciliacao},
    {"ProgressoConciliacao", 1, TAccess::Read, &TStatusModule::ProgressoConciliacao},
    {"LinhasConciliacao", 4, TAccess::Read, &TStatusModule::LinhasConciliacao},
    {"CancelaConciliacao", 2, TAccess::Write, &TStatusModule::CancelaConciliacao},
    {"AplicaConciliacao", 3, TAccess::Write, &TStatusModule::AplicaConciliacao},
};

const TStatusModule::TMethod *TStatusModule::Find(const QString &name)
{
    for (const TMethod &method : Methods) {
        if (name == QLatin1String(method.name))
            return &method;
    }
    return nullptr;
}

namespace {

// Positional arguments as texts; a null stands for an empty text.
QStringList TextArgs(const QString &name, int arity, const QJsonArray &args)
{
    if (args.size() != arity)
        throw TRemoteError(Wire::InvalidParams,
                           QStringLiteral("O método %1 espera %2 argumentos, mas recebeu %3.")
                               .arg(name).arg(arity).arg(args.size()));
    QStringList texts;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QJsonValue value = args.at(i);
        if (value.isString())
            texts.append(value.toString());
        else if (value.isNull())
            texts.append(QStringLiteral("")); // bound as '', never as NULL
        else
            throw TRemoteError(Wire::InvalidParams, QStringLiteral("O argumento %1 do método %2 deve ser um texto.")
                                                        .arg(i + 1).arg(name));
    }
    return texts;
}

TRemoteReturn Reply(const QJsonArray &array)
{
    TRemoteReturn result;
    result.value = array;
    return result;
}

// A caller's text as a refusal repeats it: cut, and never blank.
QString Shown(const QString &text)
{
    constexpr int MaxChars = 60;
    if (text.trimmed().isEmpty())
        return QStringLiteral("(vazia)");
    return text.size() > MaxChars ? text.left(MaxChars) + QStringLiteral("...") : text;
}

QString NotFound(const QString &cdFilial, const QString &nrLancto)
{
    return QStringLiteral("Nota fiscal não encontrada: filial %1, lançamento %2.").arg(cdFilial, nrLancto);
}

QDate DateArg(const QString &text, int position)
{
    QDate date = QDate::fromString(text.trimmed(), Qt::ISODate);
    if (!date.isValid())
        date = QDateTime::fromString(text.trimmed(), Qt::ISODate).date();
    if (!date.isValid())
        throw TRemoteError(Wire::InvalidParams,
                           QStringLiteral("O argumento %1 do método GetNotaFiscal deve ser uma data "
                                          "no formato aaaa-mm-dd: \"%2\".")
                               .arg(position).arg(text));
    return date;
}

// The authority's answer on an invoice's key.
struct TAuthorityView {
    QString chave;
    TSefazAnswer answer;
};

// Asked before the write transaction, so that no lock waits on the
// authority; the answer the server got on the key moments before will do.
// nullopt for no such invoice.
std::optional<TAuthorityView> AskAuthority(const IAuthority &authority, QSqlDatabase db, const QString &cdFilial,
                                           const QString &nrLancto, const TCallContext &context)
{
    std::optional<TSefazRequest> request = InvoiceRequest(db, cdFilial, nrLancto);
    if (!request)
        return std::nullopt;
    request->operador = context.operador;
    request->recentWillDo = true;
    return TAuthorityView{request->chave, authority.QueryStatus(*request)};
}

// The authority's own answer that it does not hold the key (217), as
// opposed to a refusal of the query or a failure to reach it.
bool NotHeld(const TSefazAnswer &answer)
{
    return !answer.held && answer.refusal == TSefazRefusal::Authority
           && (Nfe::IsNotFoundCode(answer.cStat) || Nfe::IsNotFoundCode(Nfe::LeadingCode(answer.message)));
}

// The invoice letter the authority's current status stands for, as the
// screen reads it; empty when the answer stands for none.
QString AuthorityLetter(const TSefazAnswer &answer)
{
    if (!answer.held)
        return {};
    if (!answer.cancelamento.rows.isEmpty())
        return QStringLiteral("C");
    const QString letter = Nfe::LetterForCode(answer.cStat);
    return letter == Nfe::NoLetter ? QString() : letter;
}

// Why the authority's answer does not support setting `letra`; empty
// when it does.
QString UnsupportedStatus(const std::optional<TAuthorityView> &view, const QString &letra)
{
    if (!view)
        return QStringLiteral("Atualização recusada: a SEFAZ não foi consultada sobre a nota fiscal. "
                              "Consulte novamente.");
    const QString &chave = view->chave;
    const TSefazAnswer *answer = &view->answer;
    if (!answer->held)
        return QStringLiteral("Atualização recusada: a SEFAZ não confirma a situação da nota fiscal %1 (%2).")
            .arg(chave, answer->message);
    const QString sefaz = AuthorityLetter(*answer);
    if (sefaz == letra)
        return {};
    if (sefaz.isEmpty())
        return QStringLiteral("Atualização recusada: a SEFAZ informa a nota fiscal %1 com o código %2, que não "
                              "corresponde à situação %3.")
            .arg(chave, answer->cStat, Nfe::StatusName(letra));
    return QStringLiteral("Atualização recusada: a SEFAZ informa a nota fiscal %1 como %2, não como %3.")
        .arg(chave, Nfe::StatusName(sefaz), Nfe::StatusName(letra));
}

} // namespace

TStatusModule::TStatusModule(const QString &connectionName, const IAuthority &authority, TStatusLimits limits)
    : m_connectionName(connectionName)
    , m_authority(authority)
    , m_limits(limits)
{
}

QString TStatusModule::Name() const
{
    return QString::fromLatin1(ModuleName);
}

bool TStatusModule::HasMethod(const QString &method) const
{
    return Find(method) != nullptr;
}

TRemoteReturn TStatusModule::Invoke(const QString &method, const QJsonArray &args,
                                    const TCallContext &context)
{
    if (context.operador.isEmpty())
        throw TRemoteError(Wire::AuthenticationFailed,
                           QStringLiteral("Conexão não autenticada no servidor de aplicação."));
    const TMethod *info = Find(method);
    if (!info)
        throw TRemoteError(Wire::MethodNotFound, QStringLiteral("O método %1 não existe no módulo %2.")
                                                     .arg(method, Name()));
    const QStringList texts = TextArgs(method, info->arity, args);
    const auto run = [&] { return std::invoke(info->handler, this, texts, context); };
    try {
        try {
            return run();
        } catch (const EDatabaseBusy &) {
            // The whole wait for the lock is spent: a second pass would keep
            // the caller as long again for the same failure.
            throw;
        } catch (const EDatabaseError &) {
            // A read on a connection that had died runs again on the new one;
            // a write is not repeated (it may have reached the database).
            const bool read = info->access == TAccess::Read;
            if (Db::ReconnectIfDead(m_connectionName) && read)
                return run();
            // Firebird fails the later of two operators concluding the same
            // batch with an update conflict where the other engines make it
            // wait. The batch update only does what is left to do, so a
            // second pass finds the work done; a real failure fails again.
            // A write with an identity runs again too: the same call done
            // meanwhile on another connection left its outcome for it.
            if (info->handler != &TStatusModule::AtualizaLoteNFe && context.writeId.isEmpty())
                throw;
            return run();
        }
    } catch (const EDatabaseError &error) {
        throw TRemoteError(Wire::ApplicationError,
                           QStringLiteral("Erro no banco de dados do servidor de aplicação: %1")
                               .arg(error.Message()));
    }
}

// Args: 1 dataIni, 2 dataFin, 3 CDEMPRESA, 4 CDINSCESTA, 5 CDINSCMUNI,
// 6 CDSERIE, 7 NRNOTAFISCALELE, 8 mode ("S" one number, "N" the period),
// 9 access key ("T" any).
TRemoteReturn TStatusModule::GetNotaFiscal(const QStringList &args, const TCallContext &context)
{
    TInvoiceFilter filter;
    filter.from = DateArg(args.at(0), 1);
    filter.to = DateArg(args.at(1), 2);
    filter.empresa = args.at(2);
    filter.inscEsta = args.at(3);
    filter.inscMuni = args.at(4);
    filter.serie = args.at(5);
    filter.numero = args.at(6);
    const QString &modo = args.at(7);
    filter.chave = args.at(8);
    if (modo == QLatin1String("S")) {
        filter.allKeys = filter.chave == QLatin1String("T");
    } else if (modo == QLatin1String("N")) {
        filter.allNumbers = filter.numero.trimmed().isEmpty();
    } else {
        throw TRemoteError(Wire::InvalidParams,
                           QStringLiteral("O modo de pesquisa da nota fiscal deve ser \"S\" ou \"N\": \"%1\".")
                               .arg(modo));
    }

    const QList<TPacketField> &fields = ListingFields();
    const int width = int(fields.size());
    const auto text = [](const QSqlQuery &row, int column) {
        const QVariant value = row.value(column);
        return value.isNull() ? QString() : value.toString();
    };
    QSqlDatabase db = Db::Connection(m_connectionName);
    TRemoteReturn result;
    if (context.jsonText) {
        // A listing of a period runs to thousands of rows: written straight
        // as the reply's text, it never becomes a tree of JSON values.
        TPacketJsonWriter writer(result.json, fields);
        ListInvoices(db, filter, [&](const QSqlQuery &row) {
            writer.BeginRow();
            for (int i = 0; i < width; ++i)
                writer.Value(text(row, i));
            writer.EndRow();
        });
        writer.Finish();
        return result;
    }
    TDataPacket packet;
    packet.fields = fields;
    ListInvoices(db, filter, [&](const QSqlQuery &row) {
        QStringList values;
        values.reserve(width);
        for (int i = 0; i < width; ++i)
            values.append(text(row, i));
        packet.rows.append(values);
    });
    result.value = packet.ToJson();
    return result;
}

// Args: 1 IDTPAMBIENTENFE, 2 NRSERIECERTIFIC, 3 NRACESSONFE, 4 SGESTADO,
// 5 CDEMPRESA, 6 CDESTADOIBGE, 7 IDTIPOEMISNFE, 8 CDINSCESTA.
TRemoteReturn TStatusModule::GetSituacao(const QStringList &args, const TCallContext &context)
{
    // Only an invoice the ERP holds is asked about, and with what the
    // database holds for it: arguments 1, 2, 4, 6 and 7 are not used, so
    // that no caller spends the authority's budget on keys of his making.
    const QString &chave = args.at(2);
    const QString &cdEmpresa = args.at(4);
    const QString &cdInscEsta = args.at(7);
    std::optional<TSefazRequest> request;
    if (!chave.trimmed().isEmpty())
        request = KeyRequest(Db::Connection(m_connectionName), cdEmpresa, cdInscEsta, chave);
    if (!request)
        return Reply({Nao, QStringLiteral("Consulta recusada: a NF-e de chave %1 não está cadastrada no ERP para a "
                                          "empresa %2 e a inscrição estadual %3.")
                               .arg(Shown(chave), Shown(cdEmpresa), Shown(cdInscEsta))});
    request->operador = context.operador;
    const TSefazAnswer answer = m_authority.QueryStatus(*request);
    if (!answer.held)
        return Reply({Nao, answer.message});
    return Reply({Sim, answer.cStat, answer.autorizacao.ToJson(), answer.cartasCorrecao.ToJson(),
                  answer.cancelamento.ToJson()});
}

// Args: 1 Operador, 2 CDFILIAL, 3 NRLANCTONF, 4 IDSTATUSNFE as the caller
// saw it, 5 the authority's letter (by reference), 6 IDTPAMBIENTENFE,
// 7 NRSERIECERTIFIC, 8 NRACESSONFE, 9 SGESTADO, 10 CDESTADOIBGE,
// 11 IDTIPOEMISNFE, 12 CDEMPRESA, 13 CDINSCESTA.
TRemoteReturn TStatusModule::GetAtual_Situ(const QStringList &args, const TCallContext &context)
{
    RequireActingOperator(QStringLiteral("GetAtual_Situ"), args.at(0), context);
    const QString &operador = context.operador;
    const QString &cdFilial = args.at(1);
    const QString &nrLancto = args.at(2);
    const QString &anterior = args.at(3);
    const QString &letra = args.at(4);

    static const QStringList letras{QStringLiteral("A"), QStringLiteral("C"), QStringLiteral("D")};
    if (!letras.contains(letra))
        return Reply({Nao, QStringLiteral("Situação \"%1\" inválida para a nota fiscal: "
                                          "use A (aceita), C (cancelada) ou D (denegada).")
                               .arg(letra)});

    QSqlDatabase db = Db::Connection(m_connectionName);
    // Arguments 6 to 13 describe the registration as the caller saw it; the
    // server asks the authority on what the database says instead.
    const std::optional<TAuthorityView> sefaz = AskAuthority(m_authority, db, cdFilial, nrLancto, context);
    // The rest is one write, on SQLite in the group writer's transaction.
    return Db::Write(m_connectionName, [&](QSqlDatabase db) -> TRemoteReturn {
        TWriteTransaction transaction(db);
        const std::optional<TRemoteReturn> recorded = WriteLedger::Recorded(
            db, context, QStringLiteral("GetAtual_Situ"), args, m_limits.writesPerOperatorMinute);
        if (recorded)
            return *recorded; // asked again after a lost reply: done already
        const TRemoteReturn changed = Reply({Nao, QStringLiteral("A situação da nota fiscal foi alterada por outro "
                                                                 "usuário. Consulte novamente.")});
        const std::optional<QString> stored = StoredStatus(db, cdFilial, nrLancto);
        if (!stored)
            return Reply({Nao, NotFound(cdFilial, nrLancto)});
        if (*stored != anterior)
            return changed;
        if (!Nfe::TransitionOffered(anterior, letra))
            return Reply({Nao, QStringLiteral("Atualização recusada: uma nota fiscal %1 não passa a %2.")
                                   .arg(Nfe::StatusName(anterior), Nfe::StatusName(letra))});
        const QString unsupported = UnsupportedStatus(sefaz, letra);
        if (!unsupported.isEmpty())
            return Reply({Nao, unsupported});
        QString failure;
        const int updated = SetStatus(db, cdFilial, nrLancto, anterior, letra, operador, &failure);
        if (updated < 0) {
            // PostgreSQL and SQLite make the later of two concurrent updates
            // wait and then find nothing left to change; Firebird fails it with
            // an update conflict instead. Either way the other operator won: the
            // stored status, read afresh, tells such a conflict from a failure.
            transaction.Rollback();
            const std::optional<QString> now = StoredStatus(db, cdFilial, nrLancto);
            if (now && *now != anterior)
                return changed;
            throw EDatabaseError(failure);
        }
        if (updated < 1) {
            if (!StoredStatus(db, cdFilial, nrLancto))
                return Reply({Nao, NotFound(cdFilial, nrLancto)});
            return changed;
        }
        WriteAudit(db, TAudit{QStringLiteral("GetAtual_Situ"), cdFilial, nrLancto, anterior, letra, QString(), false},
                   context);
        TRemoteReturn result = Reply({Sim});
        result.out.insert(4, letra);
        WriteLedger::Record(db, context, result);
        transaction.Commit();
        return result;
    });
}

// Args: 1 Operador, 2 CDFILIAL, 3 NRLANCTONF, 4 IDTPAMBIENTENFE,
// 5 NRSERIECERTIFIC, 6 SGESTADO, 7 CDESTADOIBGE, 8 CDEMPRESA, 9 CDINSCESTA.
TRemoteReturn TStatusModule::AtualizaLoteNFe(const QStringList &args, const TCallContext &context)
{
    RequireActingOperator(QStringLiteral("AtualizaLoteNFe"), args.at(0), context);
    const QString &operador = context.operador;
    const QString &cdFilial = args.at(1);
    const QString &nrLancto = args.at(2);

    QSqlDatabase db = Db::Connection(m_connectionName);
    // Arguments 4 to 9 describe the registration as the caller saw it; the
    // server asks the authority on what the database says instead.
    const std::optional<TAuthorityView> sefaz = AskAuthority(m_authority, db, cdFilial, nrLancto, context);
    return Db::Write(m_connectionName, [&](QSqlDatabase db) -> TRemoteReturn {
        TWriteTransaction transaction(db);
        const std::optional<TRemoteReturn> recorded = WriteLedger::Recorded(
            db, context, QStringLiteral("AtualizaLoteNFe"), args, m_limits.writesPerOperatorMinute);
        if (recorded)
            return *recorded; // asked again after a lost reply: done already

        const std::optional<TInvoiceBatch> nota = InvoiceBatch(db, cdFilial, nrLancto);
        if (!nota)
            return Reply({Nao, NotFound(cdFilial, nrLancto)});
        const QString &status = nota->status;
        const QString &chave = nota->chave;
        const QString &lote = nota->lote;
        if (lote.trimmed().isEmpty())
            return Reply({Nao, QStringLiteral("Nota fiscal sem lote de transmissão.")});
        const std::optional<QString> situacao = BatchSituation(db, lote);
        if (!situacao)
            return Reply({Nao, QStringLiteral("Lote de transmissão %1 não cadastrado.").arg(lote)});
        const bool concluido = *situacao == QLatin1String("C");

        // The batch is done with once the authority answered for the key: it
        // holds the NF-e, or it does not and the invoice is (or now becomes)
        // rejected. Without such an answer nothing changes.
        const bool transmitida = status == QLatin1String("T");
        const bool held = sefaz && sefaz->answer.held;
        const bool notHeld = sefaz && NotHeld(sefaz->answer);
        if (!held && !notHeld)
            return Reply({Nao, QStringLiteral("Lote não concluído: a SEFAZ não confirma a situação da nota fiscal %1 (%2).")
                                   .arg(chave, sefaz ? sefaz->answer.message : QStringLiteral("não consultada"))});
        if (notHeld && !concluido && !transmitida && status != QLatin1String("R"))
            return Reply({Nao, QStringLiteral("Lote não concluído: a SEFAZ não tem a nota fiscal %1, que está %2 no "
                                              "ERP.")
                                   .arg(chave, Nfe::StatusName(status))});

        // A transmitted invoice the authority never received was rejected.
        TAudit audit{QStringLiteral("AtualizaLoteNFe"), cdFilial, nrLancto, status, status, lote, false};
        if (transmitida && notHeld && RejectTransmitted(db, cdFilial, nrLancto, operador))
            audit.after = QStringLiteral("R");
        if (!concluido)
            audit.loteConcluido = ConcludeBatch(db, lote);
        const TRemoteReturn result = Reply({Sim, QStringLiteral("Lote_Concluido")});
        // Only a change leaves rows: a call that found the work done has no
        // audit row, and its identity goes with the transaction (asked again,
        // it finds the work done again).
        if (audit.after == audit.before && !audit.loteConcluido)
            return result;
        WriteAudit(db, audit, context);
        WriteLedger::Record(db, context, result);
        transaction.Commit();
        return result;
    });
}

#include "statusmodule.h"

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>

#include <functional>
#include <optional>

#include "datapacket.h"
#include "dbexec.h"
#include "dbreconnect.h"
#include "dbthreadconnections.h"
#include "writetransaction.h"
#include "hostexceptions.h"
#include "nferules.h"
#include "storedtime.h"
#include "wireformat.h"
#include "writeledger.h"

namespace {

const QString Sim = QStringLiteral("S");
const QString Nao = QStringLiteral("N");

constexpr int InvalidParams = -32602;
constexpr int MethodNotFound = -32601;
constexpr int ServerError = -32000;

using TMethod = TRemoteReturn (TStatusModule::*)(const QStringList &, const TCallContext &);

struct TMethodInfo {
    const char *name;
    int argCount;
};

const TMethodInfo Methods[] = {
    {"GetNotaFiscal", 9},
    {"GetSituacao", 8},
    {"GetAtual_Situ", 13},
    {"AtualizaLoteNFe", 9},
};

const TMethodInfo *FindMethod(const QString &name)
{
    for (const TMethodInfo &info : Methods) {
        if (name == QLatin1String(info.name))
            return &info;
    }
    return nullptr;
}

// Positional arguments as texts; a null stands for an empty text.
QStringList TextArgs(const TMethodInfo &method, const QJsonArray &args)
{
    const QString name = QString::fromLatin1(method.name);
    if (args.size() != method.argCount)
        throw TRemoteError(InvalidParams,
                           QStringLiteral("O método %1 espera %2 argumentos, mas recebeu %3.")
                               .arg(name).arg(method.argCount).arg(args.size()));
    QStringList texts;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QJsonValue value = args.at(i);
        if (value.isString())
            texts.append(value.toString());
        else if (value.isNull())
            texts.append(QStringLiteral("")); // bound as '', never as NULL
        else
            throw TRemoteError(InvalidParams, QStringLiteral("O argumento %1 do método %2 deve ser um texto.")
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
        throw TRemoteError(InvalidParams,
                           QStringLiteral("O argumento %1 do método GetNotaFiscal deve ser uma data "
                                          "no formato aaaa-mm-dd: \"%2\".")
                               .arg(position).arg(text));
    return date;
}

QString Text(const QSqlQuery &query, const char *column)
{
    const QVariant value = query.value(QString::fromLatin1(column));
    return value.isNull() ? QString() : value.toString();
}

// The invoice's stored NF-e status (empty for none); nullopt when there is
// no such invoice.
std::optional<QString> StoredStatus(QSqlDatabase db, const QString &cdFilial, const QString &nrLancto)
{
    QSqlQuery query(db);
    Db::Prepare(query, QStringLiteral("SELECT IDSTATUSNFE FROM NOTAFISCAL"
                                  " WHERE CDFILIAL = :P_CDFILIAL AND NRLANCTONF = :P_NRLANCTONF"));
    query.bindValue(QStringLiteral(":P_CDFILIAL"), cdFilial);
    query.bindValue(QStringLiteral(":P_NRLANCTONF"), nrLancto);
    Db::Exec(query);
    if (!Db::First(query))
        return std::nullopt;
    return Text(query, "IDSTATUSNFE");
}

TPacketField Field(const char *name, int size)
{
    return TPacketField{QString::fromLatin1(name), TFieldKind::String, size};
}

// A write acts for the operator the connection authenticated, never for
// the one an argument names.
void RequireActingOperator(const QString &method, const QString &named, const TCallContext &context)
{
    if (named.trimmed() != context.operador)
        throw TRemoteError(Wire::NotAllowed,
                           QStringLiteral("Operação recusada: o operador %1 informado em %2 não é o operador "
                                          "autenticado nesta conexão (%3).")
                               .arg(named.trimmed(), method, context.operador));
}

// One status change as the audit keeps it.
struct TAudit {
    QString method;
    QString cdFilial;
    QString nrLancto;
    QString before;
    QString after;
    QString lote;
    bool loteConcluido = false;
};

// Inside the transaction of the change: when it fails, the change goes too.
void WriteAudit(QSqlDatabase &db, const TAudit &audit, const TCallContext &context)
{
    QSqlQuery insert(db);
    Db::Prepare(insert, QStringLiteral(
        "INSERT INTO AUDITSITUNFE (NRAUDITORIA, DTHRAUDITORIA, CDOPERADOR, DSORIGEM, NMMETODO, CDFILIAL,"
        "                          NRLANCTONF, IDSTATUSANTERIOR, IDSTATUSNOVO, NRLOTENFE, IDLOTECONCLUIDO)"
        " VALUES (:P_NRAUDITORIA, :P_DTHRAUDITORIA, :P_CDOPERADOR, :P_DSORIGEM, :P_NMMETODO, :P_CDFILIAL,"
        "         :P_NRLANCTONF, :P_IDSTATUSANTERIOR, :P_IDSTATUSNOVO, :P_NRLOTENFE, :P_IDLOTECONCLUIDO)"));
    insert.bindValue(QStringLiteral(":P_NRAUDITORIA"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    insert.bindValue(QStringLiteral(":P_DTHRAUDITORIA"), StoredTime::LocalNow());
    insert.bindValue(QStringLiteral(":P_CDOPERADOR"), context.operador);
    insert.bindValue(QStringLiteral(":P_DSORIGEM"), context.peer.toString().left(45));
    insert.bindValue(QStringLiteral(":P_NMMETODO"), audit.method);
    insert.bindValue(QStringLiteral(":P_CDFILIAL"), audit.cdFilial);
    insert.bindValue(QStringLiteral(":P_NRLANCTONF"), audit.nrLancto);
    insert.bindValue(QStringLiteral(":P_IDSTATUSANTERIOR"), audit.before);
    insert.bindValue(QStringLiteral(":P_IDSTATUSNOVO"), audit.after);
    insert.bindValue(QStringLiteral(":P_NRLOTENFE"),
                     audit.lote.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(audit.lote));
    insert.bindValue(QStringLiteral(":P_IDLOTECONCLUIDO"), audit.loteConcluido ? Sim : Nao);
    Db::Exec(insert);
}

// The status query for an invoice as the server makes it: the key and
// emission type the invoice holds, the environment, certificate and state
// of the registration it was issued under, never what a caller says they
// are. nullopt when there is no such invoice.
std::optional<TSefazRequest> StoredRequest(QSqlDatabase db, const QString &cdFilial, const QString &nrLancto)
{
    QSqlQuery query(db);
    Db::Prepare(query, QStringLiteral(
        "SELECT NF.NRACESSONFE, NF.IDTIPOEMISNFE, IE.IDTPAMBIENTENFE, IE.NRSERIECERTIFIC, IE.SGESTADO,"
        "       ES.CDESTADOIBGE"
        "  FROM NOTAFISCAL NF"
        "  LEFT JOIN INSCRESTAD IE ON IE.CDEMPRESA = NF.CDEMPRESA AND IE.CDINSCESTA = NF.CDINSCESTA"
        "  LEFT JOIN ESTADO ES ON ES.CDPAIS = IE.CDPAIS AND ES.SGESTADO = IE.SGESTADO"
        " WHERE NF.CDFILIAL = :P_CDFILIAL AND NF.NRLANCTONF = :P_NRLANCTONF"));
    query.bindValue(QStringLiteral(":P_CDFILIAL"), cdFilial);
    query.bindValue(QStringLiteral(":P_NRLANCTONF"), nrLancto);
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

// The authority's answer on an invoice's key.
struct TAuthorityView {
    QString chave;
    TSefazAnswer answer;
};

// Asked before the write transaction, so that no lock waits on the
// authority; nullopt for no such invoice.
std::optional<TAuthorityView> AskAuthority(const IAuthority &authority, QSqlDatabase db, const QString &cdFilial,
                                           const QString &nrLancto, const TCallContext &context)
{
    std::optional<TSefazRequest> request = StoredRequest(db, cdFilial, nrLancto);
    if (!request)
        return std::nullopt;
    request->operador = context.operador;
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

QString StatusName(const QString &letter)
{
    static const QHash<QString, QString> names{
        {QStringLiteral("A"), QStringLiteral("aceita")},     {QStringLiteral("C"), QStringLiteral("cancelada")},
        {QStringLiteral("D"), QStringLiteral("denegada")},   {QStringLiteral("R"), QStringLiteral("rejeitada")},
        {QStringLiteral("T"), QStringLiteral("transmitida")}, {QStringLiteral("P"), QStringLiteral("pendente")},
    };
    return names.value(letter, letter.isEmpty() ? QStringLiteral("sem situação") : QStringLiteral("\"%1\"").arg(letter));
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
            .arg(chave, answer->cStat, StatusName(letra));
    return QStringLiteral("Atualização recusada: a SEFAZ informa a nota fiscal %1 como %2, não como %3.")
        .arg(chave, StatusName(sefaz), StatusName(letra));
}

} // namespace

TStatusModule::TStatusModule(const QString &connectionName, const IAuthority *authority)
    : m_connectionName(connectionName)
    , m_sefaz(connectionName)
    , m_authority(authority ? authority : &m_sefaz)
{
}

QString TStatusModule::Name() const
{
    return QString::fromLatin1(ModuleName);
}

bool TStatusModule::HasMethod(const QString &method) const
{
    return FindMethod(method) != nullptr;
}

TRemoteReturn TStatusModule::Invoke(const QString &method, const QJsonArray &args,
                                    const TCallContext &context)
{
    if (context.operador.isEmpty())
        throw TRemoteError(Wire::AuthenticationFailed,
                           QStringLiteral("Conexão não autenticada no servidor de aplicação."));
    const TMethodInfo *info = FindMethod(method);
    if (!info)
        throw TRemoteError(MethodNotFound, QStringLiteral("O método %1 não existe no módulo %2.")
                                               .arg(method, Name()));
    const QStringList texts = TextArgs(*info, args);
    static const QHash<QString, TMethod> handlers{
        {QStringLiteral("GetNotaFiscal"), &TStatusModule::GetNotaFiscal},
        {QStringLiteral("GetSituacao"), &TStatusModule::GetSituacao},
        {QStringLiteral("GetAtual_Situ"), &TStatusModule::GetAtual_Situ},
        {QStringLiteral("AtualizaLoteNFe"), &TStatusModule::AtualizaLoteNFe},
    };
    try {
        try {
            return std::invoke(handlers.value(method), this, texts, context);
        } catch (const EDatabaseBusy &) {
            // The whole wait for the lock is spent: a second pass would keep
            // the caller as long again for the same failure.
            throw;
        } catch (const EDatabaseError &) {
            // A read on a connection that had died runs again on the new one;
            // a write is not repeated (it may have reached the database).
            const bool read = method == QLatin1String("GetNotaFiscal") || method == QLatin1String("GetSituacao");
            if (Db::ReconnectIfDead(m_connectionName) && read)
                return std::invoke(handlers.value(method), this, texts, context);
            // Firebird fails the later of two operators concluding the same
            // batch with an update conflict where the other engines make it
            // wait. The batch update only does what is left to do, so a
            // second pass finds the work done; a real failure fails again.
            // A write with an identity runs again too: the same call done
            // meanwhile on another connection left its outcome for it.
            if (method != QLatin1String("AtualizaLoteNFe") && context.writeId.isEmpty())
                throw;
            return std::invoke(handlers.value(method), this, texts, context);
        }
    } catch (const EDatabaseError &error) {
        throw TRemoteError(ServerError,
                           QStringLiteral("Erro no banco de dados do servidor de aplicação: %1")
                               .arg(error.Message()));
    }
}

// Args: 1 dataIni, 2 dataFin, 3 CDEMPRESA, 4 CDINSCESTA, 5 CDINSCMUNI,
// 6 CDSERIE, 7 NRNOTAFISCALELE, 8 mode ("S" one number, "N" the period),
// 9 access key ("T" any).
TRemoteReturn TStatusModule::GetNotaFiscal(const QStringList &args, const TCallContext &context)
{
    const QDate dataIni = DateArg(args.at(0), 1);
    const QDate dataFin = DateArg(args.at(1), 2);
    const QString &numero = args.at(6);
    const QString &modo = args.at(7);
    const QString &chave = args.at(8);

    bool todosNumeros = false;
    bool todasChaves = true;
    if (modo == QLatin1String("S")) {
        todasChaves = chave == QLatin1String("T");
    } else if (modo == QLatin1String("N")) {
        todosNumeros = numero.trimmed().isEmpty();
    } else {
        throw TRemoteError(InvalidParams,
                           QStringLiteral("O modo de pesquisa da nota fiscal deve ser \"S\" ou \"N\": \"%1\".")
                               .arg(modo));
    }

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
    if (todosNumeros)
        sql += QStringLiteral("   AND DTEMISSAO >= :P_DTINICIAL AND DTEMISSAO <= :P_DTFINAL");
    else
        sql += QStringLiteral("   AND NRNOTAFISCALELE = :P_NRNOTAFISCALELE");
    if (!todasChaves)
        sql += QStringLiteral("   AND NRACESSONFE = :P_NRACESSONFE");
    sql += QStringLiteral(" ORDER BY NRNOTAFISCALELE, CDFILIAL, NRLANCTONF");
    QSqlQuery query(Db::Connection(m_connectionName));
    Db::Prepare(query, sql);
    query.bindValue(QStringLiteral(":P_CDEMPRESA"), args.at(2));
    query.bindValue(QStringLiteral(":P_CDINSCESTA"), args.at(3));
    query.bindValue(QStringLiteral(":P_CDINSCMUNI"), args.at(4));
    query.bindValue(QStringLiteral(":P_CDSERIE"), args.at(5));
    if (todosNumeros) {
        query.bindValue(QStringLiteral(":P_DTINICIAL"), dataIni);
        query.bindValue(QStringLiteral(":P_DTFINAL"), dataFin);
    } else {
        query.bindValue(QStringLiteral(":P_NRNOTAFISCALELE"), numero);
    }
    if (!todasChaves)
        query.bindValue(QStringLiteral(":P_NRACESSONFE"), chave);
    Db::Exec(query);

    const QList<TPacketField> fields = {Field("CDFILIAL", 4),     Field("NRLANCTONF", 10),
                                        Field("NRNOTAFISCALELE", 9), Field("NRACESSONFE", 50),
                                        Field("IDTIPOEMISNFE", 1), Field("IDSTATUSNFE", 1),
                                        Field("IDSTATUS", 1)};
    // The columns come in the packet's order, the issue date last. Each row
    // goes to `row` as it is read.
    const int width = int(fields.size());
    const auto readRows = [&](auto &&row) {
        while (query.next()) {
            if (!todosNumeros) {
                const QDate emissao = query.value(width).toDate();
                if (!emissao.isValid() || emissao < dataIni || emissao > dataFin)
                    continue;
            }
            row(query);
        }
        Db::CheckFetch(query);
    };
    const auto text = [](const QSqlQuery &row, int column) {
        const QVariant value = row.value(column);
        return value.isNull() ? QString() : value.toString();
    };

    TRemoteReturn result;
    if (context.jsonText) {
        // A listing of a period runs to thousands of rows: written straight
        // as the reply's text, it never becomes a tree of JSON values.
        TPacketJsonWriter writer(result.json, fields);
        readRows([&](const QSqlQuery &row) {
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
    readRows([&](const QSqlQuery &row) {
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
    TSefazRequest request;
    request.operador = context.operador;
    request.ambiente = args.at(0);
    request.certificado = args.at(1);
    request.chave = args.at(2);
    request.sgEstado = args.at(3);
    request.cdEstadoIbge = args.at(5);
    request.tipoEmissao = args.at(6);
    const TSefazAnswer answer = m_authority->QueryStatus(request);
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
    const std::optional<TAuthorityView> sefaz = AskAuthority(*m_authority, db, cdFilial, nrLancto, context);
    TWriteTransaction transaction(db);
    if (std::optional<TRemoteReturn> recorded = WriteLedger::Recorded(db, context, QStringLiteral("GetAtual_Situ")))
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
                               .arg(StatusName(anterior), StatusName(letra))});
    const QString unsupported = UnsupportedStatus(sefaz, letra);
    if (!unsupported.isEmpty())
        return Reply({Nao, unsupported});
    // The stored status must still be the one the operator saw: of two
    // concurrent updates only the first one passes.
    QSqlQuery update(db);
    Db::Prepare(update, QStringLiteral(
        "UPDATE NOTAFISCAL"
        "   SET IDSTATUSNFE = :P_IDSTATUSNFE, CDOPERULTATU = :P_CDOPERADOR, DTHRULTATU = :P_DTHRATU"
        " WHERE CDFILIAL = :P_CDFILIAL"
        "   AND NRLANCTONF = :P_NRLANCTONF"
        "   AND COALESCE(IDSTATUSNFE, '') = :P_IDSTATUSANTERIOR"));
    update.bindValue(QStringLiteral(":P_IDSTATUSNFE"), letra);
    update.bindValue(QStringLiteral(":P_CDOPERADOR"), operador.left(20));
    update.bindValue(QStringLiteral(":P_DTHRATU"), StoredTime::LocalNow());
    update.bindValue(QStringLiteral(":P_CDFILIAL"), cdFilial);
    update.bindValue(QStringLiteral(":P_NRLANCTONF"), nrLancto);
    update.bindValue(QStringLiteral(":P_IDSTATUSANTERIOR"), anterior);
    if (!update.exec()) {
        // PostgreSQL and SQLite make the later of two concurrent updates
        // wait and then find nothing left to change; Firebird fails it with
        // an update conflict instead. Either way the other operator won: the
        // stored status, read afresh, tells such a conflict from a failure.
        const QString failure = update.lastError().text().trimmed();
        update.finish();
        transaction.Rollback();
        const std::optional<QString> now = StoredStatus(db, cdFilial, nrLancto);
        if (now && *now != anterior)
            return changed;
        throw EDatabaseError(failure);
    }
    if (update.numRowsAffected() < 1) {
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
    const std::optional<TAuthorityView> sefaz = AskAuthority(*m_authority, db, cdFilial, nrLancto, context);
    TWriteTransaction transaction(db);
    if (std::optional<TRemoteReturn> recorded = WriteLedger::Recorded(db, context, QStringLiteral("AtualizaLoteNFe")))
        return *recorded; // asked again after a lost reply: done already

    QSqlQuery nota(db);
    Db::Prepare(nota, QStringLiteral("SELECT IDSTATUSNFE, NRACESSONFE, NRLOTENFE FROM NOTAFISCAL"
                                 " WHERE CDFILIAL = :P_CDFILIAL AND NRLANCTONF = :P_NRLANCTONF"));
    nota.bindValue(QStringLiteral(":P_CDFILIAL"), cdFilial);
    nota.bindValue(QStringLiteral(":P_NRLANCTONF"), nrLancto);
    Db::Exec(nota);
    if (!Db::First(nota))
        return Reply({Nao, NotFound(cdFilial, nrLancto)});
    const QString status = Text(nota, "IDSTATUSNFE");
    const QString chave = Text(nota, "NRACESSONFE");
    const QString lote = Text(nota, "NRLOTENFE");
    nota.finish();
    if (lote.trimmed().isEmpty())
        return Reply({Nao, QStringLiteral("Nota fiscal sem lote de transmissão.")});

    QSqlQuery loteQuery(db);
    Db::Prepare(loteQuery, QStringLiteral("SELECT IDSITUACAO FROM LOTENFE WHERE NRLOTENFE = :P_NRLOTENFE"));
    loteQuery.bindValue(QStringLiteral(":P_NRLOTENFE"), lote);
    Db::Exec(loteQuery);
    if (!Db::First(loteQuery))
        return Reply({Nao, QStringLiteral("Lote de transmissão %1 não cadastrado.").arg(lote)});
    const bool concluido = Text(loteQuery, "IDSITUACAO") == QLatin1String("C");
    loteQuery.finish();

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
                               .arg(chave, StatusName(status))});

    // A transmitted invoice the authority never received was rejected.
    TAudit audit{QStringLiteral("AtualizaLoteNFe"), cdFilial, nrLancto, status, status, lote, false};
    if (transmitida && notHeld) {
        QSqlQuery rejeita(db);
        Db::Prepare(rejeita, QStringLiteral(
            "UPDATE NOTAFISCAL"
            "   SET IDSTATUSNFE = 'R', CDOPERULTATU = :P_CDOPERADOR, DTHRULTATU = :P_DTHRATU"
            " WHERE CDFILIAL = :P_CDFILIAL AND NRLANCTONF = :P_NRLANCTONF AND IDSTATUSNFE = 'T'"));
        rejeita.bindValue(QStringLiteral(":P_CDOPERADOR"), operador.left(20));
        rejeita.bindValue(QStringLiteral(":P_DTHRATU"), StoredTime::LocalNow());
        rejeita.bindValue(QStringLiteral(":P_CDFILIAL"), cdFilial);
        rejeita.bindValue(QStringLiteral(":P_NRLANCTONF"), nrLancto);
        Db::Exec(rejeita);
        if (rejeita.numRowsAffected() > 0)
            audit.after = QStringLiteral("R");
    }

    if (!concluido) {
        QSqlQuery conclui(db);
        Db::Prepare(conclui, QStringLiteral(
            "UPDATE LOTENFE SET IDSITUACAO = 'C', DTCONCLUSAO = :P_DTCONCLUSAO"
            " WHERE NRLOTENFE = :P_NRLOTENFE AND IDSITUACAO <> 'C'"));
        conclui.bindValue(QStringLiteral(":P_DTCONCLUSAO"), QDate::currentDate());
        conclui.bindValue(QStringLiteral(":P_NRLOTENFE"), lote);
        Db::Exec(conclui);
        audit.loteConcluido = conclui.numRowsAffected() > 0;
    }
    // Only a change leaves a row: a call that found the work done has none.
    if (audit.after != audit.before || audit.loteConcluido)
        WriteAudit(db, audit, context);
    const TRemoteReturn result = Reply({Sim, QStringLiteral("Lote_Concluido")});
    WriteLedger::Record(db, context, result);
    transaction.Commit();
    return result;
}

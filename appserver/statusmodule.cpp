#include "statusmodule.h"

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <functional>

#include "datapacket.h"
#include "hostexceptions.h"

namespace {

const QString Sim = QStringLiteral("S");
const QString Nao = QStringLiteral("N");

constexpr int InvalidParams = -32602;
constexpr int MethodNotFound = -32601;
constexpr int ServerError = -32000;

using TMethod = TRemoteReturn (TStatusModule::*)(const QStringList &);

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

QString Now()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
}

[[noreturn]] void Failed(const QSqlQuery &query)
{
    throw EDatabaseError(query.lastError().text().trimmed());
}

void Prepare(QSqlQuery &query, const QString &sql)
{
    query.setForwardOnly(true);
    if (!query.prepare(sql))
        Failed(query);
}

void Exec(QSqlQuery &query)
{
    if (!query.exec())
        Failed(query);
}

// Moves to the first row; false when there is none.
bool First(QSqlQuery &query)
{
    const bool found = query.next();
    if (query.lastError().isValid())
        Failed(query);
    return found;
}

QString Text(const QSqlQuery &query, const char *column)
{
    const QVariant value = query.value(QString::fromLatin1(column));
    return value.isNull() ? QString() : value.toString();
}

// One transaction over the module's connection; rolled back unless
// committed, also when a failure leaves the method.
class TTransaction {
public:
    explicit TTransaction(QSqlDatabase db)
        : m_db(std::move(db))
    {
        if (!m_db.transaction())
            throw EDatabaseError(m_db.lastError().text().trimmed());
    }
    ~TTransaction()
    {
        if (!m_done)
            m_db.rollback();
    }
    TTransaction(const TTransaction &) = delete;
    TTransaction &operator=(const TTransaction &) = delete;

    void Commit()
    {
        if (!m_db.commit())
            throw EDatabaseError(m_db.lastError().text().trimmed());
        m_done = true;
    }

private:
    QSqlDatabase m_db;
    bool m_done = false;
};

TPacketField Field(const char *name, int size)
{
    return TPacketField{QString::fromLatin1(name), TFieldKind::String, size};
}

} // namespace

TStatusModule::TStatusModule(const QString &connectionName)
    : m_connectionName(connectionName)
    , m_sefaz(connectionName)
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
    Q_UNUSED(context);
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
        return std::invoke(handlers.value(method), this, texts);
    } catch (const EDatabaseError &error) {
        throw TRemoteError(ServerError,
                           QStringLiteral("Erro no banco de dados do servidor de aplicação: %1")
                               .arg(error.Message()));
    }
}

// Args: 1 dataIni, 2 dataFin, 3 CDEMPRESA, 4 CDINSCESTA, 5 CDINSCMUNI,
// 6 CDSERIE, 7 NRNOTAFISCALELE, 8 mode ("S" one number, "N" the period),
// 9 access key ("T" any).
TRemoteReturn TStatusModule::GetNotaFiscal(const QStringList &args)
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

    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    Prepare(query, QStringLiteral(
        "SELECT CDFILIAL, NRLANCTONF, NRNOTAFISCALELE, NRACESSONFE,"
        "       IDTIPOEMISNFE, IDSTATUSNFE, IDSTATUS"
        "  FROM NOTAFISCAL"
        " WHERE CDEMPRESA  = :P_CDEMPRESA"
        "   AND CDINSCESTA = :P_CDINSCESTA"
        "   AND CDINSCMUNI = :P_CDINSCMUNI"
        "   AND CDSERIE    = :P_CDSERIE"
        "   AND DTEMISSAO >= :P_DTINICIAL"
        "   AND DTEMISSAO <= :P_DTFINAL"
        "   AND (NRNOTAFISCALELE = :P_NRNOTAFISCALELE OR :P_TNRNOTAFISCALELE = 'T')"
        "   AND (NRACESSONFE = :P_NRACESSONFE OR :P_TNRACESSONFE = 'T')"
        " ORDER BY NRNOTAFISCALELE, CDFILIAL, NRLANCTONF"));
    query.bindValue(QStringLiteral(":P_CDEMPRESA"), args.at(2));
    query.bindValue(QStringLiteral(":P_CDINSCESTA"), args.at(3));
    query.bindValue(QStringLiteral(":P_CDINSCMUNI"), args.at(4));
    query.bindValue(QStringLiteral(":P_CDSERIE"), args.at(5));
    query.bindValue(QStringLiteral(":P_DTINICIAL"), dataIni);
    query.bindValue(QStringLiteral(":P_DTFINAL"), dataFin);
    query.bindValue(QStringLiteral(":P_NRNOTAFISCALELE"), numero);
    query.bindValue(QStringLiteral(":P_TNRNOTAFISCALELE"), todosNumeros ? QStringLiteral("T") : QStringLiteral(""));
    query.bindValue(QStringLiteral(":P_NRACESSONFE"), chave);
    query.bindValue(QStringLiteral(":P_TNRACESSONFE"), todasChaves ? QStringLiteral("T") : QStringLiteral(""));
    Exec(query);

    TDataPacket packet;
    packet.fields = {Field("CDFILIAL", 4),      Field("NRLANCTONF", 10), Field("NRNOTAFISCALELE", 9),
                     Field("NRACESSONFE", 50),  Field("IDTIPOEMISNFE", 1), Field("IDSTATUSNFE", 1),
                     Field("IDSTATUS", 1)};
    while (query.next()) {
        QStringList row;
        for (const TPacketField &field : std::as_const(packet.fields)) {
            const QVariant value = query.value(field.name);
            row.append(value.isNull() ? QString() : value.toString());
        }
        packet.rows.append(row);
    }
    if (query.lastError().isValid())
        Failed(query);

    TRemoteReturn result;
    result.value = packet.ToJson();
    return result;
}

// Args: 1 IDTPAMBIENTENFE, 2 NRSERIECERTIFIC, 3 NRACESSONFE, 4 SGESTADO,
// 5 CDEMPRESA, 6 CDESTADOIBGE, 7 IDTIPOEMISNFE, 8 CDINSCESTA.
TRemoteReturn TStatusModule::GetSituacao(const QStringList &args)
{
    TSefazRequest request;
    request.ambiente = args.at(0);
    request.certificado = args.at(1);
    request.chave = args.at(2);
    request.sgEstado = args.at(3);
    request.cdEstadoIbge = args.at(5);
    request.tipoEmissao = args.at(6);
    const TSefazAnswer answer = m_sefaz.QueryStatus(request);
    if (!answer.held)
        return Reply({Nao, answer.message});
    return Reply({Sim, answer.cStat, answer.autorizacao.ToJson(), answer.cartasCorrecao.ToJson(),
                  answer.cancelamento.ToJson()});
}

// Args: 1 Operador, 2 CDFILIAL, 3 NRLANCTONF, 4 IDSTATUSNFE as the caller
// saw it, 5 the authority's letter (by reference), 6 IDTPAMBIENTENFE,
// 7 NRSERIECERTIFIC, 8 NRACESSONFE, 9 SGESTADO, 10 CDESTADOIBGE,
// 11 IDTIPOEMISNFE, 12 CDEMPRESA, 13 CDINSCESTA.
TRemoteReturn TStatusModule::GetAtual_Situ(const QStringList &args)
{
    const QString &operador = args.at(0);
    const QString &cdFilial = args.at(1);
    const QString &nrLancto = args.at(2);
    const QString &anterior = args.at(3);
    const QString &letra = args.at(4);

    static const QStringList letras{QStringLiteral("A"), QStringLiteral("C"), QStringLiteral("D")};
    if (!letras.contains(letra))
        return Reply({Nao, QStringLiteral("Situação \"%1\" inválida para a nota fiscal: "
                                          "use A (aceita), C (cancelada) ou D (denegada).")
                               .arg(letra)});

    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    TTransaction transaction(db);
    // The stored status must still be the one the operator saw: of two
    // concurrent updates only the first one passes.
    QSqlQuery update(db);
    Prepare(update, QStringLiteral(
        "UPDATE NOTAFISCAL"
        "   SET IDSTATUSNFE = :P_IDSTATUSNFE, CDOPERULTATU = :P_CDOPERADOR, DTHRULTATU = :P_DTHRATU"
        " WHERE CDFILIAL = :P_CDFILIAL"
        "   AND NRLANCTONF = :P_NRLANCTONF"
        "   AND COALESCE(IDSTATUSNFE, '') = :P_IDSTATUSANTERIOR"));
    update.bindValue(QStringLiteral(":P_IDSTATUSNFE"), letra);
    update.bindValue(QStringLiteral(":P_CDOPERADOR"), operador.left(20));
    update.bindValue(QStringLiteral(":P_DTHRATU"), Now());
    update.bindValue(QStringLiteral(":P_CDFILIAL"), cdFilial);
    update.bindValue(QStringLiteral(":P_NRLANCTONF"), nrLancto);
    update.bindValue(QStringLiteral(":P_IDSTATUSANTERIOR"), anterior);
    Exec(update);
    if (update.numRowsAffected() < 1) {
        QSqlQuery exists(db);
        Prepare(exists, QStringLiteral("SELECT IDSTATUSNFE FROM NOTAFISCAL"
                                       " WHERE CDFILIAL = :P_CDFILIAL AND NRLANCTONF = :P_NRLANCTONF"));
        exists.bindValue(QStringLiteral(":P_CDFILIAL"), cdFilial);
        exists.bindValue(QStringLiteral(":P_NRLANCTONF"), nrLancto);
        Exec(exists);
        if (!First(exists))
            return Reply({Nao, NotFound(cdFilial, nrLancto)});
        return Reply({Nao, QStringLiteral("A situação da nota fiscal foi alterada por outro usuário. "
                                          "Consulte novamente.")});
    }
    transaction.Commit();

    TRemoteReturn result = Reply({Sim});
    result.out.insert(4, letra);
    return result;
}

// Args: 1 Operador, 2 CDFILIAL, 3 NRLANCTONF, 4 IDTPAMBIENTENFE,
// 5 NRSERIECERTIFIC, 6 SGESTADO, 7 CDESTADOIBGE, 8 CDEMPRESA, 9 CDINSCESTA.
TRemoteReturn TStatusModule::AtualizaLoteNFe(const QStringList &args)
{
    const QString &operador = args.at(0);
    const QString &cdFilial = args.at(1);
    const QString &nrLancto = args.at(2);
    const QString &ambiente = args.at(3);

    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    TTransaction transaction(db);

    QSqlQuery nota(db);
    Prepare(nota, QStringLiteral("SELECT IDSTATUSNFE, NRACESSONFE, NRLOTENFE FROM NOTAFISCAL"
                                 " WHERE CDFILIAL = :P_CDFILIAL AND NRLANCTONF = :P_NRLANCTONF"));
    nota.bindValue(QStringLiteral(":P_CDFILIAL"), cdFilial);
    nota.bindValue(QStringLiteral(":P_NRLANCTONF"), nrLancto);
    Exec(nota);
    if (!First(nota))
        return Reply({Nao, NotFound(cdFilial, nrLancto)});
    const QString status = Text(nota, "IDSTATUSNFE");
    const QString chave = Text(nota, "NRACESSONFE");
    const QString lote = Text(nota, "NRLOTENFE");
    nota.finish();
    if (lote.trimmed().isEmpty())
        return Reply({Nao, QStringLiteral("Nota fiscal sem lote de transmissão.")});

    QSqlQuery loteQuery(db);
    Prepare(loteQuery, QStringLiteral("SELECT IDSITUACAO FROM LOTENFE WHERE NRLOTENFE = :P_NRLOTENFE"));
    loteQuery.bindValue(QStringLiteral(":P_NRLOTENFE"), lote);
    Exec(loteQuery);
    if (!First(loteQuery))
        return Reply({Nao, QStringLiteral("Lote de transmissão %1 não cadastrado.").arg(lote)});
    const bool concluido = Text(loteQuery, "IDSITUACAO") == QLatin1String("C");
    loteQuery.finish();

    // A transmitted invoice the authority never received was rejected.
    if (status == QLatin1String("T") && !m_sefaz.Holds(chave, ambiente)) {
        QSqlQuery rejeita(db);
        Prepare(rejeita, QStringLiteral(
            "UPDATE NOTAFISCAL"
            "   SET IDSTATUSNFE = 'R', CDOPERULTATU = :P_CDOPERADOR, DTHRULTATU = :P_DTHRATU"
            " WHERE CDFILIAL = :P_CDFILIAL AND NRLANCTONF = :P_NRLANCTONF AND IDSTATUSNFE = 'T'"));
        rejeita.bindValue(QStringLiteral(":P_CDOPERADOR"), operador.left(20));
        rejeita.bindValue(QStringLiteral(":P_DTHRATU"), Now());
        rejeita.bindValue(QStringLiteral(":P_CDFILIAL"), cdFilial);
        rejeita.bindValue(QStringLiteral(":P_NRLANCTONF"), nrLancto);
        Exec(rejeita);
    }

    if (!concluido) {
        QSqlQuery conclui(db);
        Prepare(conclui, QStringLiteral(
            "UPDATE LOTENFE SET IDSITUACAO = 'C', DTCONCLUSAO = :P_DTCONCLUSAO"
            " WHERE NRLOTENFE = :P_NRLOTENFE AND IDSITUACAO <> 'C'"));
        conclui.bindValue(QStringLiteral(":P_DTCONCLUSAO"), QDate::currentDate());
        conclui.bindValue(QStringLiteral(":P_NRLOTENFE"), lote);
        Exec(conclui);
    }
    transaction.Commit();
    return Reply({Sim, QStringLiteral("Lote_Concluido")});
}

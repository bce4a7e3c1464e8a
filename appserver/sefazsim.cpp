#include "sefazsim.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <utility>

#include "accesskey.h"
#include "dbexec.h"
#include "dbthreadconnections.h"
#include "hostexceptions.h"
#include "protocolmoment.h"

namespace {

const QString EventoCartaCorrecao = QStringLiteral("110110");
const QString EventoCancelamento = QStringLiteral("110111");

// Event result code of a cancellation registered after the deadline.
const QString CancelamentoForaPrazo = QStringLiteral("155");

QString Refusal(int code, const QString &reason)
{
    return QStringLiteral("%1 - Rejeição: %2").arg(code).arg(reason);
}

const QString MomentField = QStringLiteral("DTHRPROTOCOLO");

// Reads every row, each packet field from the column of the same name. The
// tables keep the authority's moments as it writes them (AAAA-MM-DDThh:mm:ss,
// its own clock); the packets carry them as the operator reads them.
void Fetch(QSqlQuery &query, TDataPacket &packet)
{
    while (query.next()) {
        QStringList row;
        const QSqlRecord record = query.record();
        for (const TPacketField &field : std::as_const(packet.fields)) {
            const QVariant value = record.value(field.name);
            QString text = value.isNull() ? QString() : value.toString();
            if (field.name == MomentField) {
                if (const QString shown = ProtocolMoment::ForOperator(text); !shown.isEmpty())
                    text = shown;
            }
            row.append(text);
        }
        packet.rows.append(row);
    }
    Db::CheckFetch(query);
}

// Ends a read, so that it holds no lock once the method returns.
class TFinish {
public:
    explicit TFinish(QSqlQuery &query) : m_query(query) {}
    ~TFinish() { m_query.finish(); }
    TFinish(const TFinish &) = delete;
    TFinish &operator=(const TFinish &) = delete;

private:
    QSqlQuery &m_query;
};

enum TStatement { StHolds, StAuthorization, StEvents, StatementCount };

} // namespace

TSefazSim::TSefazSim(QString connectionName)
    : m_connectionName(std::move(connectionName))
{
}

TSefazSim::~TSefazSim() = default;

QSqlQuery &TSefazSim::Run(int statement, const QString &sql, const TBinds &binds) const
{
    // A worker thread keeps its statements with its own connection; a
    // statement belongs to the thread of its connection. Only the thread
    // without worker connections touches the simulator's own list: workers
    // call at the same time, and resizing it under them corrupted it.
    const bool ownConnections = Db::HasThreadConnections();
    if (!ownConnections && m_prepared.size() < size_t(StatementCount))
        m_prepared.resize(size_t(StatementCount));
    std::unique_ptr<QSqlQuery> &query = ownConnections ? Db::ThreadStatement(m_connectionName, sql)
                                                       : m_prepared[size_t(statement)];
    // Firebird's driver runs a kept statement in the transaction it was first
    // prepared in: it would read that moment's data ever after, and outside
    // the module's own transaction. There every call prepares anew.
    if (query && query->driver() && query->driver()->dbmsType() == QSqlDriver::Interbase)
        query.reset();
    for (int attempt = 0;; ++attempt) {
        if (!query) {
            query = std::make_unique<QSqlQuery>(Db::Connection(m_connectionName));
            query->setForwardOnly(true);
            if (!query->prepare(sql)) {
                const QString text = query->lastError().text().trimmed();
                query.reset();
                throw EDatabaseError(text);
            }
        }
        for (const auto &[name, value] : binds)
            query->bindValue(name, value);
        if (query->exec())
            return *query;
        // A connection opened again no longer knows the old statement.
        if (attempt > 0) {
            const QString text = query->lastError().text().trimmed();
            query.reset();
            throw EDatabaseError(text);
        }
        query.reset();
    }
}

QChar TSefazSim::CheckDigit(QStringView first43)
{
    return QChar(char('0' + qMax(0, Nfe::KeyCheckDigit(first43))));
}

bool TSefazSim::IsValidKey(const QString &chave)
{
    return Nfe::HasValidCheckDigit(chave);
}

bool TSefazSim::Holds(const QString &chave, const QString &ambiente) const
{
    QSqlQuery &query = Run(StHolds,
                           QStringLiteral("SELECT NRACESSONFE FROM SEFAZ_NFE"
                                          " WHERE NRACESSONFE = :P_NRACESSONFE AND CDAMBIENTE = :P_CDAMBIENTE"),
                           {{QStringLiteral(":P_NRACESSONFE"), chave}, {QStringLiteral(":P_CDAMBIENTE"), ambiente}});
    const TFinish finish(query);
    const bool found = query.next();
    Db::CheckFetch(query);
    return found;
}

TSefazAnswer TSefazSim::QueryStatus(const TSefazRequest &request) const
{
    TSefazAnswer answer;
    // The checks run in the order the authority's web service applies them.
    if (request.ambiente != QLatin1String("1") && request.ambiente != QLatin1String("2")) {
        answer.message = Refusal(252, QStringLiteral("Ambiente informado diverge do Ambiente de recebimento"));
        return answer;
    }
    if (request.certificado.trimmed().isEmpty()) {
        answer.message = Refusal(280, QStringLiteral("Certificado Transmissor inválido"));
        return answer;
    }
    if (!IsValidKey(request.chave)) {
        answer.message = Refusal(236, QStringLiteral("Chave de Acesso com dígito verificador inválido"));
        return answer;
    }
    if (request.chave.left(2) != request.cdEstadoIbge) {
        answer.message = Refusal(226, QStringLiteral("Código da UF do Emitente diverge da UF autorizadora"));
        return answer;
    }
    // Production and homologation keep separate databases.
    if (!Holds(request.chave, request.ambiente)) {
        answer.message = SefazPacket::NaoConstaText();
        return answer;
    }

    answer.held = true;
    answer.autorizacao = Authorization(request.chave);
    answer.cartasCorrecao = Events(request.chave, EventoCartaCorrecao, false);
    answer.cancelamento = Events(request.chave, EventoCancelamento, true);

    // A registered cancellation is the NF-e's current status; otherwise its
    // protocol's code (authorised or denied) is.
    if (!answer.cancelamento.rows.isEmpty()) {
        const int status = answer.cancelamento.IndexOf(QStringLiteral("CDSTATUS"));
        answer.cStat = answer.cancelamento.rows.constFirst().at(status) == CancelamentoForaPrazo
                           ? QStringLiteral("151")
                           : QStringLiteral("101");
    } else if (!answer.autorizacao.rows.isEmpty()) {
        answer.cStat = answer.autorizacao.rows.constFirst().at(
            answer.autorizacao.IndexOf(QStringLiteral("CDSTATUS")));
    }
    return answer;
}

TDataPacket TSefazSim::Authorization(const QString &chave) const
{
    TDataPacket packet;
    packet.fields = SefazPacket::AuthorizationFields();
    QSqlQuery &query = Run(StAuthorization,
                           QStringLiteral("SELECT CDAMBIENTE, CDPROTOCOLO, DTHRPROTOCOLO, CDSTATUS, DSSTATUS, NRACESSONFE"
                                          "  FROM SEFAZ_NFE"
                                          " WHERE NRACESSONFE = :P_NRACESSONFE"
                                          "   AND CDPROTOCOLO IS NOT NULL AND CDPROTOCOLO <> ''"),
                           {{QStringLiteral(":P_NRACESSONFE"), chave}});
    const TFinish finish(query);
    Fetch(query, packet);
    return packet;
}

TDataPacket TSefazSim::Events(const QString &chave, const QString &tpEvento, bool cancellation) const
{
    TDataPacket packet;
    packet.fields = cancellation ? SefazPacket::CancellationFields() : SefazPacket::CorrectionFields();
    // NRSEQUENCIA is text; "10" must come after "9".
    QSqlQuery &query = Run(StEvents,
                           QStringLiteral("SELECT CDAMBIENTE, NRSEQUENCIA, DTHRPROTOCOLO, CDPROTOCOLO, DSCORRECAO, DSCONDUSO,"
                                          "       DSMOTCANCELA, CDSTATUS, DSSTATUS, NRACESSONFE"
                                          "  FROM SEFAZ_EVENTO"
                                          " WHERE NRACESSONFE = :P_NRACESSONFE AND TPEVENTO = :P_TPEVENTO"
                                          " ORDER BY CAST(NRSEQUENCIA AS INTEGER)"),
                           {{QStringLiteral(":P_NRACESSONFE"), chave}, {QStringLiteral(":P_TPEVENTO"), tpEvento}});
    const TFinish finish(query);
    Fetch(query, packet);
    return packet;
}

#include "consumptionguard.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlQuery>

#include <algorithm>
#include <optional>
#include <utility>

#include "accesskey.h"
#include "datapacket.h"
#include "dbsupport.h"
#include "hostexceptions.h"
#include "storedtime.h"

namespace {

// Parts of a stored answer: VARCHAR(4000) on every engine.
constexpr int PartSize = 4000;
constexpr int WindowSeconds = 3600;

// As the operator reads it: local time, the minute rounded up so that the
// moment shown is never early.
QString Shown(const QDateTime &utc)
{
    QDateTime local = utc.toLocalTime();
    if (local.time().second() > 0)
        local = local.addSecs(60 - local.time().second());
    return local.toString(QStringLiteral("dd/MM/yyyy HH:mm"));
}

QSqlQuery Run(QSqlDatabase db, const QString &sql, const QList<std::pair<QString, QVariant>> &binds)
{
    QSqlQuery query(db);
    Db::Prepare(query, sql);
    for (const auto &[name, value] : binds)
        query.bindValue(name, value);
    Db::Exec(query);
    return query;
}

// The last held answer stored for the key; none when there is none or
// when it cannot be read back.
std::optional<TSefazAnswer> Stored(QSqlDatabase db, const TSefazRequest &request)
{
    QSqlQuery query = Run(db,
                          QStringLiteral("SELECT CDSTATUS, DSRESPOSTA FROM CONSNFE_RESPOSTA"
                                         " WHERE NRACESSONFE = :P_NRACESSONFE AND CDAMBIENTE = :P_CDAMBIENTE"
                                         " ORDER BY NRPARTE"),
                          {{QStringLiteral(":P_NRACESSONFE"), request.chave},
                           {QStringLiteral(":P_CDAMBIENTE"), request.ambiente}});
    QString cStat;
    QString text;
    bool any = false;
    while (query.next()) {
        any = true;
        cStat = query.value(0).toString();
        text += query.value(1).toString();
    }
    Db::CheckFetch(query);
    query.finish();
    TSefazAnswer answer;
    if (!any || !TConsumptionGuard::Deserialize(text, cStat, &answer))
        return std::nullopt;
    return answer;
}

TSefazAnswer Refused(const QString &message)
{
    TSefazAnswer answer;
    answer.message = message;
    answer.refusal = TSefazRefusal::NotSent;
    return answer;
}

} // namespace

TConsumptionGuard::TConsumptionGuard(const IAuthority &inner, QString connectionName, TConsumptionGuardSettings settings,
                                     TConsumptionGuardClock clock)
    : m_inner(inner)
    , m_connectionName(std::move(connectionName))
    , m_settings(settings)
    , m_clock(std::move(clock))
{
}

QStringList TConsumptionGuard::Tables()
{
    return {QStringLiteral("CONSNFE_ENVIO"), QStringLiteral("CONSNFE_RESPOSTA"), QStringLiteral("CONSNFE_BLOQUEIO")};
}

QDateTime TConsumptionGuard::Now() const
{
    return (m_clock ? m_clock() : QDateTime::currentDateTimeUtc()).toUTC();
}

int TConsumptionGuard::BlockMinutes(const QString &message)
{
    static const QRegularExpression wait(QStringLiteral("(\\d+)\\s*(horas?|h\\b|minutos?|min\\b)"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = wait.match(message);
    if (!match.hasMatch())
        return 0;
    const int count = match.captured(1).toInt();
    return match.captured(2).startsWith(QLatin1Char('h'), Qt::CaseInsensitive) ? count * 60 : count;
}

QString TConsumptionGuard::Serialize(const TSefazAnswer &answer)
{
    QJsonObject object;
    object.insert(QStringLiteral("autorizacao"), answer.autorizacao.ToJson());
    object.insert(QStringLiteral("cartasCorrecao"), answer.cartasCorrecao.ToJson());
    object.insert(QStringLiteral("cancelamento"), answer.cancelamento.ToJson());
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

bool TConsumptionGuard::Deserialize(const QString &text, const QString &cStat, TSefazAnswer *answer)
{
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject())
        return false;
    const QJsonObject object = document.object();
    try {
        answer->autorizacao = TDataPacket::FromJson(object.value(QStringLiteral("autorizacao")));
        answer->cartasCorrecao = TDataPacket::FromJson(object.value(QStringLiteral("cartasCorrecao")));
        answer->cancelamento = TDataPacket::FromJson(object.value(QStringLiteral("cancelamento")));
    } catch (const EPacketError &) {
        return false;
    }
    answer->held = true;
    answer->cStat = cStat;
    return true;
}

TSefazAnswer TConsumptionGuard::QueryStatus(const TSefazRequest &request) const
{
    // A key that is not one goes on unguarded: the client refuses it
    // before any connection.
    if (!Nfe::IsKeyFormat(request.chave))
        return m_inner.QueryStatus(request);

    const QDateTime now = Now();
    const QString issuer = Nfe::KeyIssuer(request.chave);
    QSqlDatabase db = Db::Connection(m_connectionName);
    {
        // Checked and booked in one transaction, so that two calls of this
        // server never both take the last query of the hour.
        TWriteTransaction transaction(db);
        QSqlQuery block = Run(db,
                              QStringLiteral("SELECT DTHRFIM FROM CONSNFE_BLOQUEIO"
                                             " WHERE NRCNPJ = :P_NRCNPJ AND CDAMBIENTE = :P_CDAMBIENTE"
                                             "   AND DTHRFIM > :P_AGORA"),
                              {{QStringLiteral(":P_NRCNPJ"), issuer},
                               {QStringLiteral(":P_CDAMBIENTE"), request.ambiente},
                               {QStringLiteral(":P_AGORA"), StoredTime::Utc(now)}});
        const std::optional<QDateTime> blockedUntil =
            Db::First(block) ? std::optional<QDateTime>(StoredTime::FromUtc(block.value(0).toString())) : std::nullopt;
        block.finish();

        QSqlQuery sent = Run(db,
                             QStringLiteral("SELECT DTHRENVIO FROM CONSNFE_ENVIO"
                                            " WHERE NRACESSONFE = :P_NRACESSONFE AND CDAMBIENTE = :P_CDAMBIENTE"
                                            "   AND DTHRENVIO > :P_DESDE"
                                            " ORDER BY DTHRENVIO"),
                             {{QStringLiteral(":P_NRACESSONFE"), request.chave},
                              {QStringLiteral(":P_CDAMBIENTE"), request.ambiente},
                              {QStringLiteral(":P_DESDE"), StoredTime::Utc(now.addSecs(-WindowSeconds))}});
        QList<QDateTime> times;
        while (sent.next())
            times.append(StoredTime::FromUtc(sent.value(0).toString()));
        Db::CheckFetch(sent);
        sent.finish();

        const bool tooOften = times.size() >= m_settings.maxQueriesPerHour;
        if (blockedUntil || tooOften) {
            if (std::optional<TSefazAnswer> answer = Stored(db, request))
                return *answer;
            if (blockedUntil)
                return Refused(QStringLiteral("A SEFAZ suspendeu as consultas do emitente %1 por consumo indevido "
                                              "(656) e não há resposta guardada da NF-e %2: consulte novamente a "
                                              "partir de %3.")
                                   .arg(issuer, request.chave, Shown(*blockedUntil)));
            // Free again when enough of the hour's queries have aged out.
            const QDateTime freeAt = times.at(times.size() - m_settings.maxQueriesPerHour).addSecs(WindowSeconds);
            return Refused(QStringLiteral("A NF-e %1 já foi consultada %2 vezes na SEFAZ na última hora e não há "
                                          "resposta guardada: consulte novamente a partir de %3.")
                               .arg(request.chave)
                               .arg(times.size())
                               .arg(Shown(freeAt)));
        }

        Run(db,
            QStringLiteral("INSERT INTO CONSNFE_ENVIO (NRACESSONFE, CDAMBIENTE, DTHRENVIO)"
                           " VALUES (:P_NRACESSONFE, :P_CDAMBIENTE, :P_DTHRENVIO)"),
            {{QStringLiteral(":P_NRACESSONFE"), request.chave},
             {QStringLiteral(":P_CDAMBIENTE"), request.ambiente},
             {QStringLiteral(":P_DTHRENVIO"), StoredTime::Utc(now)}});
        Run(db, QStringLiteral("DELETE FROM CONSNFE_ENVIO WHERE DTHRENVIO <= :P_DESDE"),
            {{QStringLiteral(":P_DESDE"), StoredTime::Utc(now.addSecs(-WindowSeconds))}});
        transaction.Commit();
    }

    const TSefazAnswer answer = m_inner.QueryStatus(request);
    try {
        Remember(request, answer, Now());
    } catch (const EDatabaseError &error) {
        qWarning("kvappserver: a resposta da SEFAZ sobre a NF-e %s não foi guardada: %s", qPrintable(request.chave),
                 qPrintable(error.Message()));
    }
    return answer;
}

// A held answer replaces the stored one; a 656 blocks the issuer.
void TConsumptionGuard::Remember(const TSefazRequest &request, const TSefazAnswer &answer, const QDateTime &now) const
{
    if (!answer.held && !answer.consumoIndevido)
        return;
    QSqlDatabase db = Db::Connection(m_connectionName);
    TWriteTransaction transaction(db);
    if (answer.consumoIndevido) {
        const int said = BlockMinutes(answer.message);
        const QDateTime until = now.addSecs(60 * qint64(said > 0 ? said : m_settings.defaultBlockMinutes));
        const QString issuer = Nfe::KeyIssuer(request.chave);
        Run(db, QStringLiteral("DELETE FROM CONSNFE_BLOQUEIO WHERE NRCNPJ = :P_NRCNPJ AND CDAMBIENTE = :P_CDAMBIENTE"),
            {{QStringLiteral(":P_NRCNPJ"), issuer}, {QStringLiteral(":P_CDAMBIENTE"), request.ambiente}});
        Run(db,
            QStringLiteral("INSERT INTO CONSNFE_BLOQUEIO (NRCNPJ, CDAMBIENTE, DTHRFIM, DSMOTIVO)"
                           " VALUES (:P_NRCNPJ, :P_CDAMBIENTE, :P_DTHRFIM, :P_DSMOTIVO)"),
            {{QStringLiteral(":P_NRCNPJ"), issuer},
             {QStringLiteral(":P_CDAMBIENTE"), request.ambiente},
             {QStringLiteral(":P_DTHRFIM"), StoredTime::Utc(until)},
             {QStringLiteral(":P_DSMOTIVO"), answer.message.left(255)}});
        qWarning("kvappserver: SEFAZ respondeu 656 (consumo indevido) ao emitente %s; consultas suspensas até %s UTC",
                 qPrintable(issuer), qPrintable(StoredTime::Utc(until)));
    } else {
        Run(db,
            QStringLiteral("DELETE FROM CONSNFE_RESPOSTA WHERE NRACESSONFE = :P_NRACESSONFE"
                           " AND CDAMBIENTE = :P_CDAMBIENTE"),
            {{QStringLiteral(":P_NRACESSONFE"), request.chave}, {QStringLiteral(":P_CDAMBIENTE"), request.ambiente}});
        const QString text = Serialize(answer);
        for (qsizetype offset = 0, part = 1, size = 0; offset < text.size(); offset += size, ++part) {
            // A part never ends between the two halves of a character.
            size = std::min<qsizetype>(PartSize, text.size() - offset);
            if (text.at(offset + size - 1).isHighSurrogate())
                --size;
            Run(db,
                QStringLiteral("INSERT INTO CONSNFE_RESPOSTA (NRACESSONFE, CDAMBIENTE, NRPARTE, CDSTATUS, DTHRRESPOSTA,"
                               " DSRESPOSTA) VALUES (:P_NRACESSONFE, :P_CDAMBIENTE, :P_NRPARTE, :P_CDSTATUS,"
                               " :P_DTHRRESPOSTA, :P_DSRESPOSTA)"),
                {{QStringLiteral(":P_NRACESSONFE"), request.chave},
                 {QStringLiteral(":P_CDAMBIENTE"), request.ambiente},
                 {QStringLiteral(":P_NRPARTE"), QStringLiteral("%1").arg(part, 3, 10, QLatin1Char('0'))},
                 {QStringLiteral(":P_CDSTATUS"), answer.cStat},
                 {QStringLiteral(":P_DTHRRESPOSTA"), StoredTime::Utc(now)},
                 {QStringLiteral(":P_DSRESPOSTA"), text.mid(offset, size)}});
        }
    }
    transaction.Commit();
}

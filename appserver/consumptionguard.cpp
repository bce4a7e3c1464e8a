#include "consumptionguard.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlQuery>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "accesskey.h"
#include "datapacket.h"
#include "dbexec.h"
#include "dbthreadconnections.h"
#include "groupwriter.h"
#include "hostexceptions.h"
#include "serverlog.h"
#include "storedtime.h"
#include "writetransaction.h"

namespace {

// Parts of a stored answer: VARCHAR(4000) on every engine.
constexpr int PartSize = 4000;
constexpr int WindowSeconds = 3600;

// As the operator reads a moment to wait for: local time, the minute
// rounded up so that the moment shown is never early.
QString Shown(const QDateTime &utc)
{
    QDateTime local = utc.toLocalTime();
    if (local.time().second() > 0)
        local = local.addSecs(60 - local.time().second());
    return local.toString(QStringLiteral("dd/MM/yyyy HH:mm"));
}

// As the operator reads the moment of an answer: local time, to the second.
QString ShownExact(const QDateTime &utc)
{
    return utc.toLocalTime().toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
}

using Db::Run;

// The operator a query is booked for; '' for the server itself, never NULL.
QString Booker(const TSefazRequest &request)
{
    return request.operador.isEmpty() ? QStringLiteral("") : request.operador.left(20);
}

struct TStoredAnswer {
    TSefazAnswer answer;
    QDateTime at; // UTC
};

// The last held answer stored for the key; none when there is none or
// when it cannot be read back.
std::optional<TStoredAnswer> Stored(QSqlDatabase db, const TSefazRequest &request)
{
    QSqlQuery query = Run(db,
                          QStringLiteral("SELECT CDSTATUS, DTHRRESPOSTA, DSRESPOSTA FROM CONSNFE_RESPOSTA"
                                         " WHERE NRACESSONFE = :P_NRACESSONFE AND CDAMBIENTE = :P_CDAMBIENTE"
                                         " ORDER BY NRPARTE"),
                          {{QStringLiteral(":P_NRACESSONFE"), request.chave},
                           {QStringLiteral(":P_CDAMBIENTE"), request.ambiente}});
    QString cStat;
    QString at;
    QString text;
    bool any = false;
    while (query.next()) {
        any = true;
        cStat = query.value(0).toString();
        at = query.value(1).toString();
        text += query.value(2).toString();
    }
    Db::CheckFetch(query);
    query.finish();
    TStoredAnswer stored;
    if (!any || !TConsumptionGuard::Deserialize(text, cStat, &stored.answer))
        return std::nullopt;
    stored.at = StoredTime::FromUtc(at);
    return stored;
}

TSefazAnswer Refused(const QString &message)
{
    TSefazAnswer answer;
    answer.message = message;
    answer.refusal = TSefazRefusal::NotSent;
    return answer;
}

// A spent key's stored answer, its time said where the caller may show it
// and in the log; `why` is why the authority was not asked.
TSefazAnswer FromStore(const TSefazRequest &request, TStoredAnswer stored, const QString &why)
{
    stored.answer.message =
        QStringLiteral("Resposta guardada da SEFAZ de %1 (%2).").arg(ShownExact(stored.at), why);
    qInfo("kvappserver: NF-e %s respondida com a resposta da SEFAZ guardada de %s UTC, sem consultá-la: %s",
          qPrintable(request.chave), qPrintable(StoredTime::Utc(stored.at)), qPrintable(ServerLog::Outside(why, 300)));
    return stored.answer;
}

// Free again when enough of the hour's queries have aged out: `times` in
// order, `allowed` of them per hour.
QDateTime FreeAt(const QList<QDateTime> &times, int allowed)
{
    return times.at(times.size() - allowed).addSecs(WindowSeconds);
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

QString TConsumptionGuard::CheckTables(QSqlDatabase db)
{
    static const char *const columns[] = {
        "NRACESSONFE, CDAMBIENTE, DTHRENVIO, CDOPERADOR",
        "NRACESSONFE, CDAMBIENTE, NRPARTE, CDSTATUS, DTHRRESPOSTA, DSRESPOSTA",
        "NRCNPJ, CDAMBIENTE, DTHRFIM, DSMOTIVO",
    };
    const QStringList tables = Tables();
    for (qsizetype i = 0; i < tables.size(); ++i) {
        QSqlQuery query(db);
        if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM %1").arg(tables.at(i))) || !query.next())
            return QStringLiteral("o banco de dados não tem as tabelas do controle de consultas à SEFAZ (%1): "
                                  "aplique database/schema.sql ou recrie-o com kvdbinit.")
                .arg(tables.at(i));
        query.finish();
        if (!query.exec(QStringLiteral("SELECT %1 FROM %2 WHERE 1 = 0").arg(QLatin1String(columns[i]), tables.at(i))))
            return QStringLiteral("a tabela %1 do controle de consultas à SEFAZ não tem as colunas %2: acrescente "
                                  "as que faltam como diz docs/DATABASE.md ou recrie o banco com kvdbinit.")
                .arg(tables.at(i), QLatin1String(columns[i]));
    }
    return {};
}

QDateTime TConsumptionGuard::Now() const
{
    return (m_clock ? m_clock() : QDateTime::currentDateTimeUtc()).toUTC();
}

qint64 TConsumptionGuard::BlockMinutes(const QString &message)
{
    static const QRegularExpression wait(QStringLiteral("([0-9]+)\\s*(horas?|h\\b|minutos?|min\\b)"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = wait.match(message);
    if (!match.hasMatch())
        return 0;
    constexpr qint64 Largest = std::numeric_limits<qint64>::max() / 60;
    bool fits = false;
    const qint64 count = match.captured(1).toLongLong(&fits);
    if (!fits || count > Largest)
        return Largest;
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

int TConsumptionGuard::OperatorQueries() const
{
    return std::max(1, m_settings.maxQueriesPerHour * m_settings.operatorSharePercent / 100);
}

TSefazAnswer TConsumptionGuard::QueryStatus(const TSefazRequest &request) const
{
    // A key that is not one goes on unguarded: the client refuses it
    // before any connection.
    if (!Nfe::IsKeyFormat(request.chave))
        return m_inner.QueryStatus(request);

    const QDateTime now = Now();
    if (std::optional<TSefazAnswer> spent = Book(request, now))
        return *spent;

    const TSefazAnswer answer = m_inner.QueryStatus(request);
    if (!answer.held && answer.refusal == TSefazRefusal::NotSent) {
        // It never reached the authority: once its cause is mended the key
        // is asked for real, not answered from the store.
        try {
            Unbook(request, now);
        } catch (const EDatabaseError &error) {
            qWarning("kvappserver: a consulta da NF-e %s recusada antes do envio segue contada: %s",
                     qPrintable(request.chave), qPrintable(error.Message()));
        }
        return answer;
    }
    try {
        Remember(request, answer, Now());
        if (answer.consumoIndevido) {
            if (std::optional<TStoredAnswer> stored = Stored(Db::Connection(m_connectionName), request))
                return FromStore(request, *stored,
                                 QStringLiteral("a SEFAZ respondeu agora: %1").arg(answer.message));
        }
    } catch (const EDatabaseError &error) {
        qWarning("kvappserver: a resposta da SEFAZ sobre a NF-e %s não foi guardada: %s", qPrintable(request.chave),
                 qPrintable(error.Message()));
    }
    return answer;
}

std::optional<TSefazAnswer> TConsumptionGuard::Book(const TSefazRequest &request, const QDateTime &now) const
{
    const QString issuer = Nfe::KeyIssuer(request.chave);
    const QString booker = Booker(request);
    const std::lock_guard<std::mutex> booking(m_booking);
    // Checked and booked in one transaction, so that two servers on SQLite
    // never both take the last query of the hour.
    return Db::Write(m_connectionName, [&](QSqlDatabase db) -> std::optional<TSefazAnswer> {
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
                             QStringLiteral("SELECT DTHRENVIO, CDOPERADOR FROM CONSNFE_ENVIO"
                                            " WHERE NRACESSONFE = :P_NRACESSONFE AND CDAMBIENTE = :P_CDAMBIENTE"
                                            "   AND DTHRENVIO > :P_DESDE"
                                            " ORDER BY DTHRENVIO"),
                             {{QStringLiteral(":P_NRACESSONFE"), request.chave},
                              {QStringLiteral(":P_CDAMBIENTE"), request.ambiente},
                              {QStringLiteral(":P_DESDE"), StoredTime::Utc(now.addSecs(-WindowSeconds))}});
        QList<QDateTime> times;
        QList<QDateTime> operatorTimes;
        while (sent.next()) {
            times.append(StoredTime::FromUtc(sent.value(0).toString()));
            if (sent.value(1).toString() == booker)
                operatorTimes.append(times.constLast());
        }
        Db::CheckFetch(sent);
        sent.finish();

        // The first reason that holds, with its refusal when nothing is stored.
        QString why;
        QString refusal;
        if (blockedUntil) {
            why = QStringLiteral("a SEFAZ suspendeu as consultas do emitente %1 por consumo indevido (656) até %2")
                      .arg(issuer, Shown(*blockedUntil));
            refusal = QStringLiteral("A SEFAZ suspendeu as consultas do emitente %1 por consumo indevido (656) e não há "
                                     "resposta guardada da NF-e %2: consulte novamente a partir de %3.")
                          .arg(issuer, request.chave, Shown(*blockedUntil));
        } else if (times.size() >= m_settings.maxQueriesPerHour) {
            why = QStringLiteral("a NF-e já foi consultada %1 vezes na SEFAZ na última hora").arg(times.size());
            refusal = QStringLiteral("A NF-e %1 já foi consultada %2 vezes na SEFAZ na última hora e não há resposta "
                                     "guardada: consulte novamente a partir de %3.")
                          .arg(request.chave)
                          .arg(times.size())
                          .arg(Shown(FreeAt(times, m_settings.maxQueriesPerHour)));
        } else if (operatorTimes.size() >= OperatorQueries()) {
            why = QStringLiteral("o operador %1 já a consultou %2 vezes na SEFAZ na última hora, o máximo de cada "
                                 "operador")
                      .arg(booker)
                      .arg(operatorTimes.size());
            refusal = QStringLiteral("O operador %1 já consultou a NF-e %2 %3 vezes na SEFAZ na última hora, o máximo de "
                                     "cada operador, e não há resposta guardada: consulte novamente a partir de %4 (os "
                                     "demais operadores ainda podem consultá-la).")
                          .arg(booker, request.chave)
                          .arg(operatorTimes.size())
                          .arg(Shown(FreeAt(operatorTimes, OperatorQueries())));
        }
        if (!why.isEmpty()) {
            if (std::optional<TStoredAnswer> stored = Stored(db, request))
                return FromStore(request, *stored, why);
            return Refused(refusal);
        }

        Run(db,
            QStringLiteral("INSERT INTO CONSNFE_ENVIO (NRACESSONFE, CDAMBIENTE, DTHRENVIO, CDOPERADOR)"
                           " VALUES (:P_NRACESSONFE, :P_CDAMBIENTE, :P_DTHRENVIO, :P_CDOPERADOR)"),
            {{QStringLiteral(":P_NRACESSONFE"), request.chave},
             {QStringLiteral(":P_CDAMBIENTE"), request.ambiente},
             {QStringLiteral(":P_DTHRENVIO"), StoredTime::Utc(now)},
             {QStringLiteral(":P_CDOPERADOR"), booker}});
        Run(db, QStringLiteral("DELETE FROM CONSNFE_ENVIO WHERE DTHRENVIO <= :P_DESDE"),
            {{QStringLiteral(":P_DESDE"), StoredTime::Utc(now.addSecs(-WindowSeconds))}});
        transaction.Commit();
        return std::nullopt;
    });
}

// Takes back one booking of the key at `booked`; rows alike but for the
// booking are kept, as no engine here deletes just one of them.
void TConsumptionGuard::Unbook(const TSefazRequest &request, const QDateTime &booked) const
{
    Db::Write(m_connectionName, [&](QSqlDatabase db) {
        TWriteTransaction transaction(db);
        const QList<std::pair<QString, QVariant>> binds{{QStringLiteral(":P_NRACESSONFE"), request.chave},
                                                        {QStringLiteral(":P_CDAMBIENTE"), request.ambiente},
                                                        {QStringLiteral(":P_DTHRENVIO"), StoredTime::Utc(booked)},
                                                        {QStringLiteral(":P_CDOPERADOR"), Booker(request)}};
        const QString where = QStringLiteral(" WHERE NRACESSONFE = :P_NRACESSONFE AND CDAMBIENTE = :P_CDAMBIENTE"
                                             "   AND DTHRENVIO = :P_DTHRENVIO AND CDOPERADOR = :P_CDOPERADOR");
        QSqlQuery count = Run(db, QStringLiteral("SELECT COUNT(*) FROM CONSNFE_ENVIO") + where, binds);
        const int alike = Db::First(count) ? count.value(0).toInt() : 0;
        count.finish();
        if (alike == 0)
            return;
        Run(db, QStringLiteral("DELETE FROM CONSNFE_ENVIO") + where, binds);
        for (int i = 1; i < alike; ++i)
            Run(db,
                QStringLiteral("INSERT INTO CONSNFE_ENVIO (NRACESSONFE, CDAMBIENTE, DTHRENVIO, CDOPERADOR)"
                               " VALUES (:P_NRACESSONFE, :P_CDAMBIENTE, :P_DTHRENVIO, :P_CDOPERADOR)"),
                binds);
        transaction.Commit();
    });
}

// A held answer replaces the stored one; a 656 blocks the issuer.
void TConsumptionGuard::Remember(const TSefazRequest &request, const TSefazAnswer &answer, const QDateTime &now) const
{
    if (!answer.held && !answer.consumoIndevido)
        return;
    Db::Write(m_connectionName, [&](QSqlDatabase db) {
        TWriteTransaction transaction(db);
        if (answer.consumoIndevido) {
            const qint64 said = BlockMinutes(answer.message);
            qint64 minutes = said > 0 ? said : m_settings.defaultBlockMinutes;
            if (minutes > m_settings.maxBlockMinutes) {
                qWarning("kvappserver: o 656 da SEFAZ pede %lld minutos de espera; o servidor espera no máximo %d",
                         static_cast<long long>(minutes), m_settings.maxBlockMinutes);
                minutes = m_settings.maxBlockMinutes;
            }
            const QDateTime until = now.addSecs(60 * minutes);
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
    });
}

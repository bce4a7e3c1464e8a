/*
 * Gives the period tests an authority they can steer and a client for a server in another process.
 * The authority counts a query first, then may hold it, and last either refuses it with a 656 or
 * passes it on; one mutex guards the counts and switches, and one condition variable wakes both
 * held queries and waiting tests. The client sends one framed request at a time and blocks for its
 * answer, and must be connected, which also logs in, before other calls. Failures come back as
 * empty values, which the helpers above it pass on or poll past.
 */
#include "period_support.h"

#include <QJsonDocument>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "accesskey.h"
#include "datapacket.h"

TSefazAnswer TCountingAuthority::QueryStatus(const TSefazRequest &request) const
{
    bool refuse = false;
    {
        std::unique_lock lock(m_mutex);
        // Counted before any wait, so that WaitForQueries also sees the queries being held.
        ++m_counts[request.chave];
        ++m_total;
        m_changed.notify_all();
        // Fixed on arrival, because m_total moves on while this query waits. After HoldAfter(3),
        // queries 1 to 3 pass and the fourth waits.
        const int position = m_total;
        // Also decided on arrival: a hold on an issuer set later does not catch a query already
        // past this point.
        const bool held = !m_heldCnpj.isEmpty() && Nfe::KeyIssuer(request.chave) == m_heldCnpj;
        m_changed.wait(lock, [&] {
            return (m_holdAfter < 0 || position <= m_holdAfter) && (!held || m_heldCnpj.isEmpty());
        });
        // The wait returns with the mutex held, so the count is exact across threads. With nth = 2
        // the first query passes, the second is refused and the third passes again.
        if (!m_refusedCnpj.isEmpty() && Nfe::KeyIssuer(request.chave) == m_refusedCnpj)
            refuse = ++m_refusedSeen == m_refusedNth;
    }
    if (refuse) {
        TSefazAnswer answer;
        answer.cStat = QStringLiteral("656");
        answer.message = ConsumoIndevidoText();
        answer.consumoIndevido = true;
        return answer;
    }
    // Called without the mutex, so that a slow answer does not hold up other threads' queries.
    return m_inner.QueryStatus(request);
}

QString TCountingAuthority::ConsumoIndevidoText()
{
    return QStringLiteral("656 - Rejeição: Consumo Indevido (Deve ser aguardado 1 hora para efetuar nova "
                          "solicitação)");
}

int TCountingAuthority::Count(const QString &chave) const
{
    const std::lock_guard lock(m_mutex);
    // A key that was never asked about gives 0.
    return m_counts.value(chave);
}

int TCountingAuthority::Total() const
{
    const std::lock_guard lock(m_mutex);
    return m_total;
}

QHash<QString, int> TCountingAuthority::Counts() const
{
    const std::lock_guard lock(m_mutex);
    return m_counts;
}

// The limit counts from the first query ever, not from this call: with 5 already counted,
// HoldAfter(2) holds every new one.
void TCountingAuthority::HoldAfter(int passing)
{
    const std::lock_guard lock(m_mutex);
    m_holdAfter = passing;
}

void TCountingAuthority::HoldIssuer(const QString &cnpj)
{
    const std::lock_guard lock(m_mutex);
    m_heldCnpj = cnpj;
}

// Lifts both kinds of hold but leaves a refusal set by Refuse656 in place.
void TCountingAuthority::Release()
{
    {
        const std::lock_guard lock(m_mutex);
        m_holdAfter = -1;
        m_heldCnpj.clear();
    }
    m_changed.notify_all();
}

// Returns at once if the count is already reached, and false when 30 seconds pass without it.
bool TCountingAuthority::WaitForQueries(int count) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_total >= count; });
}

void TCountingAuthority::Refuse656(const QString &cnpj, int nth)
{
    const std::lock_guard lock(m_mutex);
    m_refusedCnpj = cnpj;
    m_refusedNth = nth;
    // Starting again from 0 makes nth count from this call, whatever was asked before.
    m_refusedSeen = 0;
}

QList<QHash<QString, QString>> PacketRows(const QJsonValue &value)
{
    const TDataPacket packet = TDataPacket::FromJson(value);
    QList<QHash<QString, QString>> rows;
    for (const QStringList &row : packet.rows) {
        QHash<QString, QString> map;
        // value(i) gives an empty string where a row is shorter than the field list.
        for (qsizetype i = 0; i < packet.fields.size(); ++i)
            map.insert(packet.fields.at(i).name, row.value(i));
        rows.append(map);
    }
    return rows;
}

std::string Json(const QJsonArray &value)
{
    return QJsonDocument(value).toJson(QJsonDocument::Compact).toStdString();
}

std::string Json(const QJsonValue &value)
{
    // A JSON document needs an array or object at its top, so a single value is wrapped: "S"
    // prints as ["S"].
    return Json(QJsonArray{value});
}

const TExpectedRow MatrizRows[10] = {
    {"000001001", "1", "A", "C", "101"}, // accepted here, cancelled there
    {"000001002", "1", "A", "A", "100"}, // rejected here, authorised there
    {"000001003", "1", "A", "D", "302"}, {"000001004", "1", "A", "A", "100"}, {"000001005", "1", "A", "D", "110"},
    {"000001006", "1", "N", "", "217"},  // transmitted, unknown there
    {"000001009", "1", "S", "", ""},     // no access key: never asked
    {"000001013", "1", "A", "C", "151"}, {"000001014", "1", "A", "D", "301"},
    {"000001015", "1", "D", "A", "100"}, // pending here: nothing offered
};

void ExpectMatrizRows(const QList<QHash<QString, QString>> &rows)
{
    // Guards the indexing of MatrizRows below. It leaves just this function; the calling test goes
    // on.
    ASSERT_EQ(rows.size(), qsizetype(std::size(MatrizRows)));
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const TExpectedRow &want = MatrizRows[i];
        SCOPED_TRACE(want.numero);
        EXPECT_EQ(rows[i].value("NRNOTAFISCALELE").toStdString(), want.numero);
        EXPECT_EQ(rows[i].value("CDSERIE").toStdString(), want.serie);
        EXPECT_EQ(rows[i].value("IDTIPO").toStdString(), want.tipo);
        EXPECT_EQ(rows[i].value("IDSTATUSSEFAZ").toStdString(), want.letra);
        EXPECT_EQ(rows[i].value("CDSTATUSSEFAZ").toStdString(), want.codigo);
        EXPECT_EQ(rows[i].value("IDAPLICADA").toStdString(), "N");
        EXPECT_FALSE(rows[i].value("DSALTERACAO").isEmpty());
    }
}

bool TWireClient::Connect(quint16 port)
{
    m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!m_socket.waitForConnected(10000))
        return false;
    const QJsonObject reply = Request(QStringLiteral("rpc.bind"), QJsonObject{{"module", "KVT83000.rdmSituacao"},
                                                                             {"operator", DemoOperador},
                                                                             {"password", DemoSenha}});
    // An error reply, a refused login and no reply at all lack "result", so each gives false.
    return reply.contains(QStringLiteral("result"));
}

QJsonArray TWireClient::Call(const QString &method, const QStringList &args)
{
    QJsonArray params;
    for (const QString &arg : args)
        params.append(arg);
    const QJsonObject reply = Request(method, params);
    // Each step turns a missing value into an empty one, so a failed call ends as an empty array.
    return reply.value(QStringLiteral("result")).toObject().value(QStringLiteral("return")).toArray();
}

QHash<QString, QString> TWireClient::Progress(const QString &run)
{
    const QJsonArray reply = Call(QStringLiteral("ProgressoConciliacao"), {run});
    if (reply.at(0).toString() != QLatin1String("S"))
        return {};
    return PacketRows(reply.at(1)).value(0);
}

QHash<QString, QString> TWireClient::WaitFinished(const QString &run)
{
    QHash<QString, QString> progress;
    // 1200 pauses of 50 ms make 60 seconds, plus the time of the calls. A failed Progress gives an
    // empty map, which counts as not finished yet.
    for (int i = 0; i < 1200; ++i) {
        progress = Progress(run);
        if (progress.value("IDSITUACAO") == QLatin1String("F"))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(progress.value("IDSITUACAO").toStdString(), "F");
    return progress;
}

QJsonObject TWireClient::Request(const QString &method, const QJsonValue &params)
{
    // The next whole frame is taken as the answer without comparing its id, so a request must be
    // answered before the next is sent.
    m_socket.write(EncodeFrame(MakeRequest(++m_id, method, params)));
    m_socket.waitForBytesWritten(10000);
    // A login checks a slow hash: up to a minute under the sanitizers.
    for (int i = 0; i < 60; ++i) {
        // Asked before reading more, as a frame may come in several pieces, or already be complete
        // in the decoder.
        if (std::optional<QByteArray> frame = m_decoder.Next())
            return QJsonDocument::fromJson(*frame).object();
        // A second of silence is no failure while the connection stands; only a lost connection
        // ends the wait early.
        if (!m_socket.waitForReadyRead(1000) && m_socket.state() != QAbstractSocket::ConnectedState)
            break;
        m_decoder.Feed(m_socket.readAll());
    }
    return {};
}

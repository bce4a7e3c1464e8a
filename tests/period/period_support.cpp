#include "period_support.h"

#include <QJsonDocument>

#include <chrono>

#include "accesskey.h"
#include "datapacket.h"

TSefazAnswer TCountingAuthority::QueryStatus(const TSefazRequest &request) const
{
    bool refuse = false;
    {
        std::unique_lock lock(m_mutex);
        ++m_counts[request.chave];
        ++m_total;
        m_changed.notify_all();
        const int position = m_total;
        m_changed.wait(lock, [&] { return m_holdAfter < 0 || position <= m_holdAfter; });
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

void TCountingAuthority::HoldAfter(int passing)
{
    const std::lock_guard lock(m_mutex);
    m_holdAfter = passing;
}

void TCountingAuthority::Release()
{
    {
        const std::lock_guard lock(m_mutex);
        m_holdAfter = -1;
    }
    m_changed.notify_all();
}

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
    m_refusedSeen = 0;
}

QList<QHash<QString, QString>> PacketRows(const QJsonValue &value)
{
    const TDataPacket packet = TDataPacket::FromJson(value);
    QList<QHash<QString, QString>> rows;
    for (const QStringList &row : packet.rows) {
        QHash<QString, QString> map;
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
    return Json(QJsonArray{value});
}

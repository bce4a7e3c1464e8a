#pragma once

#include <QHash>
#include <QJsonArray>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <mutex>
#include <string>

#include "authority.h"

// Stands between the period runner and an authority: counts what is asked
// of it, key by key, and may hold queries back or answer 656 for an issuer.
// Any thread may ask.
class TCountingAuthority : public IAuthority {
public:
    explicit TCountingAuthority(const IAuthority &inner) : m_inner(inner) {}
    ~TCountingAuthority() override { Release(); }

    TSefazAnswer QueryStatus(const TSefazRequest &request) const override;

    int Count(const QString &chave) const;
    int Total() const;
    QHash<QString, int> Counts() const;

    // Queries after the first `passing` wait until Release().
    void HoldAfter(int passing);
    void Release();
    // Waits (up to 30 s) until `count` queries have reached it.
    bool WaitForQueries(int count) const;
    // The `nth` query (from 1) about a key of `cnpj` is answered with a 656.
    void Refuse656(const QString &cnpj, int nth);

    static QString ConsumoIndevidoText();

private:
    const IAuthority &m_inner;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    mutable QHash<QString, int> m_counts;
    mutable int m_total = 0;
    int m_holdAfter = -1;
    QString m_refusedCnpj;
    int m_refusedNth = 0;
    mutable int m_refusedSeen = 0;
};

// A JSON value as compact text, for failure messages.
std::string Json(const QJsonValue &value);
std::string Json(const QJsonArray &value);

// A data packet's rows as maps by field name.
QList<QHash<QString, QString>> PacketRows(const QJsonValue &packet);

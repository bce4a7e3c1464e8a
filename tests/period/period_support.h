#pragma once

#include <QHash>
#include <QJsonObject>
#include <QTcpSocket>
#include <QJsonArray>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <mutex>
#include <string>

#include "authority.h"
#include "wireformat.h"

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
    // Queries about keys of `cnpj` wait until Release().
    void HoldIssuer(const QString &cnpj);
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
    QString m_heldCnpj;
    QString m_refusedCnpj;
    int m_refusedNth = 0;
    mutable int m_refusedSeen = 0;
};

// A JSON value as compact text, for failure messages.
std::string Json(const QJsonValue &value);
std::string Json(const QJsonArray &value);

// A data packet's rows as maps by field name.
QList<QHash<QString, QString>> PacketRows(const QJsonValue &packet);

// The demo operators (database/demo.sql) and the first one's password.
inline const QString DemoOperador = QStringLiteral("RALBUQUERQUE");
inline const QString DemoOutro = QStringLiteral("EKOWALSKI");
inline const QString DemoSenha = QStringLiteral("demo-ralbuquerque");

// The rows the head office's period lists (branch 0001, company 01, its SP
// registrations, February and March 2026, every status), in their order,
// with the authority of the demo (docs/DATABASE.md).
struct TExpectedRow {
    const char *numero;
    const char *serie;
    const char *tipo;
    const char *letra;  // the authority's letter
    const char *codigo; // and code
};
extern const TExpectedRow MatrizRows[10];
inline const QStringList MatrizFilter{QStringLiteral("0001"),         QStringLiteral("01"),
                                      QStringLiteral("114528731027"), QStringLiteral("48172093"),
                                      QString(),                      QStringLiteral("2026-02-01"),
                                      QStringLiteral("2026-03-31"),   QStringLiteral("TRPACD")};
// Compares rows of LinhasConciliacao with MatrizRows.
void ExpectMatrizRows(const QList<QHash<QString, QString>> &rows);

// A blocking JSON-RPC client of a server in another process, logged in as
// the demo operator: the test thread has nothing else to serve meanwhile.
class TWireClient {
public:
    bool Connect(quint16 port);
    // The call's return value; empty when it failed.
    QJsonArray Call(const QString &method, const QStringList &args);
    QHash<QString, QString> Progress(const QString &run);
    // Waits (bounded) until the run is finished; its last progress.
    QHash<QString, QString> WaitFinished(const QString &run);

private:
    QJsonObject Request(const QString &method, const QJsonValue &params);

    QTcpSocket m_socket;
    TFrameDecoder m_decoder;
    qint64 m_id = 0;
};

#pragma once

// One load client: its own connection, login and thread, and the mix of
// calls it makes, each timed and its reply checked.

#include <QMutex>
#include <QString>

#include <latch>
#include <map>
#include <vector>

#include "checkresult.h"
#include "loadoptions.h"
#include "loadplan.h"
#include "netconnection.h"

namespace KvLoad {

extern const QString Module;

// What one call did, as the client saw it.
struct TCall {
    QString method;
    qint64 ns = 0;
    bool error = false;    // transport fault or a refusal that should not be
    QString detail;
};

// An update or batch conclusion the server said it made.
struct TDone {
    int client;
    int numero;
    QString method;
};

struct TShared {
    // Off against a server that answers without work: its replies are the
    // same whatever was asked, and only their timing counts.
    bool checking = true;
    QMutex lock;
    std::vector<TCall> calls;
    std::vector<TDone> updates;   // GetAtual_Situ answered "S"
    std::vector<TDone> batches;   // AtualizaLoteNFe answered "S"
    std::map<int, int> contested; // invoice -> "S" answers to its update
    std::vector<QString> errors;
    // The first reply of each kind of call (by its reported name): the
    // result's compact JSON text, for the server that answers without work.
    std::map<QString, QByteArray> samples;
};

class TClient {
public:
    TClient(int index, const TOptions &options, const TPlan &plan, quint16 port, const QString &password,
            TShared &shared)
        : m_index(index), m_options(options), m_plan(plan), m_port(port), m_password(password), m_shared(shared)
    {
    }

    // Runs in its own thread: logs in, waits for everybody, makes its calls.
    void Run(std::latch &ready, std::latch &go);

private:
    // `label`: the name its figures are reported under, when not the method's.
    TReply Timed(TNetConnection &net, const QString &method, const QJsonArray &args, bool &ok, const QString &label = {});
    void Error(const QString &text);
    void Listing(TNetConnection &net, const QJsonArray &args, const QString &label);
    void Status(TNetConnection &net, int n);
    void Update(TNetConnection &net, int n, bool race);
    void Batch(TNetConnection &net, int n);

    int m_index;
    const TOptions &m_options;
    const TPlan &m_plan;
    quint16 m_port;
    QString m_password;
    TShared &m_shared;
    TRegistration m_reg;
    int m_lastUpdated = 0;
};

} // namespace KvLoad

// One load client and its calls.

#include "loadclient.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QRandomGenerator>

#include "hostexceptions.h"
#include "statusmodulename.h"
#include "wireformat.h"

namespace KvLoad {

// Plays one client of the load: it logs in, waits at a latch until all are ready, then makes a
// fixed mix of calls over one connection. Run picks the invoice for each call and hands it to
// Listing, Status, Update or Batch, which go through Timed and then judge the reply. Timings,
// errors and accepted writes land in the TShared common to all clients, under its lock. Verify
// later holds those accepted writes against the database.
const QString Module = QString::fromLatin1(StatusModule::Name);

// A failed login is recorded and the client makes no calls, but it still passes both latches so
// that the others can start.
void TClient::Run(std::latch &ready, std::latch &go)
{
    TNetConnection net;
    net.Host = QStringLiteral("127.0.0.1");
    net.Port = m_port;
    net.ServerName = Module;
    net.ThrowException = true;
    net.TimeoutMs = 60000;
    TNetSecurity security;
    security.operador = OperatorOf(m_options, m_index);
    security.senha = m_password;
    net.Security = security;
    try {
        net.Open();
    } catch (const EHostError &e) {
        Error(QStringLiteral("login: %1").arg(e.Message()));
    }
    // Counted down after a failed login too: Drive waits for every client here and would otherwise
    // wait forever.
    ready.count_down();
    go.wait();
    if (!net.Connected())
        return;

    // A fixed seed per client, 1000 for the first, makes its random picks repeat from run to run,
    // so that runs can be compared.
    QRandomGenerator random(quint32(1000 + m_index));
    // Every client must use the same perClient, since it spaces their ranges. With 40 calls it is
    // 13, so client 0 starts at invoice 110 and client 1 at 240.
    const int perClient = OwnPerClient(m_options.calls);
    int own = 0;
    for (int c = 0; c < m_options.calls; ++c) {
        // The mix: 2 listings by number, 1 by period, 3 status queries,
        // 2 updates, 2 batch conclusions in every 10 calls.
        switch (c % 10) {
        case 0:
        case 5:
            // bounded() excludes its limit, so adding 1 gives 1 to hotInvoices.
            Listing(net, m_reg.Numero(1 + int(random.bounded(m_plan.hotInvoices))), QStringLiteral("GetNotaFiscal/número"));
            break;
        case 7:
            Listing(net, m_reg.Periodo(int(random.bounded(10))), QStringLiteral("GetNotaFiscal/período"));
            break;
        case 1:
        case 4:
        case 8:
            Status(net, 1 + int(random.bounded(m_plan.hotInvoices)));
            break;
        case 2:
        case 6: {
            // The first update races for a contested invoice.
            const bool race = c == 2 && !m_plan.contested.empty();
            // Only call 2 races, not call 12 or 22. With ten contested invoices, clients 0, 10 and
            // 20 all go for the first one.
            const int n = race ? m_plan.contested[size_t(m_index) % m_plan.contested.size()]
                               : m_plan.Own(m_index, own++, perClient);
            Update(net, n, race);
            // Kept even when the update was refused, so the next call may conclude the batch of an
            // invoice another client won.
            m_lastUpdated = n;
            break;
        }
        case 3:
        case 9: {
            // Conclude the batch of the last update, or reject one the
            // authority never received.
            const int n = c % 10 == 3 && m_lastUpdated > 0 ? m_lastUpdated
                                                           : m_plan.Own(m_index, own++, perClient) - 5;
            // Own numbers are multiples of 10, so taking 5 off gives one ending in 5, which Verify
            // expects to find rejected.
            Batch(net, n);
            break;
        }
        }
    }
    net.Close();
}

// Turns a host error into ok = false and a recorded error, so callers must test ok before they
// read the reply.
TReply TClient::Timed(TNetConnection &net, const QString &method, const QJsonArray &args, bool &ok, const QString &label)
{
    QElapsedTimer clock;
    clock.start();
    TCall call{label.isEmpty() ? method : label, 0, false, {}};
    TReply reply;
    TRemoteResult raw;
    try {
        raw = net.Call(method, args);
        reply = CheckResultServ(raw, true, 0);
        ok = true;
    } catch (const EHostError &e) {
        call.error = true;
        call.detail = e.Message();
        ok = false;
    }
    // Read before the lock is taken, so that waiting for other clients does not count as call
    // time.
    call.ns = clock.nsecsElapsed();
    QMutexLocker locker(&m_shared.lock);
    m_shared.calls.push_back(call);
    if (call.error)
        m_shared.errors.push_back(QStringLiteral("%1: %2").arg(method, call.detail));
    else if (!m_shared.samples.count(call.method))
        m_shared.samples[call.method] = QJsonDocument(MakeCallResult(raw.value, raw.out)).toJson(QJsonDocument::Compact);
    return reply;
}

// Takes the lock itself, and QMutex is not recursive: code already holding it must push to errors
// directly, as Update does.
void TClient::Error(const QString &text)
{
    QMutexLocker locker(&m_shared.lock);
    m_shared.errors.push_back(QStringLiteral("cliente %1: %2").arg(m_index + 1).arg(text));
}

void TClient::Listing(TNetConnection &net, const QJsonArray &args, const QString &label)
{
    bool ok = false;
    const TReply reply = Timed(net, QStringLiteral("GetNotaFiscal"), args, ok, label);
    if (!ok)
        return;
    try {
        const TDataPacket packet = reply.AsPacket();
        // Only a listing by number carries "S" in argument 7, and it must find exactly one row.
        // Listings by period are not counted.
        if (m_shared.checking && args.at(7) == QJsonValue("S") && packet.rows.size() != 1)
            Error(QStringLiteral("GetNotaFiscal %1: %2 linhas").arg(args.at(6).toString()).arg(packet.rows.size()));
    } catch (const EHostError &e) {
        Error(e.Message());
    }
}

void TClient::Status(TNetConnection &net, int n)
{
    bool ok = false;
    const TReply reply = Timed(net, QStringLiteral("GetSituacao"), m_reg.Situacao(n), ok);
    if (!ok)
        return;
    try {
        // Invoice 37 should answer "S" and invoice 45 "N".
        const bool held = n % 10 != 5;
        const QString expected = held ? QStringLiteral("S") : QStringLiteral("N");
        if (m_shared.checking && reply.Item(0).AsString() != expected)
            Error(QStringLiteral("GetSituacao %1: %2").arg(n).arg(reply.Item(reply.Count() > 1 ? 1 : 0).AsString()));
    } catch (const EHostError &e) {
        Error(e.Message());
    }
}

void TClient::Update(TNetConnection &net, int n, bool race)
{
    bool ok = false;
    const QString op = OperatorOf(m_options, m_index);
    const TReply reply = Timed(net, QStringLiteral("GetAtual_Situ"), m_reg.Atualiza(op, n), ok);
    if (!ok)
        return;
    try {
        const bool done = reply.Item(0).AsString() == QLatin1String("S");
        QMutexLocker locker(&m_shared.lock);
        // Losing a race is expected, so it adds 0 here and is not reported as an error below.
        if (race)
            m_shared.contested[n] += done ? 1 : 0;
        if (done)
            m_shared.updates.push_back({m_index, n, QStringLiteral("GetAtual_Situ")});
        else if (!race && m_shared.checking)
            m_shared.errors.push_back(QStringLiteral("GetAtual_Situ %1 recusada: %2").arg(n).arg(reply.Item(1).AsString()));
    } catch (const EHostError &e) {
        // The locker belongs to the try block and is released by now, so Error can lock again.
        Error(e.Message());
    }
}

void TClient::Batch(TNetConnection &net, int n)
{
    bool ok = false;
    const QString op = OperatorOf(m_options, m_index);
    const TReply reply = Timed(net, QStringLiteral("AtualizaLoteNFe"), m_reg.Lote(op, n), ok);
    if (!ok)
        return;
    try {
        if (reply.Item(0).AsString() == QLatin1String("S")) {
            QMutexLocker locker(&m_shared.lock);
            m_shared.batches.push_back({m_index, n, QStringLiteral("AtualizaLoteNFe")});
        } else if (m_shared.checking) {
            Error(QStringLiteral("AtualizaLoteNFe %1 recusada: %2").arg(n).arg(reply.Item(1).AsString()));
        }
    } catch (const EHostError &e) {
        Error(e.Message());
    }
}

} // namespace KvLoad

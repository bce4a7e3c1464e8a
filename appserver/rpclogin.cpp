// The login queue: each rpc.bind waits for its peer's delay (and, from a
// peer that has failed, its operator's) and its turn, the peers with fewer
// failures first; then its password is checked off the event loop and the
// answer sent.
#include <QFuture>
#include <QPromise>
#include <QTimer>

#include <algorithm>
#include <memory>

#include "auth.h"
#include "rpcconnection.h"
#include "serverlog.h"

using RpcShell::Echoed;
using RpcShell::InternalErrorText;

namespace {

const QString AuthFailedText = QStringLiteral("Usuário ou senha inválidos.");

// A credential that matches nothing, checked for an unknown operator so
// that the work, and the time, is the same as for a known one.
TCredential Decoy(int iterations)
{
    TCredential decoy;
    decoy.algorithm = QString::fromLatin1(PasswordHash::Algorithm);
    decoy.salt = QByteArray(PasswordHash::SaltBytes, '\x5a');
    decoy.hash = QByteArray(PasswordHash::HashBytes, '\0');
    decoy.iterations = std::max(1, iterations);
    return decoy;
}

} // namespace

// Checks the module at once; the operator and password later, off the
// event loop and after the peer's delay, holding the connection's further
// frames until the answer is out.
std::optional<QJsonObject> TRpcServer::Bind(const std::shared_ptr<Connection> &connection, const QJsonValue &id,
                                            const QJsonValue &params)
{
    const QJsonObject args = params.toObject();
    const QJsonValue name = args.value("module");
    if (!name.isString())
        return MakeError(id, Wire::InvalidParams,
                         QStringLiteral("rpc.bind espera o parâmetro \"module\" com o nome do módulo remoto."));
    if (!m_modules.contains(name.toString()))
        return MakeError(id, Wire::UnknownModule,
                         QStringLiteral("Módulo remoto desconhecido: %1").arg(Echoed(name.toString())));
    const QJsonValue operador = args.value("operator");
    const QJsonValue password = args.value("password");
    if (!operador.isString() || !password.isString())
        return MakeError(id, Wire::InvalidParams,
                         QStringLiteral("rpc.bind espera os parâmetros \"operator\" e \"password\" com o operador "
                                        "e a sua senha."));

    // Whatever the outcome, the connection is no longer bound as before,
    // and has the login's time again to be bound anew.
    const bool wasBound = !connection->operador.isEmpty();
    connection->module.clear();
    connection->operador.clear();
    if (wasBound)
        StartDeadline(*connection);
    connection->decoder.SetMaxFrame(std::min(m_limits.maxLoginFrame, m_limits.maxFrame));
    connection->held = true;
    const QString key = TLoginThrottle::PeerKey(connection->peer);
    m_waiting[key].append(PendingLogin{connection, connection->peer, id, name.toString(),
                                       operador.toString().trimmed(), password.toString()});
    if (!m_turns.contains(key))
        m_turns.append(key);
    m_wakeup->start(0); // Pump, from the event loop
    return std::nullopt;
}

// Starts the checks that may start, each after its peer's (and, from a
// peer that has failed, its operator's) wait, with at most a few checks of
// one peer at a time (one once it has failed lately). Of the peers whose
// next login may start, the one with the fewest failures lately goes
// first, so that a free thread goes to an operator who is not guessing
// before the guessers; among equals the peers take turns. Logins whose
// client left are dropped.
void TRpcServer::Pump()
{
    qint64 soonest = -1;
    while (m_checksRunning < std::max(1, m_hashing.maxThreadCount())) {
        qsizetype chosen = -1;
        int fewest = 0;
        for (qsizetype turn = 0; turn < m_turns.size(); ++turn) {
            const QString &key = m_turns.at(turn);
            QList<PendingLogin> &queue = m_waiting[key];
            queue.removeIf([](const PendingLogin &login) {
                const std::shared_ptr<Connection> c = login.connection.lock();
                return !c || c->closing || !c->socket;
            });
            if (queue.isEmpty()) {
                m_waiting.remove(key);
                m_turns.removeAt(turn--);
                continue;
            }
            const PendingLogin &next = queue.constFirst();
            const int failures = m_throttle.Failures(next.peer);
            if (m_checking.value(key) >= (failures > 0 ? 1 : m_limits.checksPerPeer))
                continue;
            const int wait = m_throttle.DelayMs(next.peer, next.operador);
            if (wait > 0) {
                soonest = soonest < 0 ? wait : std::min<qint64>(soonest, wait);
                continue;
            }
            if (chosen < 0 || failures < fewest) {
                chosen = turn;
                fewest = failures;
            }
        }
        if (chosen < 0)
            break;
        const QString key = m_turns.takeAt(chosen);
        QList<PendingLogin> &queue = m_waiting[key];
        PendingLogin login = queue.takeFirst();
        if (queue.isEmpty())
            m_waiting.remove(key);
        else
            m_turns.append(key); // its next login after the other peers'
        ++m_checksRunning;
        ++m_checking[key];
        CheckLogin(std::move(login));
    }
    if (soonest >= 0 && (!m_wakeup->isActive() || m_wakeup->remainingTime() > soonest))
        m_wakeup->start(int(soonest));
}

void TRpcServer::EndCheck(const QString &peerKey)
{
    --m_checksRunning;
    if (--m_checking[peerKey] <= 0)
        m_checking.remove(peerKey);
    m_wakeup->start(0);
}

// Finds the operator here, checks the password on the pool. Every refusal
// costs the largest accepted count of rounds, whoever the operator.
void TRpcServer::CheckLogin(PendingLogin login)
{
    const QString key = TLoginThrottle::PeerKey(login.peer);
    const std::shared_ptr<Connection> alive = login.connection.lock();
    std::optional<TCredential> credential;
    try {
        if (m_authenticator && !login.operador.isEmpty())
            credential = m_authenticator->Find(login.operador);
    } catch (const std::exception &e) {
        qWarning("kvappserver: falha ao consultar o operador \"%s\": %s", qPrintable(ServerLog::Outside(login.operador)),
                 qPrintable(ServerLog::Outside(QString::fromLocal8Bit(e.what()), 500)));
        EndCheck(key);
        if (alive)
            Finish(alive, MakeError(login.id, Wire::InternalError, InternalErrorText));
        return;
    }
    const TIterationBounds bounds = m_authenticator ? m_authenticator->IterationBounds() : TIterationBounds();
    const bool inBounds = credential && bounds.Contains(credential->iterations);
    if (credential && !inBounds)
        qWarning("kvappserver: a senha do operador \"%s\" está cifrada com %d iterações, fora dos limites aceitos "
                 "(%d a %d): cadastre-a de novo com kvoperator --add",
                 qPrintable(ServerLog::Outside(login.operador)), credential->iterations, bounds.min, bounds.max);
    const bool usable = inBounds && credential->active;
    const TCredential subject = inBounds ? *credential : Decoy(bounds.max);
    const int work = bounds.max;

    auto promise = std::make_shared<QPromise<bool>>();
    QFuture<bool> verdict = promise->future();
    promise->start();
    m_hashing.start([promise, subject, usable, work, password = login.password] {
        const bool accepted = PasswordHash::Matches(subject, password) && usable;
        if (!accepted)
            PasswordHash::Spend(password, work - subject.iterations);
        promise->addResult(accepted);
        promise->finish();
    });
    verdict.then(this, [this, login = std::move(login), key, credential](bool accepted) {
        m_throttle.Record(login.peer, login.operador, accepted);
        EndCheck(key);
        const std::shared_ptr<Connection> connection = login.connection.lock();
        if (!accepted)
            qWarning("kvappserver: login do operador \"%s\" a partir de %s recusado",
                     qPrintable(ServerLog::Outside(login.operador)), qPrintable(login.peer.toString()));
        if (!connection || !connection->socket || connection->closing)
            return;
        if (!accepted) {
            Finish(connection, MakeError(login.id, Wire::AuthenticationFailed, AuthFailedText));
            return;
        }
        connection->module = login.module;
        connection->operador = credential->operador;
        LoggedIn(*connection);
        connection->decoder.SetMaxFrame(m_limits.maxFrame);
        StartDeadline(*connection);
        Finish(connection,
               MakeResult(login.id, QJsonObject{{"module", login.module}, {"operator", credential->operador}}));
    });
}

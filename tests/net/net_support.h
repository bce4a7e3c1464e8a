#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>

#include "qt_print.h"
#include "remotemodule.h"
#include "wireformat.h"

class TRpcServer;

// The operator the network tests log in as, known to TestAuthenticator().
inline const QString TestOperator = QStringLiteral("OPERNET");
inline const QString TestPassword = QStringLiteral("senha-net-7f3a");
// Accepts TestOperator with TestPassword; lives as long as the test program.
void AcceptTestOperator(TRpcServer &server);
// rpc.bind's parameters for `module` as TestOperator.
QJsonObject BindParams(const QString &module);
// Makes TestOperator the working context's operator, whom TNetConnection
// presents by default.
void UseTestOperator();

// Readable failure output for Qt values.
void PrintTo(const QJsonValue &value, std::ostream *os);
void PrintTo(const QJsonArray &value, std::ostream *os);
void PrintTo(const QJsonObject &value, std::ostream *os);

// Runs the event loop until `done` holds or `ms` pass; true if it held.
bool WaitUntil(const std::function<bool()> &done, int ms = 5000);

// A remote module whose methods are lambdas; records every call.
class TTestModule : public IRemoteModule {
public:
    using Method = std::function<TRemoteReturn(const QJsonArray &args)>;
    struct Call {
        QString method;
        QJsonArray args;
    };

    explicit TTestModule(QString name) : m_name(std::move(name)) {}
    // "Echo" returns its arguments; "Fail" refuses with "Falha de teste.";
    // "Crash" throws a std::runtime_error.
    static std::unique_ptr<TTestModule> Standard(const QString &name);

    void Add(const QString &method, Method body) { m_methods.insert(method, std::move(body)); }

    QString Name() const override { return m_name; }
    bool HasMethod(const QString &method) const override { return m_methods.contains(method); }
    TRemoteReturn Invoke(const QString &method, const QJsonArray &args, const TCallContext &context) override;

    QList<Call> calls;
    QList<TCallContext> contexts;

private:
    QString m_name;
    QMap<QString, Method> m_methods;
};

// A server that speaks just enough of the protocol to bind, then misbehaves
// on the first call in the chosen way (Mute: not even the bind is answered).
class TScriptedServer : public QObject {
public:
    enum class Fault { Mute, Drop, Silent, BadJson, Oversized, WrongId, Delay };

    explicit TScriptedServer(Fault fault, int delayMs = 0);
    quint16 Port() const { return m_server.serverPort(); }

private:
    void OnFrame(QTcpSocket *socket, const QByteArray &frame);

    Fault m_fault;
    int m_delayMs;
    QTcpServer m_server;
    std::map<QTcpSocket *, TFrameDecoder> m_decoders;
};

// A raw client on the event loop of the test thread, so an in-process
// TRpcServer keeps running while it waits.
class TRawClient {
public:
    explicit TRawClient(quint16 port);
    void Send(const QByteArray &bytes) { m_socket.write(bytes); }
    void SendJson(const QByteArray &json);
    std::optional<QJsonObject> Next(int ms = 5000);
    // Sends a request and returns its reply (or an empty object).
    QJsonObject Request(qint64 id, const QString &method, const QJsonValue &params);
    bool WaitClosed(int ms = 5000);
    bool Connected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }

private:
    QTcpSocket m_socket;
    TFrameDecoder m_decoder;
};

// A port on 127.0.0.1 with no listener behind it.
quint16 UnusedPort();

// A 4-byte big-endian length then the payload.
QByteArray Frame(const QByteArray &payload);
QByteArray LengthOnly(quint32 length);

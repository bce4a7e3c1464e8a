#pragma once

#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>

#include "remotemodule.h"

class QTcpServer;
class QTcpSocket;

// The application server's network shell: accepts JSON-RPC connections
// (docs/PROTOCOL.md), binds each to a registered module and answers its
// requests in order. Whatever a client sends or a module throws, it
// answers or drops that one connection and goes on serving.
class TRpcServer : public QObject {
    Q_OBJECT
public:
    explicit TRpcServer(QObject *parent = nullptr);
    ~TRpcServer() override;

    // Not owned; must outlive the server. A module of the same name is
    // replaced.
    void RegisterModule(IRemoteModule *module);

    // Port 0 picks a free port, reported by Port(). False with
    // ErrorString() when the address cannot be taken.
    bool Listen(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    void Close(); // stops listening and drops every connection
    bool IsListening() const;
    QHostAddress Address() const;
    quint16 Port() const;
    QString ErrorString() const { return m_error; }

    int ConnectionCount() const;
    // Largest request frame accepted; a longer one loses the connection.
    void SetMaxFrame(quint32 bytes) { m_maxFrame = bytes; }

private:
    struct Connection;

    void Accept();
    void Read(QTcpSocket *socket);
    void Serve(const std::shared_ptr<Connection> &connection);
    QJsonObject Answer(Connection &connection, const QByteArray &frame);
    QJsonObject Bind(Connection &connection, const QJsonValue &id, const QJsonValue &params);
    void Forget(QTcpSocket *socket);

    QTcpServer *m_server;
    QHash<QString, IRemoteModule *> m_modules;
    QHash<QTcpSocket *, std::shared_ptr<Connection>> m_connections;
    quint32 m_maxFrame;
    QString m_error;
};

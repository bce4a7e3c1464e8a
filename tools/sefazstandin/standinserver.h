#pragma once

#include <QSslConfiguration>
#include <QString>
#include <QTcpServer>

#include "replytable.h"

class QSslSocket;

// HTTPS on loopback that demands a client certificate from one CA and
// answers POSTs of consSitNFe from the reply table. One request a
// connection (Connection: close). Every accepted connection and every
// request is recorded in the record folder: conexoes.log gets a line a
// connection, pedido-<n>.txt the request's head and body.
class TStandInServer : public QTcpServer {
public:
    TStandInServer(QSslConfiguration tls, TReplyTable replies, QString recordDir);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void Serve(QSslSocket *socket);
    void Answer(QSslSocket *socket, const QByteArray &head, const QByteArray &body);
    void Send(QSslSocket *socket, const TBehaviour &behaviour);
    void Record(const QString &name, const QByteArray &data, bool append) const;

    QSslConfiguration m_tls;
    TReplyTable m_replies;
    QString m_recordDir;
    int m_requests = 0;
};

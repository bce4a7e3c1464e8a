#pragma once

#include <QJsonValue>
#include <QString>

#include <memory>

#include "datapacket.h"
#include "host_global.h"
#include "netconnection.h"

// A reply payload as the screen reads it: an array indexed from 0, whose
// elements are texts or data packets. Reading past its end or reading the
// wrong kind throws EHostError naming the method and the element.
class HOST_EXPORT TReply {
public:
    TReply() = default;
    // `packets`: those read apart from the value (TRemoteResult::packets).
    TReply(QString method, QJsonValue value, QString path = {},
           std::shared_ptr<const QList<TDataPacket>> packets = {});

    int Count() const;           // 0 when the payload is no array
    TReply Item(int index) const;
    QString AsString() const;    // text, or a number written as text
    TDataPacket AsPacket() const;

private:
    QString m_method;
    QJsonValue m_value;
    QString m_path;
    std::shared_ptr<const QList<TDataPacket>> m_packets;
};

// Passes a remote call's reply on: with `raise` an error reply throws
// EHostError with the server's text. `helpContext` is not used: help is
// offered by whoever shows the failure.
HOST_EXPORT TReply CheckResultServ(const TRemoteResult &reply, bool raise, int helpContext);

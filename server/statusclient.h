#pragma once

#include "netconnection.h"
#include "statusmodulename.h"

#include <QDate>
#include <QJsonArray>
#include <QString>

// What the status module's typed clients share: the module they call, the
// connection their calls go over, and a date as the module reads it.
// Reads go once (Call); writes go with an identity of their own and are
// asked once more when their reply is lost (CallWrite).
class TStatusModuleClient {
public:
    static constexpr const char *ModuleName = StatusModule::Name;

    explicit TStatusModuleClient(TNetConnection &connection) : m_connection(connection) {}

protected:
    TRemoteResult Read(const char *method, const QJsonArray &args)
    {
        return m_connection.Call(QString::fromLatin1(method), args);
    }
    TRemoteResult Write(const char *method, const QJsonArray &args)
    {
        return m_connection.CallWrite(QString::fromLatin1(method), args);
    }

    // ISO text; empty for an unfilled date.
    static QString IsoDate(const QDate &date)
    {
        return date.isValid() ? date.toString(QStringLiteral("yyyy-MM-dd")) : QString();
    }

private:
    TNetConnection &m_connection;
};

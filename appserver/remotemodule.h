#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonValue>
#include <QString>

#include <stdexcept>

// What a method hands back: its return value and the by-reference
// arguments it wrote, by 0-based index.
struct TRemoteReturn {
    QJsonValue value;
    QHash<int, QJsonValue> out;
    // When not empty, the return value as compact JSON text, byte for byte
    // what QJsonDocument would write for it, in place of `value`: the server
    // copies it into the reply as it is. Given only to a caller that takes
    // it (TCallContext::jsonText).
    QByteArray json{};
};

// Who is calling, as the server knows it.
struct TCallContext {
    QHostAddress peer;
    QString module;
    QString operador;       // authenticated at rpc.bind, as registered
    bool encrypted = false; // the connection runs over TLS
    bool jsonText = false;  // the caller takes a return value as TRemoteReturn::json
    QString writeId;        // a write's identity from the request (kvWriteId); may be empty
};

// A method's refusal with a message for the operator; travels as a JSON-RPC
// error reply, and the server goes on serving.
class TRemoteError : public std::runtime_error {
public:
    TRemoteError(int code, const QString &message)
        : std::runtime_error(message.toStdString()), m_code(code), m_message(message) {}
    int Code() const { return m_code; }
    QString Message() const { return m_message; }

private:
    int m_code;
    QString m_message;
};

// A remote module of the application server, reached by name.
class IRemoteModule {
public:
    virtual ~IRemoteModule() = default;
    virtual QString Name() const = 0;
    virtual bool HasMethod(const QString &method) const = 0;
    // Throws TRemoteError for a refused call (wrong arguments, database
    // failure); anything else thrown is reported as an internal error.
    virtual TRemoteReturn Invoke(const QString &method, const QJsonArray &args,
                                 const TCallContext &context) = 0;
};

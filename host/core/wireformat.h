#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

#include "datapacket.h"
#include "host_global.h"

// The application server's wire format: JSON-RPC 2.0 messages, each in a
// frame of a 4-byte big-endian length and that many bytes of UTF-8 JSON
// (docs/PROTOCOL.md). Everything here is pure and copes with any input.
namespace Wire {

inline constexpr quint32 DefaultMaxFrame = 64u * 1024u * 1024u;
inline constexpr int HeaderSize = 4;
// Replies of at least this many bytes have their data packets read
// straight into rows (TakePackets): a period's listing would cost several
// times its bytes as a tree. Smaller ones are read whole as JSON values.
inline constexpr qsizetype PacketsApartBytes = 1024 * 1024;
inline constexpr const char *BindMethod = "rpc.bind";
// A write call's identity: a member of the request object beside "method"
// that a server without it ignores. Printable ASCII, at most
// MaxWriteIdLength characters (the client sends a UUID).
inline constexpr const char *WriteIdMember = "kvWriteId";
inline constexpr int MaxWriteIdLength = 64;

// JSON-RPC error codes: the standard ones and this server's own.
enum ErrorCode : int {
    ParseError = -32700,
    InvalidRequest = -32600,
    MethodNotFound = -32601,
    InvalidParams = -32602,
    InternalError = -32603,
    ApplicationError = -32000,
    UnknownModule = -32001,
    AuthenticationFailed = -32002, // rpc.bind: unknown operator or wrong password
    NotAllowed = -32003,           // the authenticated operator may not do this
    TlsRequired = -32004,          // a plain connection where only TLS is accepted
    WriteIdReused = -32005,        // a write identity already used for another call
    ConnectionLimit = -32010,      // a new connection past the server's caps on connections
};

} // namespace Wire

// Cuts a byte stream into frames. A length above MaxFrame() loses the
// framing for good: Failed() turns true and nothing more comes out.
class HOST_EXPORT TFrameDecoder {
public:
    explicit TFrameDecoder(quint32 maxFrame = Wire::DefaultMaxFrame);

    void Feed(const QByteArray &bytes);
    // The next whole frame's payload (possibly empty), or nothing yet.
    std::optional<QByteArray> Next();

    bool Failed() const { return !m_error.isEmpty(); }
    QString Error() const { return m_error; } // Portuguese, e.g. for a reply
    quint32 FailedLength() const { return m_failedLength; }

    quint32 MaxFrame() const { return m_maxFrame; }
    void SetMaxFrame(quint32 maxFrame) { m_maxFrame = maxFrame; }
    qsizetype Buffered() const { return m_buffer.size() - m_offset; }
    void Reset(); // drops buffered bytes and any failure

private:
    QByteArray m_buffer;
    qsizetype m_offset = 0;
    quint32 m_maxFrame;
    quint32 m_failedLength = 0;
    QString m_error;
};

// Length prefix plus compact JSON of `message`.
HOST_EXPORT QByteArray EncodeFrame(const QJsonObject &message);

// Message builders.
// A non-empty `writeId` travels as the request's WriteIdMember.
HOST_EXPORT QJsonObject MakeRequest(qint64 id, const QString &method, const QJsonValue &params,
                                    const QString &writeId = {});
HOST_EXPORT QJsonObject MakeResult(const QJsonValue &id, const QJsonValue &result);
HOST_EXPORT QJsonObject MakeError(const QJsonValue &id, int code, const QString &message);
// A call's result object: {"return": value, "out": {"<index>": value}};
// "out" is left out when empty, an undefined value travels as null.
HOST_EXPORT QJsonObject MakeCallResult(const QJsonValue &value, const QHash<int, QJsonValue> &out = {});

// A request as the server reads it. When errorCode is not 0 the frame is
// no acceptable request; `id` then holds the request's id if it could be
// read (null otherwise) for the error reply.
struct HOST_EXPORT TWireRequest {
    QJsonValue id;
    QString method;
    QJsonValue params; // array, object, or undefined when absent
    QString writeId;   // a write's identity; empty when the request has none
    int errorCode = 0;
    QString errorMessage;
    bool Ok() const { return errorCode == 0; }
};
HOST_EXPORT TWireRequest ParseRequest(const QByteArray &frame);

// A reply as the client reads it. `fault` non-empty: no valid reply, it
// says why (Portuguese).
struct HOST_EXPORT TWireReply {
    qint64 id = -1;
    bool isError = false;
    int errorCode = 0;
    QString errorMessage;
    QJsonValue result;
    QString fault;
    QList<TDataPacket> packets; // read apart (TakePackets); stand-ins in `result`
};
HOST_EXPORT TWireReply ParseReply(const QByteArray &frame);

// The reply's text with every valid data packet in it read into `packets`
// and replaced by its stand-in (TDataPacket::StandInJson), so that the tree
// ParseReply builds holds no rows. A packet that is not valid stays as it
// is, for the tree's reading to name what is wrong.
HOST_EXPORT QByteArray TakePackets(QByteArray frame, QList<TDataPacket> &packets);
// ParseReply of a reply's text read with TakePackets, its packets in
// `packets`; a fault is named as ParseReply of the whole text names it.
HOST_EXPORT TWireReply ParseReplyApart(const QByteArray &frame);

// Reads a call's result object; false with `fault` set when it has not the
// shape MakeCallResult gives.
HOST_EXPORT bool ParseCallResult(const QJsonValue &result, QJsonValue &value,
                                 QHash<int, QJsonValue> &out, QString &fault);

// The id as a JSON-RPC integer id, if it is one.
HOST_EXPORT std::optional<qint64> WireId(const QJsonValue &id);

// JSON text written straight, byte for byte as QJsonDocument::Compact writes
// the same values, for replies too large to build as a tree first.
//
// Appends `text` as a JSON string, quotes included.
HOST_EXPORT void AppendJsonString(QByteArray &json, QStringView text);
// EncodeFrame(MakeResult(id, MakeCallResult(value, out))) for the value
// whose compact JSON text is `valueJson`.
HOST_EXPORT QByteArray EncodeCallResultFrame(const QJsonValue &id, const QByteArray &valueJson,
                                             const QHash<int, QJsonValue> &out = {});

#include "wireformat.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QtEndian>

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

namespace {

// Past this many consumed bytes the buffer is compacted, so a long-lived
// connection does not keep every frame it ever read.
constexpr qsizetype CompactThreshold = 64 * 1024;

// Largest integer a double carries exactly; ids beyond it are refused.
constexpr double MaxExactInteger = 9007199254740992.0;

// Parses one JSON text; empty optional with `fault` set on failure.
std::optional<QJsonDocument> ParseJson(const QByteArray &frame, QString &fault)
{
    if (frame.isEmpty()) {
        fault = QStringLiteral("mensagem vazia");
        return std::nullopt;
    }
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(frame, &error);
    if (error.error != QJsonParseError::NoError) {
        fault = QStringLiteral("JSON inválido na posição %1").arg(error.offset);
        return std::nullopt;
    }
    return doc;
}

QString Sentence(const QString &fragment)
{
    if (fragment.isEmpty())
        return fragment;
    return fragment.at(0).toUpper() + fragment.mid(1) + QLatin1Char('.');
}

} // namespace

TFrameDecoder::TFrameDecoder(quint32 maxFrame)
    : m_maxFrame(maxFrame)
{
}

void TFrameDecoder::Feed(const QByteArray &bytes)
{
    if (Failed() || bytes.isEmpty())
        return;
    if (m_offset > 0 && (m_offset == m_buffer.size() || m_offset >= CompactThreshold)) {
        m_buffer.remove(0, m_offset);
        m_offset = 0;
    }
    m_buffer.append(bytes);
}

std::optional<QByteArray> TFrameDecoder::Next()
{
    if (Failed() || Buffered() < Wire::HeaderSize)
        return std::nullopt;
    const quint32 length = qFromBigEndian<quint32>(m_buffer.constData() + m_offset);
    if (length > m_maxFrame) {
        m_failedLength = length;
        m_error = QStringLiteral("quadro de %1 bytes excede o limite de %2 bytes")
                      .arg(length)
                      .arg(m_maxFrame);
        m_buffer.clear();
        m_offset = 0;
        return std::nullopt;
    }
    if (quint64(Buffered() - Wire::HeaderSize) < length)
        return std::nullopt;
    const qsizetype start = m_offset + Wire::HeaderSize;
    const qsizetype end = start + qsizetype(length);
    if (end == m_buffer.size()) {
        // The frame ends what is buffered, as a large reply does: it takes
        // the buffer itself, cut in front without moving a byte, instead of
        // being copied out of it.
        QByteArray payload = std::move(m_buffer);
        m_buffer = QByteArray();
        m_offset = 0;
        payload.remove(0, start);
        return payload;
    }
    QByteArray payload = m_buffer.mid(start, qsizetype(length));
    m_offset = end;
    return payload;
}

void TFrameDecoder::Reset()
{
    m_buffer.clear();
    m_offset = 0;
    m_failedLength = 0;
    m_error.clear();
}

QByteArray EncodeFrame(const QJsonObject &message)
{
    const QByteArray json = QJsonDocument(message).toJson(QJsonDocument::Compact);
    QByteArray frame(Wire::HeaderSize, Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(json.size()), frame.data());
    frame.append(json);
    return frame;
}

QJsonObject MakeRequest(qint64 id, const QString &method, const QJsonValue &params, const QString &writeId)
{
    QJsonObject request{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.isUndefined())
        request.insert("params", params);
    if (!writeId.isEmpty())
        request.insert(QLatin1String(Wire::WriteIdMember), writeId);
    return request;
}

QJsonObject MakeResult(const QJsonValue &id, const QJsonValue &result)
{
    return {{"jsonrpc", "2.0"},
            {"id", id.isUndefined() ? QJsonValue() : id},
            {"result", result.isUndefined() ? QJsonValue() : result}};
}

QJsonObject MakeError(const QJsonValue &id, int code, const QString &message)
{
    return {{"jsonrpc", "2.0"},
            {"id", id.isUndefined() ? QJsonValue() : id},
            {"error", QJsonObject{{"code", code}, {"message", message}}}};
}

namespace {

QJsonObject OutObject(const QHash<int, QJsonValue> &out)
{
    QJsonObject written;
    for (auto it = out.cbegin(); it != out.cend(); ++it)
        written.insert(QString::number(it.key()), it.value().isUndefined() ? QJsonValue() : it.value());
    return written;
}

} // namespace

QJsonObject MakeCallResult(const QJsonValue &value, const QHash<int, QJsonValue> &out)
{
    QJsonObject result{{"return", value.isUndefined() ? QJsonValue() : value}};
    if (!out.isEmpty())
        result.insert("out", OutObject(out));
    return result;
}

std::optional<qint64> WireId(const QJsonValue &id)
{
    if (!id.isDouble())
        return std::nullopt;
    const double d = id.toDouble();
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > MaxExactInteger)
        return std::nullopt;
    return qint64(d);
}

TWireRequest ParseRequest(const QByteArray &frame)
{
    TWireRequest request;
    request.id = QJsonValue(QJsonValue::Null);
    auto refuse = [&request](int code, const QString &message) {
        request.errorCode = code;
        request.errorMessage = message;
        return request;
    };

    QString fault;
    const std::optional<QJsonDocument> doc = ParseJson(frame, fault);
    if (!doc)
        return refuse(Wire::ParseError, Sentence(fault));
    if (doc->isArray())
        return refuse(Wire::InvalidRequest, QStringLiteral("Lotes de requisições não são aceitos."));
    if (!doc->isObject())
        return refuse(Wire::InvalidRequest, QStringLiteral("A requisição deve ser um objeto JSON."));

    const QJsonObject object = doc->object();
    const std::optional<qint64> id = WireId(object.value("id"));
    if (!id)
        return refuse(Wire::InvalidRequest,
                      QStringLiteral("Identificador da requisição ausente ou não inteiro."));
    request.id = QJsonValue(*id);
    if (object.value("jsonrpc") != QJsonValue("2.0"))
        return refuse(Wire::InvalidRequest, QStringLiteral("A requisição deve ter \"jsonrpc\": \"2.0\"."));
    const QJsonValue method = object.value("method");
    if (!method.isString() || method.toString().isEmpty())
        return refuse(Wire::InvalidRequest, QStringLiteral("Método da requisição ausente."));
    request.method = method.toString();
    request.params = object.value("params");
    if (!request.params.isUndefined() && !request.params.isArray() && !request.params.isObject())
        return refuse(Wire::InvalidRequest,
                      QStringLiteral("Os parâmetros devem ser uma lista ou um objeto."));
    // A write identity the server could not keep as sent would let a
    // repeated write run twice: refused rather than mended.
    const QJsonValue writeId = object.value(QLatin1String(Wire::WriteIdMember));
    if (!writeId.isUndefined()) {
        const QString text = writeId.toString();
        const bool printable = std::all_of(text.cbegin(), text.cend(), [](QChar c) {
            return c.unicode() > 0x20 && c.unicode() < 0x7F;
        });
        if (!writeId.isString() || text.isEmpty() || text.size() > Wire::MaxWriteIdLength || !printable)
            return refuse(Wire::InvalidRequest,
                          QStringLiteral("A identificação da escrita (\"%1\") deve ser um texto de 1 a %2 "
                                         "caracteres ASCII visíveis.")
                              .arg(QLatin1String(Wire::WriteIdMember))
                              .arg(Wire::MaxWriteIdLength));
        request.writeId = text;
    }
    return request;
}

TWireReply ParseReply(const QByteArray &frame)
{
    TWireReply reply;
    auto fail = [&reply](const QString &fault) {
        reply.fault = fault;
        return reply;
    };

    QString fault;
    const std::optional<QJsonDocument> doc = ParseJson(frame, fault);
    if (!doc)
        return fail(fault);
    if (!doc->isObject())
        return fail(QStringLiteral("a mensagem não é um objeto JSON"));
    const QJsonObject object = doc->object();
    if (object.value("jsonrpc") != QJsonValue("2.0"))
        return fail(QStringLiteral("\"jsonrpc\" ausente ou diferente de \"2.0\""));

    const bool hasResult = object.contains("result");
    const bool hasError = object.contains("error");
    if (hasResult == hasError)
        return fail(QStringLiteral("a resposta deve ter \"result\" ou \"error\", um só"));

    const QJsonValue id = object.value("id");
    if (const std::optional<qint64> n = WireId(id))
        reply.id = *n;
    else if (!(hasError && id.isNull())) // a request the server could not read
        return fail(QStringLiteral("identificador ausente ou não inteiro"));

    if (hasResult) {
        reply.result = object.value("result");
        return reply;
    }
    const QJsonObject error = object.value("error").toObject();
    const std::optional<qint64> code = WireId(error.value("code"));
    if (!code || *code < INT_MIN || *code > INT_MAX || !error.value("message").isString())
        return fail(QStringLiteral("erro sem \"code\" inteiro e \"message\" de texto"));
    reply.isError = true;
    reply.errorCode = int(*code);
    reply.errorMessage = error.value("message").toString();
    return reply;
}

QByteArray TakePackets(QByteArray frame, QList<TDataPacket> &packets)
{
    static constexpr QByteArrayView Key = "\"$packet\"";
    const char *const data = frame.constData();
    const qsizetype size = frame.size();
    QByteArray kept; // the frame without its packets, once one is read
    qsizetype copied = 0;
    bool inString = false;
    for (qsizetype i = 0; i < size; ++i) {
        const char c = data[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
            continue;
        }
        if (c != '{')
            continue;
        qsizetype key = i + 1;
        while (key < size && (data[key] == ' ' || data[key] == '\t' || data[key] == '\n' || data[key] == '\r'))
            ++key;
        if (!QByteArrayView(data + key, size - key).startsWith(Key))
            continue;
        TDataPacket packet;
        const qsizetype end = TDataPacket::ReadJsonText(frame, i, packet);
        if (end < 0)
            continue;
        kept += QByteArrayView(data + copied, i - copied);
        kept += TDataPacket::StandInJson(int(packets.size()));
        packets.append(std::move(packet));
        copied = end;
        i = end - 1;
    }
    if (packets.isEmpty())
        return frame;
    kept += QByteArrayView(data + copied, size - copied);
    return kept;
}

TWireReply ParseReplyApart(const QByteArray &frame)
{
    QList<TDataPacket> packets;
    TWireReply reply = ParseReply(TakePackets(frame, packets));
    if (!reply.fault.isEmpty() && !packets.isEmpty())
        return ParseReply(frame); // the fault's position in the text as it came
    reply.packets = std::move(packets);
    return reply;
}

bool ParseCallResult(const QJsonValue &result, QJsonValue &value, QHash<int, QJsonValue> &out,
                     QString &fault)
{
    out.clear();
    const QJsonObject object = result.toObject();
    if (!result.isObject() || !object.contains("return")) {
        fault = QStringLiteral("resultado sem \"return\"");
        return false;
    }
    value = object.value("return");
    const QJsonValue written = object.value("out");
    if (written.isUndefined())
        return true;
    if (!written.isObject()) {
        fault = QStringLiteral("\"out\" não é um objeto");
        return false;
    }
    const QJsonObject writtenObject = written.toObject();
    for (auto it = writtenObject.constBegin(); it != writtenObject.constEnd(); ++it) {
        bool ok = false;
        const int index = it.key().toInt(&ok);
        if (!ok || index < 0 || QString::number(index) != it.key()) {
            fault = QStringLiteral("índice de argumento inválido em \"out\": \"%1\"").arg(it.key());
            return false;
        }
        out.insert(index, it.value());
    }
    return true;
}

void AppendJsonString(QByteArray &json, QStringView text)
{
    static const char Hex[] = "0123456789abcdef";
    const qsizetype start = json.size();
    // At most six bytes for each UTF-16 unit ("\u001f"), plus the quotes.
    json.resize(start + 6 * text.size() + 2);
    char *out = json.data() + start;
    *out++ = '"';
    const char16_t *src = text.utf16();
    const char16_t *const end = src + text.size();
    const auto escape = [&out](char16_t u) {
        *out++ = '\\';
        *out++ = 'u';
        *out++ = Hex[(u >> 12) & 0xf];
        *out++ = Hex[(u >> 8) & 0xf];
        *out++ = Hex[(u >> 4) & 0xf];
        *out++ = Hex[u & 0xf];
    };
    while (src != end) {
        const char16_t u = *src++;
        if (u < 0x80) {
            if (u >= 0x20 && u != '"' && u != '\\') {
                *out++ = char(u);
                continue;
            }
            switch (u) {
            case '"': *out++ = '\\'; *out++ = '"'; break;
            case '\\': *out++ = '\\'; *out++ = '\\'; break;
            case '\b': *out++ = '\\'; *out++ = 'b'; break;
            case '\f': *out++ = '\\'; *out++ = 'f'; break;
            case '\n': *out++ = '\\'; *out++ = 'n'; break;
            case '\r': *out++ = '\\'; *out++ = 'r'; break;
            case '\t': *out++ = '\\'; *out++ = 't'; break;
            default: escape(u); break;
            }
        } else if (u < 0x800) {
            *out++ = char(0xc0 | (u >> 6));
            *out++ = char(0x80 | (u & 0x3f));
        } else if (!QChar::isSurrogate(u)) {
            *out++ = char(0xe0 | (u >> 12));
            *out++ = char(0x80 | ((u >> 6) & 0x3f));
            *out++ = char(0x80 | (u & 0x3f));
        } else if (QChar::isHighSurrogate(u) && src != end && QChar::isLowSurrogate(*src)) {
            const char32_t code = QChar::surrogateToUcs4(u, *src++);
            *out++ = char(0xf0 | (code >> 18));
            *out++ = char(0x80 | ((code >> 12) & 0x3f));
            *out++ = char(0x80 | ((code >> 6) & 0x3f));
            *out++ = char(0x80 | (code & 0x3f));
        } else {
            // A lone surrogate has no UTF-8 form: Qt writes it escaped.
            escape(u);
        }
    }
    *out++ = '"';
    json.resize(out - json.constData());
}

QByteArray EncodeCallResultFrame(const QJsonValue &id, const QByteArray &valueJson, const QHash<int, QJsonValue> &out)
{
    // MakeResult's and MakeCallResult's members in QJsonObject's order (by
    // name), each small value written by Qt itself.
    const QByteArray idJson = QJsonDocument(QJsonArray{id.isUndefined() ? QJsonValue() : id}).toJson(QJsonDocument::Compact);
    const QByteArray outJson =
        out.isEmpty() ? QByteArray() : QJsonDocument(OutObject(out)).toJson(QJsonDocument::Compact);
    QByteArray frame;
    frame.reserve(Wire::HeaderSize + 64 + idJson.size() + outJson.size() + valueJson.size());
    frame.resize(Wire::HeaderSize);
    frame += "{\"id\":";
    frame += QByteArrayView(idJson).sliced(1, idJson.size() - 2);
    frame += ",\"jsonrpc\":\"2.0\",\"result\":{";
    if (!outJson.isEmpty()) {
        frame += "\"out\":";
        frame += outJson;
        frame += ',';
    }
    frame += "\"return\":";
    frame += valueJson;
    frame += "}}";
    qToBigEndian<quint32>(quint32(frame.size() - Wire::HeaderSize), frame.data());
    return frame;
}

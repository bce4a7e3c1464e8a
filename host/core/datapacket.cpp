#include "datapacket.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QVarLengthArray>

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstring>
#include <limits>

#include "hostexceptions.h"
#include "wireformat.h"

namespace {

const QString PacketKey = QStringLiteral("$packet");

[[noreturn]] void Invalid(const QString &what)
{
    throw EPacketError(QStringLiteral("Pacote de dados inválido: %1").arg(what));
}

TFieldKind KindFromName(const QString &type, const QString &fieldName)
{
    if (type == QLatin1String("string"))
        return TFieldKind::String;
    if (type == QLatin1String("memo"))
        return TFieldKind::Memo;
    Invalid(QStringLiteral("o campo %1 tem o tipo desconhecido \"%2\".").arg(fieldName, type));
}

TPacketField FieldFromJson(const QJsonValue &value, int position)
{
    if (!value.isObject())
        Invalid(QStringLiteral("a descrição do campo %1 não é um objeto.").arg(position + 1));
    const QJsonObject object = value.toObject();
    const QJsonValue name = object.value(QLatin1String("name"));
    if (!name.isString() || name.toString().isEmpty())
        Invalid(QStringLiteral("o campo %1 não tem nome.").arg(position + 1));
    TPacketField field;
    field.name = name.toString();
    const QJsonValue type = object.value(QLatin1String("type"));
    if (!type.isString())
        Invalid(QStringLiteral("o campo %1 não tem tipo.").arg(field.name));
    field.kind = KindFromName(type.toString(), field.name);
    const QJsonValue size = object.value(QLatin1String("size"));
    if (!size.isUndefined()) {
        const double number = size.toDouble(-1);
        // Range first: converting a double beyond int's range is undefined.
        if (!size.isDouble() || !(number >= 0 && number <= double(std::numeric_limits<int>::max())) ||
            number != std::trunc(number))
            Invalid(QStringLiteral("o campo %1 tem um tamanho inválido.").arg(field.name));
        field.size = int(number);
    }
    return field;
}

// A listing holds thousands of rows of short texts, and a text of its own
// costs an allocation and its header for a few characters: the texts of a
// row are put in one block instead, each a slice of it followed by its own
// terminator, and the block lives as long as any of them. A slice behaves
// as any QString: changing one copies it out first.
void ShareOneBlock(QStringList &row, qsizetype units)
{
    if (units == 0)
        return;
    QString block(units, Qt::Uninitialized);
    char16_t *out = block.data_ptr().data();
    for (QString &value : row) {
        if (value.isNull())
            continue;
        const qsizetype size = value.size();
        std::copy_n(value.utf16(), size, out);
        out[size] = u'\0';
        QString::DataPointer slice = block.data_ptr();
        slice.ptr = out;
        slice.size = size;
        value = QString(std::move(slice));
        out += size + 1;
    }
}

QStringList RowFromJson(const QJsonValue &value, const QList<TPacketField> &fields, int rowIndex)
{
    if (!value.isArray())
        Invalid(QStringLiteral("a linha %1 não é uma lista.").arg(rowIndex + 1));
    const QJsonArray values = value.toArray();
    if (values.size() != fields.size())
        Invalid(QStringLiteral("a linha %1 tem %2 valores, mas o pacote declara %3 campos.")
                    .arg(rowIndex + 1).arg(values.size()).arg(fields.size()));
    QStringList row;
    row.reserve(values.size());
    qsizetype units = 0;
    for (qsizetype i = 0; i < values.size(); ++i) {
        const QJsonValue cell = values.at(i);
        // Keys and codes travel as text: a number would lose leading zeros.
        if (cell.isNull()) {
            row.append(QString());
        } else if (cell.isString()) {
            row.append(cell.toString());
            units += row.constLast().size() + 1;
        } else {
            Invalid(QStringLiteral("o valor do campo %1 na linha %2 não é texto nem nulo.")
                        .arg(fields.at(i).name).arg(rowIndex + 1));
        }
    }
    ShareOneBlock(row, units);
    return row;
}

// Reads the JSON text of a packet straight into rows, without a tree of
// JSON values: a listing's tree costs several times its text.
class TPacketText {
public:
    TPacketText(QByteArrayView text, qsizetype at) : m_p(text.data() + at), m_end(text.data() + text.size()) {}

    // The packet object starting here ('{' of {"$packet": ...}); false
    // when the text is no JSON or no valid packet, the packet then left
    // to the tree, which says what is wrong.
    bool Read(TDataPacket &packet)
    {
        bool found = false;
        if (!Object([&](QByteArrayView key) {
                if (key != "\"$packet\"")
                    return Skip();
                found = true;
                return Body(packet);
            }))
            return false;
        return found;
    }
    const char *Stop() const { return m_p; }

private:
    void Ws()
    {
        while (m_p != m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r'))
            ++m_p;
    }
    bool Take(char c)
    {
        Ws();
        if (m_p == m_end || *m_p != c)
            return false;
        ++m_p;
        return true;
    }
    // A string token, quotes included, without decoding it.
    bool StringToken(QByteArrayView &token)
    {
        Ws();
        if (m_p == m_end || *m_p != '"')
            return false;
        const char *start = m_p++;
        while (m_p != m_end && *m_p != '"') {
            if (static_cast<unsigned char>(*m_p) < 0x20)
                return false;
            if (*m_p == '\\') {
                if (++m_p == m_end || !std::strchr("\"\\/bfnrtu", *m_p))
                    return false;
                if (*m_p == 'u') {
                    for (int i = 0; i < 4; ++i) {
                        if (++m_p == m_end || !std::isxdigit(static_cast<unsigned char>(*m_p)))
                            return false;
                    }
                }
            }
            ++m_p;
        }
        if (m_p == m_end)
            return false;
        ++m_p;
        token = QByteArrayView(start, m_p - start);
        return true;
    }
    template <typename Member>
    bool Object(Member member)
    {
        if (!Take('{'))
            return false;
        if (Take('}'))
            return true;
        do {
            QByteArrayView key;
            if (!StringToken(key) || !Take(':') || !member(key))
                return false;
        } while (Take(','));
        return Take('}');
    }
    template <typename Element>
    bool Array(Element element)
    {
        if (!Take('['))
            return false;
        if (Take(']'))
            return true;
        do {
            if (!element())
                return false;
        } while (Take(','));
        return Take(']');
    }
    bool Literal(const char *word)
    {
        const qsizetype n = qsizetype(std::strlen(word));
        if (m_end - m_p < n || std::memcmp(m_p, word, size_t(n)) != 0)
            return false;
        m_p += n;
        return true;
    }
    // Any value, only checked for its form.
    bool Skip(int depth = 0)
    {
        if (depth > 64)
            return false;
        Ws();
        if (m_p == m_end)
            return false;
        QByteArrayView token;
        switch (*m_p) {
        case '"': return StringToken(token);
        case '{': return Object([&](QByteArrayView) { return Skip(depth + 1); });
        case '[': return Array([&] { return Skip(depth + 1); });
        case 't': return Literal("true");
        case 'f': return Literal("false");
        case 'n': return Literal("null");
        default: break;
        }
        return Number();
    }
    bool Digits()
    {
        const char *start = m_p;
        while (m_p != m_end && *m_p >= '0' && *m_p <= '9')
            ++m_p;
        return m_p != start;
    }
    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    bool Number()
    {
        if (m_p != m_end && *m_p == '-')
            ++m_p;
        if (m_p != m_end && *m_p == '0')
            ++m_p;
        else if (!Digits())
            return false;
        if (m_p != m_end && *m_p == '.' && (++m_p, !Digits()))
            return false;
        if (m_p != m_end && (*m_p == 'e' || *m_p == 'E')) {
            ++m_p;
            if (m_p != m_end && (*m_p == '+' || *m_p == '-'))
                ++m_p;
            if (!Digits())
                return false;
        }
        return true;
    }
    // The text of a string token, escapes undone; false when one is invalid.
    static bool Decode(QByteArrayView token, QString &text)
    {
        const QByteArrayView inner = token.sliced(1, token.size() - 2);
        if (!inner.contains('\\')) {
            text = QString::fromUtf8(inner);
            return true;
        }
        // Rare in a listing: left to Qt's own reader.
        QByteArray wrapped;
        wrapped.reserve(token.size() + 2);
        wrapped += '[';
        wrapped += token;
        wrapped += ']';
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(wrapped, &error);
        if (error.error != QJsonParseError::NoError || !doc.isArray())
            return false;
        text = doc.array().at(0).toString();
        return true;
    }
    bool Body(TDataPacket &packet)
    {
        bool fieldsSeen = false;
        QList<QStringList> rows;
        if (!Object([&](QByteArrayView key) {
                if (key == "\"fields\"") {
                    Ws();
                    const char *start = m_p;
                    if (!Skip())
                        return false;
                    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(start, m_p - start));
                    if (!doc.isArray())
                        return false;
                    packet.fields.clear();
                    const QJsonArray fields = doc.array();
                    for (qsizetype i = 0; i < fields.size(); ++i)
                        packet.fields.append(FieldFromJson(fields.at(i), int(i)));
                    fieldsSeen = true;
                    return true;
                }
                if (key == "\"rows\"") {
                    rows.clear();
                    return Array([&] { return Row(rows, packet.fields.size()); });
                }
                return Skip();
            }))
            return false;
        if (!fieldsSeen)
            return false;
        for (const QStringList &row : std::as_const(rows)) {
            if (row.size() != packet.fields.size())
                return false;
        }
        packet.rows = std::move(rows);
        return true;
    }
    // A row's texts go straight into one block, each a slice of it (as
    // ShareOneBlock leaves them), with no text of their own in between.
    bool Row(QList<QStringList> &rows, qsizetype width)
    {
        QVarLengthArray<QByteArrayView, 16> tokens; // a null value: a view without data
        qsizetype units = 0;
        if (!Array([&] {
                Ws();
                if (m_p != m_end && *m_p == 'n') {
                    tokens.append(QByteArrayView());
                    return Literal("null");
                }
                QByteArrayView token;
                if (!StringToken(token))
                    return false;
                // UTF-8 bytes and escapes never take fewer bytes than the
                // UTF-16 units they stand for: room enough.
                units += token.size() - 1;
                tokens.append(token);
                return true;
            }))
            return false;
        QStringList row;
        row.reserve(qMax(width, qsizetype(tokens.size())));
        QString block;
        char16_t *out = nullptr;
        if (units > 0) {
            block = QString(units, Qt::Uninitialized);
            out = block.data_ptr().data();
        }
        for (const QByteArrayView token : std::as_const(tokens)) {
            if (token.isNull()) {
                row.append(QString());
                continue;
            }
            const QByteArrayView inner = token.sliced(1, token.size() - 2);
            qsizetype size = 0;
            if (std::all_of(inner.begin(), inner.end(), [](char c) { return c != '\\' && (c & 0x80) == 0; })) {
                size = inner.size();
                std::copy(inner.begin(), inner.end(), out);
            } else {
                QString text;
                if (!Decode(token, text))
                    return false;
                size = text.size();
                std::copy_n(text.utf16(), size, out);
            }
            out[size] = u'\0';
            QString::DataPointer slice = block.data_ptr();
            slice.ptr = out;
            slice.size = size;
            row.append(QString(std::move(slice)));
            out += size + 1;
        }
        rows.append(std::move(row));
        return true;
    }

    const char *m_p;
    const char *const m_end;
};

} // namespace

QString FieldKindName(TFieldKind kind)
{
    switch (kind) {
    case TFieldKind::String:
        return QStringLiteral("string");
    case TFieldKind::Memo:
        return QStringLiteral("memo");
    }
    return QStringLiteral("string");
}

int TDataPacket::IndexOf(const QString &fieldName) const
{
    for (int i = 0; i < fields.size(); ++i) {
        if (fields.at(i).name.compare(fieldName, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

QJsonValue TDataPacket::ToJson() const
{
    QJsonArray jsonFields;
    for (const TPacketField &field : fields) {
        jsonFields.append(QJsonObject{
            {QStringLiteral("name"), field.name},
            {QStringLiteral("type"), FieldKindName(field.kind)},
            {QStringLiteral("size"), field.size},
        });
    }
    QJsonArray jsonRows;
    for (const QStringList &row : rows) {
        // A row without nulls is built in one go: listings have thousands.
        if (std::none_of(row.cbegin(), row.cend(), [](const QString &value) { return value.isNull(); })) {
            jsonRows.append(QJsonArray::fromStringList(row));
            continue;
        }
        QJsonArray jsonRow;
        for (const QString &value : row)
            jsonRow.append(value.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(value));
        jsonRows.append(jsonRow);
    }
    return QJsonObject{{PacketKey, QJsonObject{{QStringLiteral("fields"), jsonFields},
                                               {QStringLiteral("rows"), jsonRows}}}};
}

TDataPacket TDataPacket::FromJson(const QJsonValue &value)
{
    if (!IsPacket(value))
        Invalid(QStringLiteral("não é um objeto com \"$packet\"."));
    const QJsonObject packet = value.toObject().value(PacketKey).toObject();
    if (StandInIndex(value) >= 0)
        Invalid(QStringLiteral("o pacote foi lido à parte da resposta e só a resposta da chamada o tem."));

    const QJsonValue jsonFields = packet.value(QLatin1String("fields"));
    if (!jsonFields.isArray())
        Invalid(QStringLiteral("\"fields\" não é uma lista."));
    TDataPacket result;
    const QJsonArray fieldArray = jsonFields.toArray();
    for (qsizetype i = 0; i < fieldArray.size(); ++i)
        result.fields.append(FieldFromJson(fieldArray.at(i), int(i)));

    const QJsonValue jsonRows = packet.value(QLatin1String("rows"));
    if (jsonRows.isUndefined())
        return result;
    if (!jsonRows.isArray())
        Invalid(QStringLiteral("\"rows\" não é uma lista."));
    const QJsonArray rowArray = jsonRows.toArray();
    result.rows.reserve(rowArray.size());
    for (qsizetype i = 0; i < rowArray.size(); ++i)
        result.rows.append(RowFromJson(rowArray.at(i), result.fields, int(i)));
    return result;
}

qsizetype TDataPacket::ReadJsonText(QByteArrayView text, qsizetype at, TDataPacket &packet)
{
    TPacketText reader(text, at);
    TDataPacket read;
    try {
        if (!reader.Read(read))
            return -1;
    } catch (const EPacketError &) {
        return -1; // a field the tree would refuse: it says which
    }
    packet = std::move(read);
    return reader.Stop() - text.data();
}

QByteArray TDataPacket::StandInJson(int index)
{
    return "{\"$packet\":{\"$apart\":" + QByteArray::number(index) + "}}";
}

int TDataPacket::StandInIndex(const QJsonValue &value)
{
    const QJsonValue index = value.toObject().value(PacketKey).toObject().value(QLatin1String("$apart"));
    const double number = index.toDouble(-1);
    return index.isDouble() && number >= 0 && number <= double(std::numeric_limits<int>::max()) &&
                   number == std::trunc(number)
               ? int(number)
               : -1;
}

bool TDataPacket::IsPacket(const QJsonValue &value)
{
    return value.isObject() && value.toObject().value(PacketKey).isObject();
}

void TDataPacket::AppendJson(QByteArray &json) const
{
    TPacketJsonWriter writer(json, fields);
    for (const QStringList &row : rows) {
        writer.BeginRow();
        for (const QString &value : row)
            writer.Value(value);
        writer.EndRow();
    }
    writer.Finish();
}

TPacketJsonWriter::TPacketJsonWriter(QByteArray &json, const QList<TPacketField> &fields)
    : m_json(json)
{
    // Members by name, as QJsonObject keeps them.
    m_json += "{\"$packet\":{\"fields\":[";
    for (qsizetype i = 0; i < fields.size(); ++i) {
        const TPacketField &field = fields.at(i);
        if (i > 0)
            m_json += ',';
        m_json += "{\"name\":";
        AppendJsonString(m_json, field.name);
        m_json += ",\"size\":";
        m_json += QByteArray::number(field.size);
        m_json += ",\"type\":";
        AppendJsonString(m_json, FieldKindName(field.kind));
        m_json += '}';
    }
    m_json += "],\"rows\":[";
}

void TPacketJsonWriter::BeginRow()
{
    if (!m_firstRow)
        m_json += ',';
    m_firstRow = false;
    m_firstValue = true;
    m_json += '[';
}

void TPacketJsonWriter::Value(const QString &value)
{
    if (!m_firstValue)
        m_json += ',';
    m_firstValue = false;
    if (value.isNull())
        m_json += "null";
    else
        AppendJsonString(m_json, value);
}

void TPacketJsonWriter::EndRow()
{
    m_json += ']';
}

void TPacketJsonWriter::Finish()
{
    m_json += "]}}";
}

#include "datapacket.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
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

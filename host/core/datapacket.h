#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include "host_global.h"

enum class TFieldKind { String, Memo };

HOST_EXPORT QString FieldKindName(TFieldKind kind); // "string" / "memo"

struct HOST_EXPORT TPacketField {
    QString name;
    TFieldKind kind = TFieldKind::String;
    int size = 0;
};

// A data set's whole content as it travels between the application server
// and a client data set. A null QString in a row stands for a null value.
//
// JSON form: {"$packet": {"fields": [{"name": "CDFILIAL", "type": "string",
//             "size": 4}, ...], "rows": [["0001", null, ...], ...]}}
struct HOST_EXPORT TDataPacket {
    QList<TPacketField> fields;
    QList<QStringList> rows;

    int IndexOf(const QString &fieldName) const; // -1 when absent

    QJsonValue ToJson() const;
    // Appends the JSON text of ToJson(), byte for byte as
    // QJsonDocument::Compact writes it, without building the tree.
    void AppendJson(QByteArray &json) const;
    // Throws EPacketError naming what is wrong (not a packet, a row of the
    // wrong width, a value that is not text or null, an unknown type).
    static TDataPacket FromJson(const QJsonValue &value);
    static bool IsPacket(const QJsonValue &value);

    // A large reply's packets are read from its text straight into rows,
    // without the tree of JSON values (several times the text): the packet
    // object ({"$packet": ...}) starting at `at` of `text` is read into
    // `packet`, and the offset just past it returned; -1 when it is no
    // valid JSON or no valid packet, left for FromJson to say why.
    static qsizetype ReadJsonText(QByteArrayView text, qsizetype at, TDataPacket &packet);
    // What stands in the reply's values for the index-th packet read apart
    // ({"$packet":{"$apart":index}}), and its index in a value (-1: none).
    // FromJson refuses a stand-in: only the call's reply holds its packet.
    static QByteArray StandInJson(int index);
    static int StandInIndex(const QJsonValue &value);
};

// Writes a packet's JSON text (TDataPacket::AppendJson's) a row at a time,
// for rows read from a query that need not be kept.
class HOST_EXPORT TPacketJsonWriter {
public:
    // Appends to `json` from here on, starting with the field list.
    TPacketJsonWriter(QByteArray &json, const QList<TPacketField> &fields);

    void BeginRow();
    void Value(const QString &value); // a null QString writes null
    void EndRow();
    // Closes the packet; nothing may be written after.
    void Finish();

private:
    QByteArray &m_json;
    bool m_firstRow = true;
    bool m_firstValue = true;
};

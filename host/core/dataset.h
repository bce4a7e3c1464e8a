#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

#include "datapacket.h"
#include "host_global.h"

class TDataSet;

// One field of a data set. Its value is read from the data set's current
// row; an empty data set gives an empty (null) text.
class HOST_EXPORT TField {
public:
    // Text event: fills `text` for display (`displayText` true) or editing.
    using GetTextEvent = std::function<void(TField *sender, QString &text, bool displayText)>;

    TField(TDataSet *owner, QString name, TFieldKind kind, int size);

    QString FieldName() const { return m_name; }
    TFieldKind Kind() const { return m_kind; }
    int Size() const { return m_size; }
    TDataSet *DataSet() const { return m_owner; }

    QString DisplayLabel;   // heading in lists; the field name when empty
    int DisplayWidth = 0;   // in characters; the size when 0
    bool Visible = true;
    GetTextEvent OnGetText;

    QString AsString() const; // raw value of the current row
    bool IsNull() const;
    // The text a bound control shows: OnGetText when set, else AsString().
    QString Text(bool displayText = true);

    QString Label() const;
    int Width() const;

private:
    TDataSet *m_owner;
    QString m_name;
    TFieldKind m_kind;
    int m_size;
};

// Rows of text values with a current row, the common ground of the ERP
// query and the in-memory client data set.
class HOST_EXPORT TDataSet : public QObject {
    Q_OBJECT
public:
    explicit TDataSet(QObject *parent = nullptr);
    ~TDataSet() override;

    // Persistent field list, in declaration order.
    TField *AddField(const QString &name, TFieldKind kind, int size,
                     const QString &displayLabel = {}, int displayWidth = 0,
                     bool visible = true);
    QList<TField *> Fields() const;
    TField *FindField(const QString &name) const; // case-insensitive
    TField *FieldByName(const QString &name) const; // throws EDatabaseError

    bool Active() const { return m_active; }
    int RecordCount() const { return int(m_rows.size()); }
    bool IsEmpty() const { return m_rows.empty(); }
    int RecNo() const { return m_recNo; } // 0-based; -1 when empty
    void SetRecNo(int row);
    void First();
    void Next();
    bool Eof() const;

    QString Value(int row, int fieldIndex) const;
    QString CurrentValue(int fieldIndex) const;
    int FieldIndex(const TField *field) const;

signals:
    // Content, current row or active state changed: bound controls refresh.
    void DataChanged();

protected:
    void SetContent(std::vector<QStringList> rows); // row 0 current
    void SetActive(bool active);
    void ClearFields();

private:
    std::vector<std::unique_ptr<TField>> m_fields;
    std::vector<QStringList> m_rows;
    int m_recNo = -1;
    bool m_active = false;
    bool m_eof = false; // Next() found no row after the current one
};

// In-memory data set with a fixed field list, filled from data packets.
class HOST_EXPORT TClientDataSet : public TDataSet {
    Q_OBJECT
public:
    explicit TClientDataSet(QObject *parent = nullptr);

    void CreateDataSet();  // active and empty, from the field list
    void EmptyDataSet();   // active set loses its rows
    void Close();

    // Replaces the whole content with the packet. Every declared field must
    // come by name with its declared kind, or the packet is refused with an
    // EPacketError naming the data set and the field, and the content stays
    // as it was. Extra packet fields are ignored. Values longer than the
    // declared size are kept whole.
    void SetData(const TDataPacket &packet);
};

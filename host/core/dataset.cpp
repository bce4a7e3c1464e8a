#include "dataset.h"

#include <utility>

#include "hostexceptions.h"

TField::TField(TDataSet *owner, QString name, TFieldKind kind, int size)
    : m_owner(owner)
    , m_name(std::move(name))
    , m_kind(kind)
    , m_size(size)
{
}

QString TField::AsString() const
{
    return m_owner->CurrentValue(m_owner->FieldIndex(this));
}

bool TField::IsNull() const
{
    return AsString().isNull();
}

QString TField::Text(bool displayText)
{
    if (!OnGetText)
        return AsString();
    QString text;
    OnGetText(this, text, displayText);
    return text;
}

QString TField::Label() const
{
    return DisplayLabel.isEmpty() ? m_name : DisplayLabel;
}

int TField::Width() const
{
    return DisplayWidth > 0 ? DisplayWidth : m_size;
}

TDataSet::TDataSet(QObject *parent)
    : QObject(parent)
{
}

TDataSet::~TDataSet() = default;

TField *TDataSet::AddField(const QString &name, TFieldKind kind, int size,
                           const QString &displayLabel, int displayWidth, bool visible)
{
    if (FindField(name))
        throw EDatabaseError(QStringLiteral("Campo %1 duplicado em %2.").arg(name, objectName()));
    auto field = std::make_unique<TField>(this, name, kind, size);
    field->DisplayLabel = displayLabel;
    field->DisplayWidth = displayWidth;
    field->Visible = visible;
    m_fields.push_back(std::move(field));
    // Rows already held get a null value for the new field.
    for (QStringList &row : m_rows)
        row.append(QString());
    return m_fields.back().get();
}

QList<TField *> TDataSet::Fields() const
{
    QList<TField *> fields;
    fields.reserve(qsizetype(m_fields.size()));
    for (const auto &field : m_fields)
        fields.append(field.get());
    return fields;
}

TField *TDataSet::FindField(const QString &name) const
{
    for (const auto &field : m_fields) {
        if (field->FieldName().compare(name, Qt::CaseInsensitive) == 0)
            return field.get();
    }
    return nullptr;
}

TField *TDataSet::FieldByName(const QString &name) const
{
    TField *field = FindField(name);
    if (!field)
        throw EDatabaseError(QStringLiteral("Campo %1 não encontrado em %2").arg(name, objectName()));
    return field;
}

void TDataSet::SetRecNo(int row)
{
    const int target = m_rows.empty() ? -1 : qBound(0, row, RecordCount() - 1);
    m_eof = false;
    if (target == m_recNo)
        return;
    m_recNo = target;
    emit DataChanged();
}

void TDataSet::First()
{
    SetRecNo(0);
}

void TDataSet::Next()
{
    if (m_recNo + 1 < RecordCount())
        SetRecNo(m_recNo + 1);
    else
        m_eof = true;
}

bool TDataSet::Eof() const
{
    return m_eof || m_rows.empty();
}

QString TDataSet::Value(int row, int fieldIndex) const
{
    if (row < 0 || row >= RecordCount() || fieldIndex < 0)
        return QString();
    const QStringList &values = m_rows[size_t(row)];
    return fieldIndex < values.size() ? values.at(fieldIndex) : QString();
}

QString TDataSet::CurrentValue(int fieldIndex) const
{
    return Value(m_recNo, fieldIndex);
}

int TDataSet::FieldIndex(const TField *field) const
{
    for (size_t i = 0; i < m_fields.size(); ++i) {
        if (m_fields[i].get() == field)
            return int(i);
    }
    return -1;
}

void TDataSet::SetContent(std::vector<QStringList> rows)
{
    const qsizetype width = qsizetype(m_fields.size());
    for (QStringList &row : rows) {
        while (row.size() < width)
            row.append(QString());
        if (row.size() > width)
            row.resize(width);
    }
    m_rows = std::move(rows);
    m_recNo = m_rows.empty() ? -1 : 0;
    m_eof = false;
    emit DataChanged();
}

void TDataSet::SetActive(bool active)
{
    if (m_active == active)
        return;
    m_active = active;
    emit DataChanged();
}

void TDataSet::ClearFields()
{
    m_fields.clear();
    for (QStringList &row : m_rows)
        row.clear();
}

TClientDataSet::TClientDataSet(QObject *parent)
    : TDataSet(parent)
{
}

void TClientDataSet::CreateDataSet()
{
    SetContent({});
    SetActive(true);
}

void TClientDataSet::EmptyDataSet()
{
    if (Active())
        SetContent({});
}

void TClientDataSet::Close()
{
    SetContent({});
    SetActive(false);
}

void TClientDataSet::SetData(const TDataPacket &packet)
{
    const QString refused = QStringLiteral("Pacote de dados recusado por %1: ").arg(objectName());
    const QList<TField *> fields = Fields();
    QList<int> columns;
    columns.reserve(fields.size());
    for (const TField *field : fields) {
        const int column = packet.IndexOf(field->FieldName());
        if (column < 0)
            throw EPacketError(refused + QStringLiteral("falta o campo %1.").arg(field->FieldName()));
        const TFieldKind came = packet.fields.at(column).kind;
        if (came != field->Kind())
            throw EPacketError(refused + QStringLiteral("o campo %1 veio como %2, mas é declarado como %3.")
                                             .arg(field->FieldName(), FieldKindName(came),
                                                  FieldKindName(field->Kind())));
        columns.append(column);
    }

    // Fields in the packet's own order: each row is shared as it came.
    bool sameOrder = columns.size() == packet.fields.size();
    for (qsizetype i = 0; sameOrder && i < columns.size(); ++i)
        sameOrder = columns.at(i) == i;

    std::vector<QStringList> rows;
    rows.reserve(size_t(packet.rows.size()));
    for (qsizetype r = 0; r < packet.rows.size(); ++r) {
        const QStringList &source = packet.rows.at(r);
        if (source.size() != packet.fields.size())
            throw EPacketError(refused + QStringLiteral("a linha %1 tem %2 valores para %3 campos.")
                                             .arg(r + 1).arg(source.size()).arg(packet.fields.size()));
        if (sameOrder) {
            rows.push_back(source);
            continue;
        }
        QStringList row;
        row.reserve(columns.size());
        // Longer values than the declared size stay whole: a cut key would
        // name another document.
        for (int column : std::as_const(columns))
            row.append(source.at(column));
        rows.push_back(std::move(row));
    }
    SetContent(std::move(rows));
    SetActive(true);
}

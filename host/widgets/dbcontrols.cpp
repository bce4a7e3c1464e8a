#include "dbcontrols.h"

#include "dataset.h"

TDataSource::TDataSource(QObject *parent) : QObject(parent) {}

void TDataSource::SetDataSet(TDataSet *dataSet)
{
    if (m_dataSet == dataSet)
        return;
    disconnect(m_link);
    m_dataSet = dataSet;
    if (dataSet)
        m_link = connect(dataSet, &TDataSet::DataChanged, this, &TDataSource::DataChanged);
    emit DataChanged();
}

QString BoundText(TDataSource *source, const QString &dataField)
{
    if (!source || !source->DataSet() || dataField.isEmpty())
        return {};
    TDataSet *dataSet = source->DataSet();
    if (dataSet->IsEmpty() || dataSet->RecNo() < 0)
        return {};
    TField *field = dataSet->FindField(dataField);
    return field ? field->Text(true) : QString();
}

TDBEdit::TDBEdit(QWidget *parent) : QLineEdit(parent) {}

void TDBEdit::Bind(TDataSource *source, const QString &dataField)
{
    if (m_source)
        disconnect(m_source, nullptr, this, nullptr);
    m_source = source;
    m_field = dataField;
    if (source)
        connect(source, &TDataSource::DataChanged, this, &TDBEdit::Refresh);
    Refresh();
}

void TDBEdit::Refresh()
{
    setText(BoundText(m_source, m_field));
    setCursorPosition(0);
}

TDBMemo::TDBMemo(QWidget *parent) : QPlainTextEdit(parent) {}

void TDBMemo::Bind(TDataSource *source, const QString &dataField)
{
    if (m_source)
        disconnect(m_source, nullptr, this, nullptr);
    m_source = source;
    m_field = dataField;
    if (source)
        connect(source, &TDataSource::DataChanged, this, &TDBMemo::Refresh);
    Refresh();
}

void TDBMemo::Refresh()
{
    const QString text = BoundText(m_source, m_field);
    if (toPlainText() != text)
        setPlainText(text);
}

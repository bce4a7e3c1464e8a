#pragma once

#include <QLineEdit>
#include <QObject>
#include <QPlainTextEdit>
#include <QPointer>

#include "dataset.h" // QPointer<TDataSet> needs the whole class
#include "host_global.h"

class TDataSet;
class TField;

class HOST_EXPORT TDataSource : public QObject {
    Q_OBJECT
public:
    explicit TDataSource(QObject *parent = nullptr);
    void SetDataSet(TDataSet *dataSet);
    TDataSet *DataSet() const { return m_dataSet; }

signals:
    void DataChanged();

private:
    QPointer<TDataSet> m_dataSet;
    QMetaObject::Connection m_link;
};

// Shows one field of the source's current record, through the field's text
// event; empty when the data set has no record.
class HOST_EXPORT TDBEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit TDBEdit(QWidget *parent = nullptr);
    void Bind(TDataSource *source, const QString &dataField);
    QString DataField() const { return m_field; }
    TDataSource *DataSource() const { return m_source; }
    void Refresh();

private:
    QPointer<TDataSource> m_source;
    QString m_field;
};

class HOST_EXPORT TDBMemo : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit TDBMemo(QWidget *parent = nullptr);
    void Bind(TDataSource *source, const QString &dataField);
    QString DataField() const { return m_field; }
    TDataSource *DataSource() const { return m_source; }
    void Refresh();

private:
    QPointer<TDataSource> m_source;
    QString m_field;
};

// Text of a source's field on its current record: empty without a record or
// without such a field.
HOST_EXPORT QString BoundText(TDataSource *source, const QString &dataField);

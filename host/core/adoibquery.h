#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include "dataset.h"
#include "host_global.h"

class HOST_EXPORT TParam {
public:
    void SetAsString(const QString &value) { m_value = value; m_null = false; }
    void Clear() { m_value.clear(); m_null = true; }
    bool IsNull() const { return m_null; }
    QString AsString() const { return m_value; }

private:
    QString m_value;
    bool m_null = true;
};

// Read-only SQL query on the shared ERP connection. Parameters are always
// bound by name - the text is never assembled from values. Open() reads
// every row (so a failure while fetching is a failure, not an empty result)
// and stands on the first one. Columns come back as text.
//
// With a declared field list the data set has exactly those fields, read
// from the result columns of the same name (a missing column is an error);
// without one the fields are the result's columns.
class HOST_EXPORT TADOIBQuery : public TDataSet {
    Q_OBJECT
public:
    explicit TADOIBQuery(QObject *parent = nullptr);

    QStringList SQL; // lines, joined with "\n"

    // The parameter named in the text (no colon); throws EDatabaseError for a
    // name the text does not hold.
    TParam &ParamByName(const QString &name);
    QStringList ParamNames() const; // in order of first appearance

    void Open();  // throws EDatabaseError
    void Close();

    // Data sources bind to the query's inner data set: the query itself.
    TDataSet *Query() { return this; }

private:
    void ParseParams();
    QString m_parsedText;
    QStringList m_paramNames;
    QMap<QString, TParam> m_params;
    bool m_columnFields = false; // fields were made from the last result
};

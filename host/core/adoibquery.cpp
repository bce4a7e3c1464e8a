#include "adoibquery.h"

#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include "dbgeral.h"
#include "hostexceptions.h"

namespace {

bool IsNameChar(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_');
}

// Every ":NAME" placeholder of the text, as written, in order. Quoted text
// and "::" casts hold none.
QStringList Placeholders(const QString &text)
{
    QStringList names;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\'')) {
            quoted = !quoted; // a doubled quote toggles twice
            continue;
        }
        if (quoted || c != QLatin1Char(':'))
            continue;
        if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char(':')) {
            ++i;
            continue;
        }
        qsizetype end = i + 1;
        while (end < text.size() && IsNameChar(text.at(end)))
            ++end;
        if (end > i + 1)
            names.append(text.mid(i + 1, end - i - 1));
        i = end - 1;
    }
    return names;
}

QStringList DistinctIgnoringCase(const QStringList &names)
{
    QStringList distinct;
    QSet<QString> seen;
    for (const QString &name : names) {
        const QString key = name.toUpper();
        if (!seen.contains(key)) {
            seen.insert(key);
            distinct.append(name);
        }
    }
    return distinct;
}

// A set parameter is text even when empty: a null QString would reach the
// driver as NULL, and "= ''" would then match nothing it should.
QVariant BindValue(const TParam &param)
{
    if (param.IsNull())
        return QVariant(QMetaType::fromType<QString>());
    const QString value = param.AsString();
    return QVariant(value.isNull() ? QStringLiteral("") : value);
}

} // namespace

TADOIBQuery::TADOIBQuery(QObject *parent)
    : TDataSet(parent)
{
}

void TADOIBQuery::ParseParams()
{
    const QString text = SQL.join(QLatin1Char('\n'));
    if (!m_parsedText.isNull() && text == m_parsedText)
        return;
    m_parsedText = text;
    m_paramNames = DistinctIgnoringCase(Placeholders(text));

    // Values set before a change of text stay for the names that remain.
    QMap<QString, TParam> params;
    for (const QString &name : std::as_const(m_paramNames)) {
        const QString key = name.toUpper();
        params.insert(key, m_params.value(key));
    }
    m_params = params;
}

TParam &TADOIBQuery::ParamByName(const QString &name)
{
    ParseParams();
    const QString key = name.toUpper();
    const auto found = m_params.find(key);
    if (found == m_params.end())
        throw EDatabaseError(QStringLiteral("Parâmetro %1 não encontrado em %2.").arg(name, objectName()));
    return found.value();
}

QStringList TADOIBQuery::ParamNames() const
{
    return DistinctIgnoringCase(Placeholders(SQL.join(QLatin1Char('\n'))));
}

void TADOIBQuery::Open()
{
    Close();
    ParseParams();
    if (m_columnFields) {
        ClearFields();
        m_columnFields = false;
    }
    const auto failure = [this](const QString &text) {
        return EDatabaseError(QStringLiteral("Erro no banco de dados (%1): %2").arg(objectName(), text.trimmed()));
    };

    QSqlDatabase db;
    try {
        db = dtmDBGeral::Connection();
    } catch (const EHostError &error) {
        throw failure(error.Message());
    }

    std::vector<QStringList> rows;
    {
        QSqlQuery query(db);
        const auto start = [&] {
            query.setForwardOnly(true);
            if (!query.prepare(m_parsedText))
                return false;
            // One bind per name: the driver fills every place that carries it.
            QSet<QString> bound;
            for (const QString &spelling : Placeholders(m_parsedText)) {
                if (bound.contains(spelling))
                    continue;
                bound.insert(spelling);
                query.bindValue(QLatin1Char(':') + spelling, BindValue(m_params[spelling.toUpper()]));
            }
            return query.exec();
        };
        if (!start()) {
            // A database server that went away and came back leaves the shared
            // connection broken: a read that cannot start connects again once.
            const QString text = query.lastError().text();
            // Its statement goes with the connection that prepared it;
            // PostgreSQL's would be freed on the new one, which never had it.
            query.clear();
            if (!dtmDBGeral::Reconnect())
                throw failure(text);
            query = QSqlQuery(dtmDBGeral::Connection());
            if (!start())
                throw failure(query.lastError().text());
        }

        const QSqlRecord record = query.record();
        QList<int> columns;
        if (Fields().isEmpty()) {
            for (int i = 0; i < record.count(); ++i) {
                // Unquoted names fold to upper case, as SQL has them; PostgreSQL
                // alone would hand them back in lower case.
                const QString column = record.fieldName(i).toUpper();
                QString name = column;
                for (int n = 1; FindField(name); ++n)
                    name = column + QStringLiteral("_%1").arg(n);
                AddField(name, TFieldKind::String, 0);
                columns.append(i);
            }
            m_columnFields = true;
        } else {
            for (const TField *field : Fields()) {
                int column = -1;
                for (int i = 0; i < record.count() && column < 0; ++i) {
                    if (record.fieldName(i).compare(field->FieldName(), Qt::CaseInsensitive) == 0)
                        column = i;
                }
                if (column < 0)
                    throw failure(QStringLiteral("a consulta não retornou a coluna %1.").arg(field->FieldName()));
                columns.append(column);
            }
        }

        while (query.next()) {
            QStringList row;
            row.reserve(columns.size());
            for (int column : std::as_const(columns)) {
                const QVariant value = query.value(column);
                row.append(value.isNull() ? QString() : value.toString());
            }
            rows.push_back(std::move(row));
        }
        // A fetch can fail after exec() succeeded; that is no empty result.
        if (query.lastError().isValid())
            throw failure(query.lastError().text());
    }
    SetContent(std::move(rows));
    SetActive(true);
}

void TADOIBQuery::Close()
{
    SetContent({});
    SetActive(false);
}

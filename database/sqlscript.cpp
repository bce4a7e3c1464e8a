#include "sqlscript.h"

#include <QFile>
#include <QSqlError>
#include <QSqlQuery>

#include "dbsetup.h"
#include "hostexceptions.h"

QStringList SplitSqlScript(const QString &text)
{
    QStringList statements;
    QString current;
    QChar quote; // null outside quotes
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = text.at(i);
        if (!quote.isNull()) {
            current.append(c);
            // A doubled quote closes and reopens at once, so it stays inside.
            if (c == quote)
                quote = QChar();
            continue;
        }
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            quote = c;
            current.append(c);
        } else if (c == QLatin1Char('-') && i + 1 < size && text.at(i + 1) == QLatin1Char('-')) {
            while (i < size && text.at(i) != QLatin1Char('\n'))
                ++i;
            current.append(QLatin1Char('\n'));
        } else if (c == QLatin1Char(';')) {
            const QString statement = current.trimmed();
            if (!statement.isEmpty())
                statements.append(statement);
            current.clear();
        } else {
            current.append(c);
        }
    }
    const QString rest = current.trimmed();
    if (!rest.isEmpty())
        statements.append(rest);
    return statements;
}

namespace {

QString FirstLine(const QString &statement)
{
    return statement.section(QLatin1Char('\n'), 0, 0).trimmed();
}

[[noreturn]] void Fail(const QString &path, const QString &statement, const QString &driverText)
{
    throw EDatabaseError(QStringLiteral("Erro no script %1, no comando \"%2\": %3")
                             .arg(path, FirstLine(statement), driverText.trimmed()));
}

} // namespace

void RunSqlScript(QSqlDatabase db, const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw EDatabaseError(QStringLiteral("Não foi possível ler o script %1: %2")
                                 .arg(path, file.errorString()));
    QStringList statements = SplitSqlScript(QString::fromUtf8(file.readAll()));
    // With the server's own file attached, its tables are created there.
    if (HasServerSchema(db)) {
        for (QString &statement : statements)
            statement = InServerSchema(statement);
    }

    if (!db.transaction())
        Fail(path, QStringLiteral("BEGIN"), db.lastError().text());
    for (const QString &statement : statements) {
        QSqlQuery query(db);
        if (!query.exec(statement)) {
            const QString driverText = query.lastError().text();
            query.finish();
            db.rollback();
            Fail(path, statement, driverText);
        }
    }
    if (!db.commit()) {
        const QString driverText = db.lastError().text();
        db.rollback();
        Fail(path, QStringLiteral("COMMIT"), driverText);
    }
}

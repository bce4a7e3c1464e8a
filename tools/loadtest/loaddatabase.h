#pragma once

// The database a load run starts from: generated once, then a fresh copy
// (SQLite) or the tables made again (a database server) for every run.

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include "loadoptions.h"

namespace KvLoad {

// The database as the server sees it: a SQLite file, or a server's.
QSqlDatabase OpenDatabase(const TOptions &o, const QString &sqliteFile, const QString &name);

// Runs `work` on a connection of its own, opened and removed here.
template <typename F>
auto WithDatabase(const TOptions &o, const QString &sqliteFile, const QString &name, F work)
{
    struct TRemove {
        QString name;
        ~TRemove() { QSqlDatabase::removeDatabase(name); }
    } remove{name};
    QSqlDatabase db = OpenDatabase(o, sqliteFile, name);
    return work(db);
}

QString SchemaFile();

// The tables the schema makes, in the order it makes them.
QStringList SchemaTables();

// The database every run starts from: the same generated content each
// time. SQLite: a model file made once and copied. A database server: the
// tables made here dropped and made again.
class TDatabase {
public:
    TDatabase(const TOptions &o, const QString &folder, const QString &password);

    // Makes a fresh copy for run `serial`; returns what the server's --db is.
    QString Fresh(int serial);
    QString Current() const { return m_current; }
    QString Folder() const { return m_folder; }

private:
    void AddOwnOperators(QSqlDatabase db);
    void Fill(QSqlDatabase db);

    const TOptions &m_options;
    QString m_folder;
    QString m_password;
    QString m_model;
    QString m_current;
    bool m_filled = false;
};

} // namespace KvLoad

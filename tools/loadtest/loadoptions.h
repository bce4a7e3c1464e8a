#pragma once

// The load test's options, read from its command line.

#include <QString>
#include <QStringList>

class QCoreApplication;

namespace KvLoad {

struct TOptions {
    int clients = 200;
    int calls = 40;
    int invoices = 30000;
    int maxSeconds = 300;
    int servers = 1;
    bool compare = false;
    double commitSeconds = 3;
    QString driver = QStringLiteral("QSQLITE");
    QString db, dbHost, dbUser;
    int dbPort = 0;
    QString server;
    QStringList serverArgs;
    QString workDir;
    QString operatorName;
    QString json;
    QString answerWithoutWork; // this process is the server that answers without work (nullserver.h)

    bool Sqlite() const { return driver == QLatin1String("QSQLITE"); }
};

// Reads the command line into `o`; 0, or the exit code of a refusal
// (the reason already written to standard error).
int ParseOptions(const QCoreApplication &app, TOptions &o);

} // namespace KvLoad

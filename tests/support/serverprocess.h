#pragma once

// Starting a server process of this project (kvappserver, kvfaultserver)
// and reading the port it listens on.

#include <QProcess>
#include <QString>
#include <QStringList>

struct TStartedServer {
    quint16 port = 0;
    QString line;    // its first line of standard output
    QString failure; // why there is no port
    explicit operator bool() const { return port != 0; }
};

// Starts `program` in `process`, set up by the caller (environment,
// channels), and waits, the event loop running, for its first line of
// standard output: "<name>: escutando em <address>:<port>", " (TLS)" after
// it on TLS. No port when it says anything else, stops, or `ms` pass. What
// it writes after that line, and its standard error, are left unread.
TStartedServer StartServerProcess(QProcess &process, const QString &program, const QStringList &args,
                                  int ms = 20000);

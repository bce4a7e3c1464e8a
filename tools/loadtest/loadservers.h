#pragma once

// The kvappserver processes of a load run.

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

#include "loadoptions.h"

namespace KvLoad {

// The kvappserver processes of one run, on one database.
class TServers {
public:
    ~TServers() { Kill(); }

    // Returns the failure's text, empty when every server listens.
    QString Start(const TOptions &o, const QString &dbName, const QStringList &extra, int count);
    // `count` servers that answer without work (nullserver.h) with the
    // replies in `samplesFile`; the same as Start otherwise.
    QString StartWithoutWork(const QString &samplesFile, int count);

    // SIGTERM: each server ends its work and exits.
    void Stop();
    void Kill();
    std::vector<quint16> ports;

private:
    QString Launch(const QString &program, const QStringList &args, int count, const QString &what);

    std::vector<std::unique_ptr<QProcess>> m_processes;
};

// Whether the server takes --workers: QCommandLineParser refuses an unknown
// option with its usage text and exit code 1.
bool KnowsWorkers(const QString &server);

} // namespace KvLoad

#pragma once

#include <QCommandLineParser>
#include <QHostAddress>
#include <QString>

#include "dboptions.h"

// What kvappserver runs with.
struct TServerConfig {
    TDbSettings db;
    QHostAddress address;
    quint16 port = 0;
    QString tlsCert;
    QString tlsKey;
    QString tlsCa; // intermediate certificates; may be empty
    bool tlsRequired = false;
};

// kvappserver's options: its command line and, with --config FILE, the keys
// of the group [kvappserver] of that INI file, each named like its option
// without the dashes (docs/DATABASE.md). The command line wins over the
// file.
class TServerOptions {
public:
    static constexpr const char *Group = "kvappserver";

    TServerOptions();

    // For process() or parse(), --help and --version included.
    QCommandLineParser &Parser() { return m_parser; }
    // After the parser ran: reads the file, if any, and checks every value.
    // False with Error(), one line that names the option or key.
    bool Load();
    QString Error() const { return m_error; }
    const TServerConfig &Config() const { return m_config; }

    // Every option that a configuration file may hold.
    static QStringList FileKeys();

private:
    bool Fail(const QString &error);

    QCommandLineParser m_parser;
    TServerConfig m_config;
    QString m_error;
};

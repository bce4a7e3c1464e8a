#pragma once

#include <QCommandLineParser>
#include <QHostAddress>
#include <QString>

#include "auth.h"
#include "consumptionguard.h"
#include "dboptions.h"
#include "groupwriter.h"
#include "periodsettings.h"
#include "recentanswers.h"
#include "rpcserver.h"
#include "sefazwsconfig.h"
#include "statusmodule.h"

// What kvappserver runs with.
struct TServerConfig {
    TDbSettings db;
    QString serverDb; // SQLite: the server's own file (operators, audit); empty on the server engines
    QHostAddress address;
    quint16 port = 0;
    QString tlsCert;
    QString tlsKey;
    QString tlsCa; // intermediate certificates; may be empty
    bool tlsRequired = false;
    TServerLimits limits;         // docs/PROTOCOL.md, "Limites"
    TIterationBounds iterations;  // of the credentials accepted at login
    TStatusLimits status;         // the status module's
    TRecentAnswerSettings answers; // the authority's answers a write may decide on
    int workers = 1;               // threads answering calls; 1: one call at a time
    bool sqliteSyncNormal = false; // SQLite synced at checkpoints only, not at every commit
    TWriteGroupSettings writeGroup; // SQLite: the writes that share one commit
    // Who answers the status queries: the simulator on the server's own
    // tables, or the authority's web service behind the consumption guard.
    bool webService = false;
    TSefazWsConfig ws;             // validated when webService
    TConsumptionGuardSettings guard; // the guard-* options
    TPeriodSettings period;        // the period reconciliation's pace and bounds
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

    // Asked for the manual page (--manpage) or a configuration file
    // (--print-config) instead of serving.
    bool WritesDocument() const;
    QByteArray Document() const;
    // The commented configuration file: every option of FileKeys() with
    // its --help text, the ones given on this command line set, the others
    // commented out with their defaults.
    QByteArray ConfigurationFile() const;
    static QByteArray ManPage();
    // Worker threads without --workers: two per core, at least four (calls
    // wait on the disk and the database as much as they compute).
    static int DefaultWorkers();

private:
    bool Fail(const QString &error);
    bool LoadAuthority(const TOptionValues &values);
    bool LoadLimits(const TOptionValues &values);

    QCommandLineParser m_parser;
    TServerConfig m_config;
    QString m_error;
};

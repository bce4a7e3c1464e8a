#pragma once

#include <QString>

// How the server reaches the authority's web service, filled from the
// server's own options (--ws-*). Validate() at start: the server stops on
// its line.
struct TSefazWsConfig {
    QString certificateDir;  // the issuers' <série>.pfx files
    QString passwordFile;    // "<série>=<senha>" lines, mode 0600; or
    QString passwordEnv;     // the environment variable holding the one password
    QString caBundle;        // PEM: the authorities' servers' CAs, nothing else is trusted
    QString endpointTable;   // autorizadores.txt
    int connectTimeoutMs = 10000;
    int totalTimeoutMs = 30000;
    qint64 maxReplyBytes = 1024 * 1024; // received and, for gzip, inflated

    // Empty when usable; otherwise one line, in Portuguese, naming what is
    // wrong: a missing folder, an unreadable CA bundle, a password file
    // others may read, a bad line of the endpoint table, a bad bound.
    QString Validate() const;
};

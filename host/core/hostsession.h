#pragma once

#include <QDate>
#include <QMap>
#include <QString>

#include "host_global.h"

class QSettings;

// The operator's working context as the host keeps it.
struct HOST_EXPORT THostContext {
    static constexpr int DefaultCallTimeoutMs = 60000;
    static constexpr int DefaultConnectTimeoutMs = 10000;
    // The largest honest reply is a period's listing of 100,000 invoices:
    // 9,300,419 bytes as a frame, 93 bytes a row. The bound is the smallest
    // power of two at least three times that (a period of about 360,000
    // invoices), which keeps the host's peak under a reply at the bound
    // near 200 MB (docs/PERFORMANCE.md).
    static constexpr int DefaultMaxFrameBytes = 32 * 1024 * 1024;

    bool moduFili = false;
    int moduloAtiv = 0;
    QString filiProc;
    QString filiProcFat;
    QString emprProc;
    QString iEstProc;
    QString iMunProc;
    QDate dataProcDefault;          // null: today
    QMap<QString, QDate> dataProc;  // per branch code
    QString operador;
    // One application server, or several tried in order: "a,b:8301"; an
    // address without a port takes webPort.
    QString webUrl = QStringLiteral("127.0.0.1");
    int webPort = 8300;
    // Bound of each remote call; a setting of 0 or less means the default.
    int callTimeoutMs = DefaultCallTimeoutMs;
    // Bound of connecting to one server and logging in there (never more
    // than callTimeoutMs); 0 or less means the default.
    int connectTimeoutMs = DefaultConnectTimeoutMs;
    // Largest reply frame accepted from the application server, in bytes;
    // 0 or less means the default.
    int maxFrameBytes = DefaultMaxFrameBytes;
    // The operator's password at the application server. A secret: never
    // logged, shown or written back.
    QString senha;
    // TLS to the application server: the server's certificate must chain to
    // a certificate of tlsCaFile, or be the one in tlsPinnedCertFile (PEM),
    // and carry tlsPeerName (empty: webUrl).
    bool tls = false;
    QString tlsCaFile;
    QString tlsPinnedCertFile;
    QString tlsPeerName;

    // Reads the [Sessao] group of a settings file, and [Servidor] (Senha,
    // TLS, CA, Certificado, NomeCertificado); absent keys keep the values
    // already in the context. DataProc/<branch>=dd/MM/yyyy or ISO.
    void Load(QSettings &settings);
};

// The host's functions that report the working context.
class HOST_EXPORT HostSession {
public:
    static void Set(const THostContext &context);
    static const THostContext &Context();

    static bool ModuFili();
    static int ModuloAtiv();
    static QString FiliProc();
    static QString FiliProcFat();
    static QString EmprProc();
    static QString IEstProc();
    static QString IMunProc();
    static QDate DataProc(const QString &cdFilial);
    static QString Operador();
    static QString WebURL();
    static int WebPort();
    static int CallTimeoutMs();    // always positive
    static int ConnectTimeoutMs(); // always positive
    static int MaxFrameBytes();    // always positive
};

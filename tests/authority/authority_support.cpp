#include "authority_support.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>


QStringList TestSecrets::All()
{
    return {Own, Default, Env};
}

namespace {

// The environment variable wins over the path compiled in. The default applies when the variable
// is unset, so one set to an empty value gives paths that start at /tests or /appserver.
QString SourceDir()
{
    return qEnvironmentVariable("KV_SOURCE_DIR", QStringLiteral(KV_SOURCE_DIR_DEFAULT));
}

// Runs openssl in `dir`; the failure's text, empty on success.
QString Run(const QString &dir, const QStringList &args)
{
    QProcess process;
    process.setWorkingDirectory(dir);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), args);
    if (!process.waitForStarted(10000))
        return QStringLiteral("openssl não pôde ser executado");
    // A time-out, a crash and a non-zero exit code count as failure alike. The exit status is
    // tested before the code because the code means nothing after a crash.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("openssl %1: %2").arg(args.join(QLatin1Char(' ')), QString::fromUtf8(process.readAll()));
    return {};
}

// WriteOnly empties an existing file. Empty content succeeds too, since 0 bytes written equals
// size 0; NotYetValid makes index.txt that way.
bool Write(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Makes `openssl req` create a new P-256 key in name.key. Without -nodes it would ask for a
// passphrase, and the later steps that read the key pass none.
QStringList Key(const QString &name)
{
    return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", name + ".key"};
}

QString Ca(const QString &dir, const QString &name)
{
    return Run(dir, QStringList{"req", "-x509"} + Key(name)
                        + QStringList{"-out", name + ".pem", "-days", "2", "-subj", "/CN=KV Teste " + name,
                                      "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                      "keyUsage=critical,keyCertSign,cRLSign"});
}

// A certificate for `name` signed by `ca`, `days` long (negative: expired).
QString Signed(const QString &dir, const QString &name, const QString &ca, const QString &serial, int days,
               const QString &ext)
{
    QString failure = Run(dir, QStringList{"req"} + Key(name) + QStringList{"-out", name + ".csr", "-subj", "/CN=" + name});
    // The 0x prefix makes openssl read the serial as hexadecimal: 1001 becomes 0x1001, not decimal
    // 1001. With `days` at -1 the end date falls a day before now.
    if (failure.isEmpty())
        failure = Run(dir, {"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                            "-set_serial", "0x" + serial, "-days", QString::number(days), "-out", name + ".pem",
                            "-extfile", ext});
    return failure;
}

// Valid from 2030 on: openssl ca is the one that takes a start date.
QString NotYetValid(const QString &dir, const QString &name, const QString &serial)
{
    // The serial file wants whole bytes.
    const QByteArray even = (serial.size() % 2 ? "0" : "") + serial.toLatin1();
    // `openssl ca` keeps its state in files: index.txt, empty while nothing has been issued, and
    // serial, with the next number. F0017 has five digits, so serial gets 0F0017.
    if (!Write(dir + "/index.txt", {}) || !Write(dir + "/serial", even + '\n')
        || !Write(dir + "/ca.cnf", "[ca]\ndefault_ca = kv\n[kv]\ndatabase = index.txt\nserial = serial\n"
                                   "new_certs_dir = .\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                                   "[any]\ncommonName = supplied\n"))
        return QStringLiteral("arquivos do openssl ca");
    QString failure = Run(dir, QStringList{"req"} + Key(name) + QStringList{"-out", name + ".csr", "-subj", "/CN=" + name});
    if (failure.isEmpty())
        failure = Run(dir, {"ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key", "-in",
                            name + ".csr", "-out", name + ".pem", "-startdate", "20300101000000Z", "-enddate",
                            "20310101000000Z", "-notext"});
    return failure;
}

// Needs name.pem and name.key from an earlier step. `file` is separate from `name` so that a
// certificate can be stored under a serial that is not its own, as MakePki does with outro for the
// Mislabelled case.
QString Pkcs12(const QString &dir, const QString &name, const QString &file, const QString &password, bool legacy,
               const QString &folder = QStringLiteral("certs"))
{
    QStringList args{"pkcs12", "-export", "-in", name + ".pem", "-inkey", name + ".key", "-out", folder + "/" + file,
                     "-passout", "pass:" + password};
    if (legacy)
        args.append("-legacy");
    return Run(dir, args);
}

TAuthorityPki MakePki(const QTemporaryDir &tmp)
{
    TAuthorityPki pki;
    const QString dir = tmp.path();
    QDir(dir).mkdir("certs");
    QDir(dir).mkdir("certs-ruins");
    if (!Write(dir + "/server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                    "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
        || !Write(dir + "/client.ext", "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                       "extendedKeyUsage=clientAuth\n")) {
        pki.error = QStringLiteral("extensões do openssl");
        return pki;
    }
    namespace N = TestSerial;
    const QString own = TestSecrets::Own;
    const QString any = TestSecrets::Default;
    // The braced list is evaluated from left to right, and in full, before the loop starts. The
    // order therefore matters: a CA comes before what it signs, and a certificate before its
    // Pkcs12 call. A failed command does not stop the later ones; the loop then reports the first
    // failure in the list.
    for (const QString &failure : {
             Ca(dir, "ca"), Ca(dir, "outraca"), Signed(dir, "server", "ca", "1001", 2, "server.ext"),
             Signed(dir, "valido", "ca", N::Valid, 2, "client.ext"), Signed(dir, "outro", "ca", N::Other, 2, "client.ext"),
             Signed(dir, "vencido", "ca", N::Expired, -1, "client.ext"), NotYetValid(dir, "futuro", N::NotYet),
             Signed(dir, "estranho", "outraca", N::Untrusted, 2, "client.ext"),
             Signed(dir, "legado", "ca", N::Legacy, 2, "client.ext"),
             Signed(dir, "demo", "ca", N::Demo, 2, "client.ext"), Pkcs12(dir, "demo", N::Demo + ".pfx", any, false),
             Signed(dir, "demopr", "ca", N::DemoParana, 2, "client.ext"),
             Pkcs12(dir, "demopr", N::DemoParana + ".pfx", any, false),
             Signed(dir, "demors", "ca", N::DemoPampa, 2, "client.ext"),
             Pkcs12(dir, "demors", N::DemoPampa + ".pfx", any, false),
             Pkcs12(dir, "valido", N::Valid + ".pfx", own, false), Pkcs12(dir, "outro", N::Other + ".p12", any, false),
             Pkcs12(dir, "vencido", N::Expired + ".pfx", any, false), Pkcs12(dir, "futuro", N::NotYet + ".pfx", any, false),
             Pkcs12(dir, "estranho", N::Untrusted + ".pfx", any, false),
             Pkcs12(dir, "outro", N::Mislabelled + ".pfx", any, false, "certs-ruins"),
             Pkcs12(dir, "legado", N::Legacy + ".pfx", any, true, "certs-ruins"),
             Signed(dir, "longo", "ca", N::LongLived, 400, "client.ext"),
             Pkcs12(dir, "longo", N::LongLived + ".pfx", any, false),
             Signed(dir, "senhaerrada", "ca", N::WrongPassword, 2, "client.ext"),
             Pkcs12(dir, "senhaerrada", N::WrongPassword + ".pfx", "Outra-Senha-Qualquer", false, "certs-ruins")}) {
        if (!failure.isEmpty()) {
            pki.error = failure;
            return pki;
        }
    }
    pki.dir = dir;
    pki.caFile = dir + "/ca.pem";
    pki.otherCaFile = dir + "/outraca.pem";
    pki.serverCert = dir + "/server.pem";
    pki.serverKey = dir + "/server.key";
    pki.certDir = dir + "/certs";
    pki.brokenCertDir = dir + "/certs-ruins";
    if (!Write(pki.brokenCertDir + "/" + N::Garbage + ".pfx", "não é um PKCS#12")) {
        pki.error = QStringLiteral("arquivo ilegível");
        return pki;
    }
    pki.passwordFile = dir + "/senhas";
    // The serial is written as 01A2B3C: the lookup has to match it with 1A2B3C despite the leading
    // zero, or 1A2B3C.pfx would be tried with the * password, which does not open it. The
    // permissions are narrowed because a password file that others can read is refused.
    if (!Write(pki.passwordFile, ("# senhas dos certificados de teste\n0" + N::Valid + "=" + own + "\n*=" + any + "\n")
                                     .toUtf8())
        || !QFile::setPermissions(pki.passwordFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        pki.error = QStringLiteral("arquivo de senhas");
    return pki;
}

} // namespace

// `dir` is declared before `pki` and so is destroyed after it, at program exit, when the folder is
// deleted. Tests may keep the reference until then. A failed set-up is kept too and is not tried
// again.
const TAuthorityPki &TestPki()
{
    static QTemporaryDir dir;
    static const TAuthorityPki pki = MakePki(dir);
    return pki;
}

QString FixturePath(const QString &name)
{
    return SourceDir() + QStringLiteral("/tests/authority/fixtures/") + name;
}

QString ShippedTablePath()
{
    return SourceDir() + QStringLiteral("/appserver/sefazws/autorizadores.txt");
}

TStandIn::TStandIn(const QString &replies, const QStringList &more)
{
    const TAuthorityPki &pki = TestPki();
    if (!pki.error.isEmpty()) {
        error = pki.error;
        return;
    }
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QStringList args{"--certificado", pki.serverCert, "--chave", pki.serverKey, "--ca-clientes", pki.caFile,
                           "--respostas", replies.isEmpty() ? FixturePath("respostas.txt") : replies, "--registro",
                           m_record.path()};
    m_process.start(QStringLiteral(KV_STANDIN_EXE), args + more);
    QByteArray out;
    // The port line may arrive in pieces, so reading goes on until a newline. If the process could
    // not start, has ended or stays silent for 10 seconds, the wait returns false and the match
    // below decides.
    while (!out.contains('\n') && m_process.waitForReadyRead(10000))
        out += m_process.readAllStandardOutput();
    const QRegularExpressionMatch match = QRegularExpression("^PORTA (\\d+)").match(QString::fromLatin1(out));
    if (!match.hasMatch()) {
        error = QStringLiteral("kvsefazstandin não abriu a porta: ") + QString::fromLatin1(out);
        return;
    }
    port = quint16(match.captured(1).toUInt());
}

TStandIn::~TStandIn()
{
    // Asks the process to end, waits up to 5 seconds, then kills it. The last wait lets a killed
    // process finish before m_record's folder is removed.
    m_process.terminate();
    if (!m_process.waitForFinished(5000))
        m_process.kill();
    m_process.waitForFinished(5000);
}

QString TStandIn::Url() const
{
    return QStringLiteral("https://127.0.0.1:%1/ws/NFeConsultaProtocolo4.asmx").arg(port);
}

int TStandIn::Connections() const
{
    QFile file(m_record.filePath("conexoes.log"));
    return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
}

QByteArray TStandIn::Request(int number) const
{
    QFile file(m_record.filePath(QStringLiteral("pedido-%1.txt").arg(number)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray ShippedStates()
{
    QFile shipped(ShippedTablePath());
    QByteArray table;
    if (shipped.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : shipped.readAll().split('\n')) {
            if (!line.startsWith("url "))
                table += line + '\n';
        }
    }
    return table;
}

// ShippedStates drops the shipped addresses, so the url line added here, for SP in environment 2,
// is the one address in the table and a query cannot find a real server there. The table is
// written into `dir`, which must outlive the use of the configuration.
TSefazWsConfig StandInConfig(const QString &url, const QTemporaryDir &dir)
{
    const QByteArray table = ShippedStates() + "url SP 2 " + url.toUtf8() + '\n';
    const QString tablePath = dir.filePath("autorizadores.txt");
    Write(tablePath, table);

    const TAuthorityPki &pki = TestPki();
    TSefazWsConfig config;
    config.certificateDir = pki.certDir;
    config.passwordFile = pki.passwordFile;
    config.caBundle = pki.caFile;
    config.endpointTable = tablePath;
    config.connectTimeoutMs = 3000;
    config.totalTimeoutMs = 4000;
    return config;
}

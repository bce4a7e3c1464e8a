#include "hostsession.h"

#include <QSettings>
#include <QStringList>

namespace {

THostContext &Storage()
{
    static THostContext context;
    return context;
}

// QSettings reads "a, b" as a list; these values are single texts.
QString Text(const QVariant &value)
{
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

void ReadText(QSettings &settings, const QString &key, QString &target)
{
    if (settings.contains(key))
        target = Text(settings.value(key)).trimmed();
}

void ReadInt(QSettings &settings, const QString &key, int &target)
{
    if (!settings.contains(key))
        return;
    bool ok = false;
    const int value = Text(settings.value(key)).trimmed().toInt(&ok);
    if (ok)
        target = value;
}

void ReadBool(QSettings &settings, const QString &key, bool &target)
{
    if (!settings.contains(key))
        return;
    const QString value = Text(settings.value(key)).trimmed().toLower();
    static const QStringList yes{QStringLiteral("1"), QStringLiteral("true"), QStringLiteral("s"),
                                 QStringLiteral("sim"), QStringLiteral("yes")};
    static const QStringList no{QStringLiteral("0"), QStringLiteral("false"), QStringLiteral("n"),
                                QStringLiteral("não"), QStringLiteral("nao"), QStringLiteral("no")};
    if (yes.contains(value))
        target = true;
    else if (no.contains(value))
        target = false;
}

QDate ParseDate(const QString &text)
{
    const QString trimmed = text.trimmed();
    QDate date = QDate::fromString(trimmed, QStringLiteral("dd/MM/yyyy"));
    if (!date.isValid())
        date = QDate::fromString(trimmed, Qt::ISODate);
    return date;
}

} // namespace

void THostContext::Load(QSettings &settings)
{
    static const QString branchDatePrefix = QStringLiteral("DataProc_");

    settings.beginGroup(QStringLiteral("Sessao"));
    ReadBool(settings, QStringLiteral("ModuFili"), moduFili);
    ReadInt(settings, QStringLiteral("ModuloAtiv"), moduloAtiv);
    ReadText(settings, QStringLiteral("FiliProc"), filiProc);
    ReadText(settings, QStringLiteral("FiliProcFat"), filiProcFat);
    ReadText(settings, QStringLiteral("EmprProc"), emprProc);
    ReadText(settings, QStringLiteral("IEstProc"), iEstProc);
    ReadText(settings, QStringLiteral("IMunProc"), iMunProc);
    if (settings.contains(QStringLiteral("DataProc"))) {
        const QDate date = ParseDate(Text(settings.value(QStringLiteral("DataProc"))));
        if (date.isValid())
            dataProcDefault = date;
    }
    const QStringList keys = settings.childKeys();
    for (const QString &key : keys) {
        if (!key.startsWith(branchDatePrefix) || key.size() == branchDatePrefix.size())
            continue;
        const QDate date = ParseDate(Text(settings.value(key)));
        if (date.isValid())
            dataProc.insert(key.mid(branchDatePrefix.size()), date);
    }
    // The same dates may also stand as a subgroup: DataProc/<branch>.
    settings.beginGroup(QStringLiteral("DataProc"));
    const QStringList branches = settings.childKeys();
    for (const QString &branch : branches) {
        const QDate date = ParseDate(Text(settings.value(branch)));
        if (date.isValid())
            dataProc.insert(branch, date);
    }
    settings.endGroup();
    ReadText(settings, QStringLiteral("Operador"), operador);
    ReadText(settings, QStringLiteral("WebURL"), webUrl);
    ReadInt(settings, QStringLiteral("WebPort"), webPort);
    ReadInt(settings, QStringLiteral("CallTimeoutMs"), callTimeoutMs);
    ReadInt(settings, QStringLiteral("ConnectTimeoutMs"), connectTimeoutMs);
    ReadInt(settings, QStringLiteral("MaxFrameBytes"), maxFrameBytes);
    settings.endGroup();

    settings.beginGroup(QStringLiteral("Servidor"));
    // Taken as written: blanks may belong to a password.
    if (settings.contains(QStringLiteral("Senha")))
        senha = Text(settings.value(QStringLiteral("Senha")));
    ReadBool(settings, QStringLiteral("TLS"), tls);
    ReadText(settings, QStringLiteral("CA"), tlsCaFile);
    ReadText(settings, QStringLiteral("Certificado"), tlsPinnedCertFile);
    ReadText(settings, QStringLiteral("NomeCertificado"), tlsPeerName);
    settings.endGroup();
}

void HostSession::Set(const THostContext &context)
{
    Storage() = context;
}

const THostContext &HostSession::Context()
{
    return Storage();
}

bool HostSession::ModuFili() { return Storage().moduFili; }
int HostSession::ModuloAtiv() { return Storage().moduloAtiv; }
QString HostSession::FiliProc() { return Storage().filiProc; }
QString HostSession::FiliProcFat() { return Storage().filiProcFat; }
QString HostSession::EmprProc() { return Storage().emprProc; }
QString HostSession::IEstProc() { return Storage().iEstProc; }
QString HostSession::IMunProc() { return Storage().iMunProc; }
QString HostSession::Operador() { return Storage().operador; }
QString HostSession::WebURL() { return Storage().webUrl; }
int HostSession::WebPort() { return Storage().webPort; }
// A bound of 0 or less would wait for good, with the operator's input held back.
int HostSession::CallTimeoutMs()
{
    const int ms = Storage().callTimeoutMs;
    return ms > 0 ? ms : THostContext::DefaultCallTimeoutMs;
}

int HostSession::ConnectTimeoutMs()
{
    const int ms = Storage().connectTimeoutMs;
    return ms > 0 ? ms : THostContext::DefaultConnectTimeoutMs;
}
int HostSession::MaxFrameBytes()
{
    const int bytes = Storage().maxFrameBytes;
    return bytes > 0 ? bytes : THostContext::DefaultMaxFrameBytes;
}

QDate HostSession::DataProc(const QString &cdFilial)
{
    const THostContext &context = Storage();
    QDate date = context.dataProc.value(cdFilial);
    if (!date.isValid())
        date = context.dataProc.value(cdFilial.trimmed());
    if (!date.isValid())
        date = context.dataProcDefault;
    return date.isValid() ? date : QDate::currentDate();
}

#include "certificatestore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <utility>

namespace {

constexpr qint64 MaxPkcs12File = 1024 * 1024;

QString Moment(const QDateTime &moment)
{
    return moment.toUTC().toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")) + QStringLiteral(" UTC");
}

} // namespace

TCertificateStore::TCertificateStore(QString folder, TPasswordSource passwords)
    : m_folder(std::move(folder)), m_passwords(std::move(passwords))
{
}

QString TCertificateStore::NormaliseSerial(const QString &serial)
{
    QString digits = serial.toUpper();
    digits.remove(QRegularExpression(QStringLiteral("[:\\s-]")));
    static const QRegularExpression hex(QStringLiteral("^[0-9A-F]+$"));
    if (!hex.match(digits).hasMatch())
        return {};
    qsizetype zeros = 0;
    while (zeros < digits.size() - 1 && digits.at(zeros) == QLatin1Char('0'))
        ++zeros;
    return digits.mid(zeros);
}

QString TCertificateStore::FileFor(const QString &serial) const
{
    const QFileInfoList files =
        QDir(m_folder).entryInfoList({QStringLiteral("*.pfx"), QStringLiteral("*.p12")}, QDir::Files);
    for (const QFileInfo &file : files) {
        if (NormaliseSerial(file.completeBaseName()) == serial)
            return file.filePath();
    }
    return {};
}

QString TCertificateStore::Find(const QString &nrSerie, const QDateTime &now, TClientIdentity &identity) const
{
    const QString serial = NormaliseSerial(nrSerie);
    if (serial.isEmpty())
        return QStringLiteral("Série do certificado digital \"%1\" inválida: esperados dígitos hexadecimais")
            .arg(nrSerie.trimmed());
    const QString path = FileFor(serial);
    if (path.isEmpty())
        return QStringLiteral("Certificado digital de série %1 não encontrado na pasta %2 (esperado %1.pfx)")
            .arg(serial, m_folder);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxPkcs12File)
        return QStringLiteral("Certificado digital de série %1: arquivo %2 não pôde ser lido").arg(serial, path);

    QByteArray password;
    if (const QString failure = m_passwords.Find(serial, password); !failure.isEmpty())
        return failure;
    TClientIdentity found;
    const bool imported = QSslCertificate::importPkcs12(&file, &found.key, &found.certificate, &found.chain, password);
    password.fill('\0');
    if (!imported || found.certificate.isNull() || found.key.isNull())
        return QStringLiteral("Certificado digital de série %1: arquivo %2 não pôde ser aberto"
                              " (senha incorreta, arquivo PKCS#12 inválido ou cifrado com algoritmo antigo, como"
                              " RC2: reexporte-o com o openssl)")
            .arg(serial, path);

    const QString inside = NormaliseSerial(QString::fromLatin1(found.certificate.serialNumber()));
    if (inside != serial)
        return QStringLiteral("Certificado digital de série %1: o arquivo %2 contém o certificado de série %3")
            .arg(serial, path, inside);
    if (now < found.certificate.effectiveDate())
        return QStringLiteral("Certificado digital de série %1 ainda não é válido: válido a partir de %2")
            .arg(serial, Moment(found.certificate.effectiveDate()));
    if (now > found.certificate.expiryDate())
        return QStringLiteral("Certificado digital de série %1 vencido em %2")
            .arg(serial, Moment(found.certificate.expiryDate()));
    identity = std::move(found);
    return {};
}

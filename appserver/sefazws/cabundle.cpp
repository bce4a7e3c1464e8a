#include "cabundle.h"

#include <QFile>

namespace {
constexpr qint64 MaxBundle = 8 * 1024 * 1024;
} // namespace

QString LoadCaBundle(const QString &path, QList<QSslCertificate> &certificates)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("Cadeia de autoridades certificadoras %1 não pôde ser lida: %2").arg(path, file.errorString());
    if (file.size() > MaxBundle)
        return QStringLiteral("Cadeia de autoridades certificadoras %1 excede %2 bytes").arg(path).arg(MaxBundle);
    certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (certificates.isEmpty())
        return QStringLiteral("Cadeia de autoridades certificadoras %1 não contém certificados PEM").arg(path);
    return {};
}

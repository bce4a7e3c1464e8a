#include "sefazwsconfig.h"

#include <QFileInfo>

#include "cabundle.h"
#include "endpointtable.h"
#include "passwordsource.h"

namespace {
constexpr qint64 MinReplyBytes = 4 * 1024;
} // namespace

QString TSefazWsConfig::Validate() const
{
    if (certificateDir.isEmpty() || !QFileInfo(certificateDir).isDir())
        return QStringLiteral("Pasta de certificados digitais \"%1\" não encontrada").arg(certificateDir);
    if (!passwordFile.isEmpty() && !passwordEnv.isEmpty())
        return QStringLiteral("Informe o arquivo de senhas ou a variável de ambiente da senha, não os dois");
    const TPasswordSource passwords =
        passwordEnv.isEmpty() ? TPasswordSource::File(passwordFile) : TPasswordSource::Environment(passwordEnv);
    if (const QString failure = passwords.Check(); !failure.isEmpty())
        return failure;
    QList<QSslCertificate> authorities;
    if (const QString failure = LoadCaBundle(caBundle, authorities); !failure.isEmpty())
        return failure;
    TEndpointTable table;
    if (const QString failure = table.Load(endpointTable); !failure.isEmpty())
        return failure;
    if (connectTimeoutMs <= 0 || totalTimeoutMs <= 0)
        return QStringLiteral("Tempos de conexão (%1 ms) e total (%2 ms) devem ser positivos")
            .arg(connectTimeoutMs)
            .arg(totalTimeoutMs);
    if (connectTimeoutMs > totalTimeoutMs)
        return QStringLiteral("Tempo de conexão (%1 ms) maior que o tempo total (%2 ms)")
            .arg(connectTimeoutMs)
            .arg(totalTimeoutMs);
    if (maxReplyBytes < MinReplyBytes)
        return QStringLiteral("Limite de resposta de %1 bytes: o mínimo é %2").arg(maxReplyBytes).arg(MinReplyBytes);
    return {};
}

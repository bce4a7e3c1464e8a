// The operator's texts of the link to the application server: addresses,
// socket faults, seconds, a server's sentence used as a cause.
#include "netconnection_p.h"

namespace NetLink {

QString FormatAddress(const QString &host, int port)
{
    const QString shown = host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('['))
                              ? QStringLiteral("[%1]").arg(host)
                              : host;
    return QStringLiteral("%1:%2").arg(shown).arg(port);
}

QString SocketCause(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QStringLiteral("conexão recusada");
    case QAbstractSocket::RemoteHostClosedError:
        return QStringLiteral("conexão encerrada pelo servidor");
    case QAbstractSocket::HostNotFoundError:
        return QStringLiteral("servidor não encontrado");
    case QAbstractSocket::SocketTimeoutError:
        return QStringLiteral("tempo de conexão esgotado");
    case QAbstractSocket::NetworkError:
        return QStringLiteral("rede inacessível");
    case QAbstractSocket::SocketAccessError:
        return QStringLiteral("acesso à rede negado pelo sistema");
    case QAbstractSocket::SocketResourceError:
        return QStringLiteral("recursos de rede esgotados");
    case QAbstractSocket::UnsupportedSocketOperationError:
        return QStringLiteral("tipo de endereço não suportado");
    case QAbstractSocket::SslHandshakeFailedError:
        return QStringLiteral("falha na negociação da conexão segura (TLS)");
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return QStringLiteral("falha interna da conexão segura (TLS)");
    case QAbstractSocket::ProxyConnectionRefusedError:
    case QAbstractSocket::ProxyConnectionClosedError:
    case QAbstractSocket::ProxyConnectionTimeoutError:
    case QAbstractSocket::ProxyNotFoundError:
    case QAbstractSocket::ProxyProtocolError:
    case QAbstractSocket::ProxyAuthenticationRequiredError:
        return QStringLiteral("falha no proxy de rede");
    default:
        return QStringLiteral("falha de rede (código %1)").arg(int(error));
    }
}

QString Seconds(int ms)
{
    if (ms % 1000 == 0)
        return QString::number(ms / 1000);
    QString text = QString::number(ms / 1000.0, 'f', 3);
    while (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    return text.replace(QLatin1Char('.'), QLatin1Char(','));
}

const QString AuthFailedText = QStringLiteral("Usuário ou senha inválidos no servidor de aplicação.");

QString AsCause(QString text)
{
    text = text.trimmed();
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    if (!text.isEmpty())
        text[0] = text.at(0).toLower();
    return text;
}

} // namespace NetLink

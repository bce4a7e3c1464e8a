// A list of application servers as the host's settings write it.
#include "netconnection.h"

#include <QStringList>

QList<TServerAddress> ParseServerList(const QString &list, int defaultPort, QString &problem)
{
    QList<TServerAddress> servers;
    problem.clear();
    const QStringList entries = list.split(QLatin1Char(','));
    for (const QString &raw : entries) {
        const QString entry = raw.trimmed();
        if (entry.isEmpty())
            continue;
        TServerAddress server{entry, defaultPort};
        QString portText;
        if (entry.startsWith(QLatin1Char('['))) {
            const qsizetype close = entry.indexOf(QLatin1Char(']'));
            const QString rest = close < 0 ? QString() : entry.mid(close + 1);
            if (close < 2 || !(rest.isEmpty() || rest.startsWith(QLatin1Char(':')))) {
                problem = QStringLiteral("endereço \"%1\" inválido na lista de servidores").arg(entry);
                return {};
            }
            server.host = entry.mid(1, close - 1);
            if (!rest.isEmpty())
                portText = rest.mid(1);
        } else if (entry.count(QLatin1Char(':')) == 1) {
            const qsizetype colon = entry.indexOf(QLatin1Char(':'));
            server.host = entry.left(colon).trimmed();
            portText = entry.mid(colon + 1);
            if (server.host.isEmpty()) {
                problem = QStringLiteral("endereço \"%1\" sem servidor na lista de servidores").arg(entry);
                return {};
            }
        } // more colons: an IPv6 address without a port
        if (!portText.isNull()) {
            bool ok = false;
            server.port = portText.trimmed().toInt(&ok);
            if (!ok || server.port <= 0 || server.port > 65535) {
                problem = QStringLiteral("porta \"%1\" inválida em \"%2\" na lista de servidores")
                              .arg(portText, entry);
                return {};
            }
        }
        servers.append(server);
    }
    if (servers.isEmpty())
        problem = QStringLiteral("endereço do servidor não informado");
    return servers;
}

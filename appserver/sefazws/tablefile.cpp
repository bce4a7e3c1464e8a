#include "tablefile.h"

#include <QFile>
#include <QRegularExpression>

QString ReadTableFile(const QString &path, const QString &what,
                      const std::function<QString(const QStringList &words)> &parse)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("%1 %2 não pôde ser lida: %3").arg(what, path, file.errorString());
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    int number = 0;
    while (!file.atEnd()) {
        ++number;
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (const QString reason = parse(line.split(blanks)); !reason.isEmpty())
            return QStringLiteral("%1 %2, linha %3: %4").arg(what, path).arg(number).arg(reason);
    }
    return {};
}

#include "tablefile.h"

#include <QFile>
#include <QRegularExpression>

TTableError ReadTableFile(const QString &path, const std::function<QString(const QStringList &words)> &parse)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {0, file.errorString()};
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    int number = 0;
    while (!file.atEnd()) {
        ++number;
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (QString reason = parse(line.split(blanks)); !reason.isEmpty())
            return {number, reason};
    }
    return {};
}

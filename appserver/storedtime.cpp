// The stored times' one text form and their zones.
#include "storedtime.h"

namespace StoredTime {

namespace {
const QString Format = QStringLiteral("yyyy-MM-ddTHH:mm:ss");
}

QString Local(const QDateTime &time)
{
    return time.toLocalTime().toString(Format);
}

QString LocalNow()
{
    return Local(QDateTime::currentDateTime());
}

QString Utc(const QDateTime &time)
{
    return time.toUTC().toString(Format);
}

QDateTime FromUtc(const QString &text)
{
    QDateTime time = QDateTime::fromString(text, Format);
    time.setTimeSpec(Qt::UTC);
    return time;
}

} // namespace StoredTime

#include "hostutils.h"

bool EmptyString(const QString &text)
{
    return text.trimmed().isEmpty();
}

QString Ajusta(const QString &code, int width)
{
    const QString trimmed = code.trimmed();
    if (trimmed.isEmpty())
        return trimmed;
    // rightJustified pads only; with truncate false a wider code stays whole.
    return trimmed.rightJustified(width, QLatin1Char('0'));
}

#pragma once

#include <QString>

#include "host_global.h"

// True when the text holds no value: empty or only blanks.
HOST_EXPORT bool EmptyString(const QString &text);

// The code as the ERP stores it: trimmed and left-padded with zeros to
// `width`. A code already as wide or wider is returned trimmed, uncut.
HOST_EXPORT QString Ajusta(const QString &code, int width);

template <class T>
T iif(bool condition, const T &whenTrue, const T &whenFalse)
{
    return condition ? whenTrue : whenFalse;
}

inline QString iif(bool condition, const char *whenTrue, const QString &whenFalse)
{
    return condition ? QString::fromUtf8(whenTrue) : whenFalse;
}

inline QString iif(bool condition, const QString &whenTrue, const char *whenFalse)
{
    return condition ? whenTrue : QString::fromUtf8(whenFalse);
}

// The NF-e access key's format and check digit.
#include "accesskey.h"

namespace Nfe {

namespace {

bool IsKeyChar(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z');
}

bool AllKeyChars(QStringView text)
{
    for (const QChar c : text) {
        if (!IsKeyChar(c))
            return false;
    }
    return true;
}

} // namespace

bool IsKeyFormat(QStringView key)
{
    return key.size() == KeyLength && AllKeyChars(key);
}

int KeyCheckDigit(QStringView first43)
{
    // The character test keeps every value in the sum between 0 ('0') and 42 ('Z'), so no
    // character can subtract from it.
    if (first43.size() != KeyLength - 1 || !AllKeyChars(first43))
        return -1;
    int sum = 0;
    int weight = 2;
    for (qsizetype i = first43.size() - 1; i >= 0; --i) {
        sum += (first43.at(i).unicode() - u'0') * weight;
        weight = weight == 9 ? 2 : weight + 1;
    }
    const int remainder = sum % 11;
    // A remainder of 1 would give 10, which does not fit one digit, hence 0; a remainder of 3
    // gives 8.
    return remainder < 2 ? 0 : 11 - remainder;
}

bool HasValidCheckDigit(QStringView key)
{
    if (!IsKeyFormat(key))
        return false;
    const QChar last = key.at(KeyLength - 1);
    // The format admits a letter in last place, so the digit test comes first.
    return last >= u'0' && last <= u'9' && KeyCheckDigit(key.left(KeyLength - 1)) == last.unicode() - u'0';
}

QString KeyIssuer(QStringView key)
{
    // The CNPJ starts at offset 6, after cUF (2) and AAMM (4).
    return IsKeyFormat(key) ? key.mid(6, 14).toString() : QString();
}

} // namespace Nfe

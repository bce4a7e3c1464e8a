#pragma once

#include <QString>
#include <QStringView>

// The NF-e access key (chNFe): 44 characters, cUF (2) · AAMM (4) · the
// issuer's CNPJ (14) · model (2) · series (3) · number (9) · emission type
// (1) · cNF (8) · check digit (1). Since the alphanumeric CNPJ the CNPJ part
// may hold capital letters, so a key is always text, never a number.
namespace Nfe {

inline constexpr int KeyLength = 44;

// 44 characters of [0-9A-Z]: what may be sent to the authority.
bool IsKeyFormat(QStringView key);

// The check digit of the key's first 43 characters (weights 2 to 9 from the
// right, a letter worth its ASCII code less 48; 0 when the remainder is 0
// or 1, else 11 less it); -1 when they are not 43 of [0-9A-Z].
int KeyCheckDigit(QStringView first43);

// IsKeyFormat, and its last character is the check digit of the others.
bool HasValidCheckDigit(QStringView key);

// The issuer's CNPJ as the key holds it (14 characters); empty for a text
// that is not a key.
QString KeyIssuer(QStringView key);

} // namespace Nfe

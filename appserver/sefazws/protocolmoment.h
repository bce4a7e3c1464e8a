#pragma once

#include <QString>

// The authority's moments (dhRecbto, dhRegEvento: "2026-03-16T10:15:22-03:00")
// as the packets carry them to the operator: "16/03/2026 10:15:22", 19
// characters, on the clock of the offset the authority gave (an AM invoice
// at -04:00 reads 10:15:22, not 11:15:22). The zone itself does not fit the
// packets' 19 characters and is dropped.
namespace ProtocolMoment {

// `value` as AAAA-MM-DDThh:mm:ss, optionally with fractions of a second and
// a zone (Z or ±hh:mm); empty when it is not a valid date and time.
QString ForOperator(const QString &value);

} // namespace ProtocolMoment

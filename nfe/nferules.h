#pragma once

#include <QString>
#include <QStringView>

// What the authority's status codes mean for an invoice as the ERP keeps
// it: the status letter a code stands for, the changes of stored status
// that reconciliation may offer, and the code for "not in the authority's
// database". The screen decides on these to ask the operator; the
// application server decides on the same to accept or refuse a write.
namespace Nfe {

// The letter of a code that stands for no invoice status.
inline constexpr QLatin1StringView NoLetter{"X"};

// "A" (authorised), "C" (cancelled), "D" (denied) for the codes that say
// so, NoLetter for any other code, a text that is not a number included.
// 150 (authorised late) reads as 100 and 303 (recipient not enabled in its
// state) as the other denials.
QString LetterForCode(QStringView code);

// Reconciliation offers only these changes of the stored status: an
// accepted invoice may become cancelled; a rejected or transmitted one
// accepted or denied.
bool TransitionOffered(QStringView stored, QStringView authority);

// A stored status letter as texts for operators name it ("aceita",
// "transmitida", ...); "sem situação" for none, the letter quoted for an
// unknown one.
QString StatusName(const QString &letter);

// The authority's answer that it does not hold the NF-e (217).
bool IsNotFoundCode(QStringView code);

// The code a failure text begins with ("217 - Rejeição: ..."), as a code
// text; empty when it begins with no three digits.
QString LeadingCode(QStringView message);

} // namespace Nfe

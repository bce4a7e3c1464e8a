#pragma once

#include <QString>

#include "authority.h"
#include "periodstorage.h"

// What a period run makes of the authority's answer on one invoice: the
// kind of its row (PeriodStorage::TFinding::tipo) and the text the clerk
// reads, from the invoice's stored status and the answer, by the rules the
// status screen reconciles one invoice with (Nfe::TransitionOffered).
namespace PeriodFinding {

// A 656: the issuer is paused, the invoice asked again later.
bool ConsumoIndevido(const TSefazAnswer &answer);
// The authority's own answer that it does not hold the key (217).
bool NotHeld(const TSefazAnswer &answer);

// The row of an invoice stored as `stored` on the authority's answer.
PeriodStorage::TFinding FromAnswer(const QString &stored, const TSefazAnswer &answer);
// The same on an answer a row already holds (letter, code and protocol).
PeriodStorage::TFinding FromStored(const QString &stored, const PeriodStorage::TFinding &answer);

} // namespace PeriodFinding

#pragma once

// The benchmarks themselves, each measure beside its floor, registered for
// one generated database.

#include <string>

#include "benchenv.h"
#include "erpgen.h"

namespace KvBench {

// "/1000000": the scale's part of a benchmark's name.
std::string Tag(int invoices);

TErpScale ScaleOf(int invoices);

void RegisterFor(TScaleEnv *env, bool large);

} // namespace KvBench

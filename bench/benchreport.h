#pragma once

// The report of the benchmarks: the ratios of the large database beside
// their goals, every measure, and how they grow with the database.

#include <QString>

namespace KvBench {

// Prints and writes the ratios of the large database and the growth table.
QString Report();

} // namespace KvBench

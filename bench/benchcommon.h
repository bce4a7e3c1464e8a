#pragma once

// What every part of the benchmarks shares: the operator they log in as,
// the module they call, how often each measure repeats.

#include <QString>

namespace KvBench {

extern const QString Operador;
extern const QString Senha;
extern const QString ModuleName;

// Each benchmark runs this many times; the report gives the least and the
// median of them.
extern int g_repetitions;
// Worker threads of the in-process server: the production default unless
// --workers says otherwise.
extern int g_workers;

} // namespace KvBench

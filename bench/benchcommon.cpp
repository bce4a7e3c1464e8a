// What every part of the benchmarks shares.

#include "benchcommon.h"

namespace KvBench {

const QString Operador = QStringLiteral("BENCH");
const QString Senha = QStringLiteral("bench-senha");
const QString ModuleName = QStringLiteral("KVT83000.rdmSituacao");
int g_repetitions = 5;
int g_workers = 1;

} // namespace KvBench

// What every part of the benchmarks shares.

#include "benchcommon.h"

#include "statusmodulename.h"

namespace KvBench {

const QString Operador = QStringLiteral("BENCH");
const QString Senha = QStringLiteral("bench-senha");
const QString ModuleName = QString::fromLatin1(StatusModule::Name);
int g_repetitions = 5;
int g_workers = 1;

} // namespace KvBench

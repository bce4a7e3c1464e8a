// A minimal screen package for the loader's tests. Each entry appends its
// letter to the environment variable KV_TESTPACKAGE_LOG, which outlives
// the library's unload.
#include <QtCore/qglobal.h>

#include "packageloader.h"

namespace {
void Log(char entry)
{
    qputenv("KV_TESTPACKAGE_LOG", qgetenv("KV_TESTPACKAGE_LOG") + entry);
}

void UnitInit() {}
void UnitFinal() {}
const TPackageUnit Units[] = {{"TestUnit", &UnitInit, &UnitFinal}};
const TPackageInfoTable Table = {1, Units};
} // namespace

extern "C" {
Q_DECL_EXPORT void Initialize() { Log('I'); }
Q_DECL_EXPORT void Finalize() { Log('F'); }
Q_DECL_EXPORT const TPackageInfoTable *GetPackageInfoTable() { return &Table; }
#ifndef TESTPACKAGE_WITHOUT_INIPROC
Q_DECL_EXPORT void IniProc() { Log('P'); }
#endif
}

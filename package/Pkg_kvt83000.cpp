// The package's entry points: load and unload, its unit table and IniProc,
// which the host's menu calls to open the screen.
#include "Cli_kvt83000.h"

#include "packageloader.h"

#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

#include <dlfcn.h>

namespace {

void PackageUnitInitialization()
{
}

void PackageUnitFinalization()
{
}

// The screen unit comes last.
const TPackageUnit g_units[] = {
    {"Pkg_kvt83000", PackageUnitInitialization, PackageUnitFinalization},
    {"Cli_kvt83000", Cli_kvt83000_Initialization, Cli_kvt83000_Finalization},
};
const TPackageInfoTable g_infoTable = {int(sizeof g_units / sizeof g_units[0]), g_units};

// Attach: a language resource file of the package's base name beside the
// library replaces the built-in texts.
__attribute__((constructor)) void PackageAttach()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&PackageAttach), &info) == 0 || !info.dli_fname)
        return;
    const QFileInfo library(QString::fromLocal8Bit(info.dli_fname));
    const QString resource = library.absoluteDir().filePath(library.completeBaseName() + QStringLiteral(".lng"));
    if (QFileInfo::exists(resource))
        Cli_kvt83000_SetLanguageResource(resource);
}

__attribute__((destructor)) void PackageDetach()
{
    Cli_kvt83000_SetLanguageResource(QString());
}

} // namespace

extern "C" {

Q_DECL_EXPORT void IniProc()
{
    CriaSituacao();
}

Q_DECL_EXPORT const TPackageInfoTable *GetPackageInfoTable()
{
    return &g_infoTable;
}

Q_DECL_EXPORT void Initialize()
{
    for (const TPackageUnit &unit : g_units)
        if (unit.initialization)
            unit.initialization();
}

Q_DECL_EXPORT void Finalize()
{
    for (int i = g_infoTable.unitCount - 1; i >= 0; --i)
        if (g_units[i].finalization)
            g_units[i].finalization();
}

} // extern "C"

// The package's entry points: load and unload, its unit table and IniProc,
// which the host's menu calls to open the screen.
#include "Cli_kvt83000.h"

#include "packageentry.h"

namespace {

// An address inside this library, for the host to find the library's file.
const char g_anchor = 0;

// The screen unit comes last.
const TPackageUnit g_units[] = {
    {"Pkg_kvt83000", PackageUnitWithoutState, PackageUnitWithoutState},
    {"Cli_kvt83000", Cli_kvt83000_Initialization, Cli_kvt83000_Finalization},
};
const TPackageInfoTable g_infoTable = {int(sizeof g_units / sizeof g_units[0]), g_units};

// Attach: a language resource file of the package's base name beside the
// library replaces the built-in texts.
__attribute__((constructor)) void PackageAttach()
{
    const QString resource = PackageLanguageResource(&g_anchor);
    if (!resource.isEmpty())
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
    PackageInitializeUnits(g_infoTable);
}

Q_DECL_EXPORT void Finalize()
{
    PackageFinalizeUnits(g_infoTable);
}

} // extern "C"

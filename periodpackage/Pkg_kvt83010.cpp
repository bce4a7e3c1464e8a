// The period reconciliation package's entry points: load and unload, its
// unit table and IniProc, which the host's menu calls to open the screen.
#include "Cli_kvt83010.h"

#include "packageloader.h"

#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

#if defined(Q_OS_WIN)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

// The path of this library, wherever the host loaded it from. Qt answers
// that only for the program (applicationFilePath), so this one question
// goes to the platform, here and nowhere else.
QString ThisLibraryFile()
{
    static const char anchor = 0;
#if defined(Q_OS_WIN)
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&anchor), &module))
        return QString();
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    return length == 0 || length == MAX_PATH ? QString() : QString::fromWCharArray(path, int(length));
#else
    Dl_info info{};
    if (dladdr(&anchor, &info) == 0 || !info.dli_fname)
        return QString();
    return QString::fromLocal8Bit(info.dli_fname);
#endif
}

// The package unit has no state of its own: its entries are in the table
// only so that the run time meets the units in their order.
void PackageUnitInitialization()
{
}

void PackageUnitFinalization()
{
}

// The screen unit comes last.
const TPackageUnit g_units[] = {
    {"Pkg_kvt83010", PackageUnitInitialization, PackageUnitFinalization},
    {"Cli_kvt83010", Cli_kvt83010_Initialization, Cli_kvt83010_Finalization},
};
const TPackageInfoTable g_infoTable = {int(sizeof g_units / sizeof g_units[0]), g_units};

// Attach: a language resource file of the package's base name beside the
// library replaces the built-in texts.
__attribute__((constructor)) void PackageAttach()
{
    const QString file = ThisLibraryFile();
    if (file.isEmpty())
        return;
    const QFileInfo library(file);
    const QString resource = library.absoluteDir().filePath(library.completeBaseName() + QStringLiteral(".lng"));
    if (QFileInfo::exists(resource))
        Cli_kvt83010_SetLanguageResource(resource);
}

__attribute__((destructor)) void PackageDetach()
{
    Cli_kvt83010_SetLanguageResource(QString());
}

} // namespace

extern "C" {

Q_DECL_EXPORT void IniProc()
{
    CriaConciliacao();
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

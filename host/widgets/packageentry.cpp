#include "packageentry.h"

#include "messages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>

#if defined(Q_OS_WIN)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

// Qt answers the file only for the program (applicationFilePath), so this
// one question goes to the platform, here and nowhere else.
QString PackageLibraryFile(const void *anchor)
{
#if defined(Q_OS_WIN)
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(anchor), &module))
        return QString();
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    return length == 0 || length == MAX_PATH ? QString() : QString::fromWCharArray(path, int(length));
#else
    Dl_info info{};
    if (dladdr(anchor, &info) == 0 || !info.dli_fname)
        return QString();
    return QString::fromLocal8Bit(info.dli_fname);
#endif
}

QString PackageLanguageResource(const void *anchor)
{
    const QString file = PackageLibraryFile(anchor);
    if (file.isEmpty())
        return QString();
    const QFileInfo library(file);
    const QString resource = library.absoluteDir().filePath(library.completeBaseName() + QStringLiteral(".lng"));
    return QFileInfo::exists(resource) ? resource : QString();
}

void PackageUnitWithoutState()
{
}

void PackageInitializeUnits(const TPackageInfoTable &table)
{
    for (int i = 0; i < table.unitCount; ++i)
        if (table.units[i].initialization)
            table.units[i].initialization();
}

void PackageFinalizeUnits(const TPackageInfoTable &table)
{
    for (int i = table.unitCount - 1; i >= 0; --i)
        if (table.units[i].finalization)
            table.units[i].finalization();
}

void TPackageLanguage::Set(const QString &path)
{
    delete m_path;
    m_path = path.isEmpty() ? nullptr : new QString(path);
}

QStringList TPackageLanguage::Messages(const QString &builtIn) const
{
    if (m_path) {
        QFile file(*m_path);
        if (file.open(QIODevice::ReadOnly))
            return TMessages::ParseResource(file.readAll());
    }
    QFile table(builtIn);
    if (!table.open(QIODevice::ReadOnly))
        return {};
    return TMessages::ParseResource(table.readAll());
}

QString TPackageLanguage::Fill(QString text, const QStringList &values)
{
    qsizetype from = 0;
    for (const QString &value : values) {
        const qsizetype at = text.indexOf(QLatin1String("%s"), from);
        if (at < 0)
            break;
        text.replace(at, 2, value);
        from = at + value.size();
    }
    return text;
}

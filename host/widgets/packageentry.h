#pragma once

#include <QString>
#include <QStringList>

#include "host_global.h"
#include "packageloader.h"

// What every screen package's entry points do alike, so that a package
// keeps only its own unit table, its language hook and its IniProc.

// The file of the library that holds `anchor`, an address inside it (a
// package passes one of its own objects), wherever the host loaded it
// from; empty when the platform does not say.
HOST_EXPORT QString PackageLibraryFile(const void *anchor);

// The language resource file of that library's base name beside it
// (".lng"), or empty when there is none.
HOST_EXPORT QString PackageLanguageResource(const void *anchor);

// The entries of a package's own unit, which has no state: it is in the
// table only so that the run time meets the units in their order.
HOST_EXPORT void PackageUnitWithoutState();

// The unit table's walks: initialisation in table order, finalisation in
// reverse order.
HOST_EXPORT void PackageInitializeUnits(const TPackageInfoTable &table);
HOST_EXPORT void PackageFinalizeUnits(const TPackageInfoTable &table);

// The language resource file a package's attach entry found, kept for its
// screen unit's message table. Meant for an object of static storage:
// it has no destructor to run, since the detach entry may set it after
// static objects are gone.
class HOST_EXPORT TPackageLanguage {
public:
    void Set(const QString &path); // empty: none
    // The resource's message table when one is set and readable, else the
    // built-in one at builtIn (a Qt resource path).
    QStringList Messages(const QString &builtIn) const;
    // A text of the table with its "%s" placeholders filled in order.
    static QString Fill(QString text, const QStringList &values);

private:
    QString *m_path = nullptr;
};

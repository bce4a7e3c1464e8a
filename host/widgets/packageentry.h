#pragma once

#include <QString>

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

// The unit table's walks: initialisation in table order, finalisation in
// reverse order.
HOST_EXPORT void PackageInitializeUnits(const TPackageInfoTable &table);
HOST_EXPORT void PackageFinalizeUnits(const TPackageInfoTable &table);

#pragma once

#include <QLibrary>
#include <QString>

#include "host_global.h"

// Entry of a package's unit table: its units, initialised in table order
// at load and finalised in reverse order at unload.
struct TPackageUnit {
    const char *name;
    void (*initialization)();
    void (*finalization)();
};

struct TPackageInfoTable {
    int unitCount;
    const TPackageUnit *units;
};

extern "C" {
using TInitializeProc = void (*)();
using TFinalizeProc = void (*)();
using TGetPackageInfoTableProc = const TPackageInfoTable *(*)();
using TIniProc = void (*)();
}

// Loads a screen package through the dynamic loader and keeps its state:
// Unloaded -> Loaded (library in, exports resolved) -> Initialized (load
// entry run) -> Finalized (unload entry run, library out). Each step checks
// the state and keeps an error text naming what failed.
class HOST_EXPORT TPackageLoader {
public:
    enum class State { Unloaded, Loaded, Initialized, Finalized, Failed };

    explicit TPackageLoader(QString libraryPath);
    ~TPackageLoader(); // unloads when still loaded

    bool Load();       // resolves IniProc, Initialize, Finalize, GetPackageInfoTable, runs Initialize
    bool Unload();     // runs Finalize, unloads
    void IniProc();    // calls the package's IniProc; failures pass on
    const TPackageInfoTable *InfoTable() const;

    State CurrentState() const { return m_state; }
    QString ErrorString() const { return m_error; }
    QString LibraryPath() const { return m_library.fileName(); }

private:
    bool Fail(const QString &error);
    QLibrary m_library;
    State m_state = State::Unloaded;
    QString m_error;
    TInitializeProc m_initialize = nullptr;
    TFinalizeProc m_finalize = nullptr;
    TGetPackageInfoTableProc m_infoTable = nullptr;
    TIniProc m_iniProc = nullptr;
};

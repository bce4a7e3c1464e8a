#pragma once

// What the screens' tests do alike around the screen they open: the ERP
// it reads, the working context, the application server on loopback and
// the host's window. The helpers that assert go inside
// ASSERT_NO_FATAL_FAILURE, so that a failure stops the caller too.

#include <QDir>
#include <QString>

#include <memory>

class IAuthenticator;
class IRemoteModule;
class TfrmDadosRel;
class THostMainWindow;
class TRpcServer;
class TScriptedDialogs;
class TTestDatabase;

// The demo's schema and data through a connection of that name, left
// open; with the reader's grants when asked.
void LoadDemoErp(const TTestDatabase &database, const QString &connection, bool grantReader);

// The demo's working context, its application server on this machine at
// `port`.
void UseDemoContext(quint16 port);

// A server on loopback, on a free port, offering `module` to the logins
// `operators` accepts.
void ServeOnLoopback(std::unique_ptr<TRpcServer> &server, IRemoteModule *module, IAuthenticator *operators);

// The host's window shown and exposed, its dialogs scripted.
void ShowHostWindow(std::unique_ptr<TScriptedDialogs> &dialogs, std::unique_ptr<THostMainWindow> &window);

// The first column of the first row `sql` gives with :K bound to `key`,
// through the connection of that name, or "<none>".
QString StoredValue(const QString &connection, const QString &sql, const QString &key);

// The ERP's test database dropped with its connection of that name, when
// there is one.
void DropErp(std::unique_ptr<TTestDatabase> &erp, const QString &connection);

// A screen closed as its window's close button does (the form itself when
// it has no window), then what its closing posted run.
void CloseScreenWindow(TfrmDadosRel *form);

// Posted deletions and the events they bring, `rounds` times.
void LetDeletionsRun(int rounds);

#ifdef KV_BIN_DIR_DEFAULT
// A file the build puts beside its programs, the screens' packages among
// them: in KV_BIN_DIR, else in the build's own folder of programs (known to
// the test programs only).
inline QString BuiltFile(const QString &name)
{
    return QDir(qEnvironmentVariable("KV_BIN_DIR", QStringLiteral(KV_BIN_DIR_DEFAULT))).filePath(name);
}
#endif

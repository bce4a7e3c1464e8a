#pragma once

#include <QMainWindow>

#include "host_global.h"

class QMdiArea;
class QMdiSubWindow;
class TPackageLoader;

// The ERP's MDI main window. Its "Faturamento" menu opens the screens of
// the loaded packages.
class HOST_EXPORT THostMainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit THostMainWindow(QWidget *parent = nullptr);
    ~THostMainWindow() override;

    static THostMainWindow *Instance();

    QMdiArea *MdiArea() const { return m_mdi; }
    QMdiSubWindow *AddMdiChild(QWidget *form);

    // Loads a package and adds a menu item that calls its IniProc; false
    // with the loader's error shown when it cannot.
    bool AddPackage(const QString &libraryPath, const QString &menuCaption);
    TPackageLoader *Package(int index) const;
    // Runs what the menu item of package `index` runs.
    void OpenScreen(int index);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    QMdiArea *m_mdi;
    QList<TPackageLoader *> m_packages;
};

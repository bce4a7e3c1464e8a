#include "mainwindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>

#include "dialogs.h"
#include "guard.h"
#include "packageloader.h"

namespace {
THostMainWindow *g_instance = nullptr;
const QString PackageMenu = QStringLiteral("mnuFaturamento");
} // namespace

THostMainWindow::THostMainWindow(QWidget *parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("frmPrincipal"));
    setWindowTitle(QStringLiteral("ERP — Sistema de Gestão"));

    m_mdi = new QMdiArea(this);
    m_mdi->setObjectName(QStringLiteral("mdiPrincipal"));
    m_mdi->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_mdi->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setCentralWidget(m_mdi);

    QMenu *billing = menuBar()->addMenu(QStringLiteral("&Faturamento"));
    billing->setObjectName(PackageMenu);

    QMenu *window = menuBar()->addMenu(QStringLiteral("&Janela"));
    window->setObjectName(QStringLiteral("mnuJanela"));
    QAction *cascade = window->addAction(QStringLiteral("&Cascata"));
    cascade->setObjectName(QStringLiteral("actCascata"));
    connect(cascade, &QAction::triggered, m_mdi, &QMdiArea::cascadeSubWindows);
    QAction *tile = window->addAction(QStringLiteral("&Lado a lado"));
    tile->setObjectName(QStringLiteral("actLadoALado"));
    connect(tile, &QAction::triggered, m_mdi, &QMdiArea::tileSubWindows);

    QAction *quit = menuBar()->addAction(QStringLiteral("&Sair"));
    quit->setObjectName(QStringLiteral("actSair"));
    connect(quit, &QAction::triggered, this, &QWidget::close);

    resize(1024, 720);
    g_instance = this;
}

THostMainWindow::~THostMainWindow()
{
    // Screens are code of their packages: they go before the packages do.
    for (QMdiSubWindow *sub : m_mdi->subWindowList())
        delete sub;
    qDeleteAll(m_packages); // each unloads itself when still loaded
    m_packages.clear();
    if (g_instance == this)
        g_instance = nullptr;
}

THostMainWindow *THostMainWindow::Instance()
{
    return g_instance;
}

QMdiSubWindow *THostMainWindow::AddMdiChild(QWidget *form)
{
    const bool fixed = form->minimumSize() == form->maximumSize();
    const QSize size = fixed ? form->size() : form->sizeHint().expandedTo(form->minimumSizeHint());
    form->setFixedSize(size);

    QMdiSubWindow *sub = m_mdi->addSubWindow(
        form, Qt::SubWindow | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                  | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                  | Qt::WindowCloseButtonHint);
    sub->setAttribute(Qt::WA_DeleteOnClose);
    sub->setWindowTitle(form->windowTitle());
    sub->adjustSize();
    sub->setFixedSize(sub->size());
    sub->show();
    m_mdi->setActiveSubWindow(sub);
    return sub;
}

bool THostMainWindow::AddPackage(const QString &libraryPath, const QString &menuCaption)
{
    auto *loader = new TPackageLoader(libraryPath);
    if (!loader->Load()) {
        const QString error = loader->ErrorString();
        delete loader;
        MessageDlg(error, mtError, mbOK, 0);
        return false;
    }
    const int index = int(m_packages.size());
    m_packages.append(loader);

    QMenu *billing = menuBar()->findChild<QMenu *>(PackageMenu);
    QAction *open = billing->addAction(menuCaption);
    open->setObjectName(QStringLiteral("actPackage%1").arg(index));
    connect(open, &QAction::triggered, this, [this, index] { OpenScreen(index); });
    return true;
}

TPackageLoader *THostMainWindow::Package(int index) const
{
    return index >= 0 && index < m_packages.size() ? m_packages.at(index) : nullptr;
}

void THostMainWindow::OpenScreen(int index)
{
    HostGuard([this, index] {
        if (TPackageLoader *loader = Package(index))
            loader->IniProc();
    });
}

void THostMainWindow::closeEvent(QCloseEvent *event)
{
    // The screens close first, running their close handlers; one that
    // refuses keeps the application open.
    QList<QPointer<QMdiSubWindow>> subs;
    for (QMdiSubWindow *sub : m_mdi->subWindowList())
        subs << sub;
    for (const QPointer<QMdiSubWindow> &sub : subs) {
        if (sub && !sub->close() && sub->isVisible()) {
            event->ignore();
            return;
        }
    }
    // Closed screens wait for deferred deletion, which would come after
    // their packages are gone: destroy them now.
    for (const QPointer<QMdiSubWindow> &sub : subs)
        delete sub.data();
    for (TPackageLoader *loader : m_packages)
        if (loader->CurrentState() == TPackageLoader::State::Initialized)
            loader->Unload();
    event->accept();
}

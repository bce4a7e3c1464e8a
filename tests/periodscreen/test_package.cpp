// The period screen's package through the real dynamic loader, and the
// host's menu with both screens.
#include "period_fixture.h"

#include "mainwindow.h"
#include "packageloader.h"

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>

namespace {
QString PackagePath(const char *name)
{
    return BuiltFile(QString::fromLatin1(name));
}

// Reads the object names of the forms now in the host's MDI area, in the order the area reports
// them. A subwindow without a widget is passed over, since asking a null widget for its name would
// crash the test.
QStringList Screens(THostMainWindow &window)
{
    QStringList screens;
    for (QMdiSubWindow *sub : window.MdiArea()->subWindowList())
        if (sub->widget())
            screens << sub->widget()->objectName();
    return screens;
}
} // namespace

using PackageTest = PeriodScreenTest;

TEST_F(PackageTest, LoadsAndOpensOneScreenAtATime)
{
    // The session context goes in before the package is loaded, so that it is there when IniProc
    // opens the screen.
    HostSession::Set(context);
    TPackageLoader loader(PackagePath("Pkg_kvt83010.so"));
    ASSERT_TRUE(loader.Load()) << loader.ErrorString().toStdString();
    const TPackageInfoTable *table = loader.InfoTable();
    ASSERT_NE(table, nullptr);
    // Fatal on purpose: units[0] and units[1] are read next, and a shorter table would be read
    // past its end.
    ASSERT_EQ(table->unitCount, 2);
    EXPECT_STREQ(table->units[0].name, "Pkg_kvt83010");
    EXPECT_STREQ(table->units[1].name, "Cli_kvt83010");

    // The second call must find the screen already open. Comparing with a list of exactly one name
    // catches a duplicate that a mere search for the name would miss.
    loader.IniProc();
    loader.IniProc();
    ASSERT_EQ(Screens(*window), QStringList{"frmConciliacao"});
    window->MdiArea()->subWindowList().first()->close();
    // Closing an MDI child leaves its deletion to the event loop, so the list is read after
    // pending deletions have run.
    LetDeletionsRun(3);
    EXPECT_TRUE(Screens(*window).isEmpty());
    // Opening again after a close shows that the package let go of the first form; a pointer kept
    // to it would stop a new one from being created.
    loader.IniProc();
    ASSERT_EQ(Screens(*window), QStringList{"frmConciliacao"});
    window->MdiArea()->subWindowList().first()->close();
    LetDeletionsRun(3);
    // Unloading waits until the form is gone: its destructor lives in the library, and deleting
    // the form after the unload would run unmapped code.
    EXPECT_TRUE(loader.Unload());
    EXPECT_TRUE(dialogs->shown.isEmpty());
}

TEST_F(PackageTest, TheMenuOpensBothScreensSideBySide)
{
    HostSession::Set(context);
    ASSERT_TRUE(window->AddPackage(PackagePath("Pkg_kvt83000.so"), QStringLiteral("Consulta Situação Nota Fiscal Eletrônica")));
    ASSERT_TRUE(window->AddPackage(PackagePath("Pkg_kvt83010.so"), QStringLiteral("Conciliação de NF-e do Período")));
    auto *menu = window->menuBar()->findChild<QMenu *>(QStringLiteral("mnuFaturamento"));
    ASSERT_NE(menu, nullptr);
    QStringList items;
    for (QAction *action : menu->actions())
        items << action->text();
    EXPECT_EQ(items, (QStringList{"Consulta Situação Nota Fiscal Eletrônica", "Conciliação de NF-e do Período"}));

    // Object names count from zero in the order of AddPackage, so this opens the period screen
    // first. Three triggers with one repeated must still leave two screens.
    menu->findChild<QAction *>(QStringLiteral("actPackage1"))->trigger();
    menu->findChild<QAction *>(QStringLiteral("actPackage0"))->trigger();
    menu->findChild<QAction *>(QStringLiteral("actPackage1"))->trigger();
    QStringList screens = Screens(*window);
    // The screens were opened in the reverse of the menu's order; sorting makes the check
    // independent of how the area orders its children.
    screens.sort();
    EXPECT_EQ(screens, (QStringList{"frmConciliacao", "frmSituacao"}));
    EXPECT_TRUE(dialogs->shown.isEmpty()) << dialogs->Texts().join(QLatin1Char('|')).toStdString();
    window->close();
    LetDeletionsRun(3);
}

TEST_F(PackageTest, LanguageResourceBesideThePackageReplacesTheTexts)
{
    // The package is copied to the temporary directory so the .lng file can lie beside it under
    // the same base name, leaving the built one as it was.
    const QString copy = dir.filePath(QStringLiteral("Pkg_kvt83010.so"));
    ASSERT_TRUE(QFile::copy(PackagePath("Pkg_kvt83010.so"), copy));
    QFile resource(dir.filePath(QStringLiteral("Pkg_kvt83010.lng")));
    ASSERT_TRUE(resource.open(QIODevice::WriteOnly));
    // One line holds a key, a bar and the text. The accents are single bytes, \xe7 for ç and \xe3
    // for ã, not UTF-8, and the message expected below shows them decoded.
    resource.write("Situacao_Inf|Marque uma situa\xe7\xe3o.\r\n");
    // Closed before the load, so the bytes are on disk when the package looks for its texts.
    resource.close();

    HostSession::Set(context);
    TPackageLoader loader(copy);
    ASSERT_TRUE(loader.Load()) << loader.ErrorString().toStdString();
    loader.IniProc();
    auto *screen = window->findChild<TfrmDadosRel *>(QStringLiteral("frmConciliacao"));
    ASSERT_NE(screen, nullptr);
    // With all four boxes cleared no situation is chosen, and the print button answers with the
    // message whose text was replaced.
    for (const char *name : {"chkTransmitida", "chkRejeitada", "chkPendente", "chkAceita"})
        screen->findChild<QCheckBox *>(QString::fromLatin1(name))->setChecked(false);
    screen->sbtPrint->click();
    EXPECT_EQ(dialogs->Texts(), QStringList{QStringLiteral("Marque uma situação.")});
    window->MdiArea()->subWindowList().first()->close();
    LetDeletionsRun(3);
    EXPECT_TRUE(loader.Unload());
}

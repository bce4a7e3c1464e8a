// The package through the real dynamic loader, as the host's menu uses it.
#include "screen_fixture.h"

#include "mainwindow.h"
#include "packageloader.h"

#include <QDir>
#include <QFile>
#include <QMdiArea>
#include <QMdiSubWindow>

namespace {
QString PackagePath()
{
    return BuiltFile(QStringLiteral("Pkg_kvt83000.so"));
}

// Finds the screens by object name through the window's MDI area, so the test needs no symbol of
// the loaded library.
QList<QWidget *> Screens(THostMainWindow &window)
{
    QList<QWidget *> screens;
    for (QMdiSubWindow *sub : window.MdiArea()->subWindowList())
        if (sub->widget() && sub->widget()->objectName() == QLatin1String("frmSituacao"))
            screens << sub->widget();
    return screens;
}
} // namespace

using PackageTest = ScreenTest;

TEST_F(PackageTest, LoadsResolvesAndOpensOneScreen)
{
    HostSession::Set(context);
    TPackageLoader loader(PackagePath());
    ASSERT_TRUE(loader.Load()) << loader.ErrorString().toStdString();
    EXPECT_EQ(loader.CurrentState(), TPackageLoader::State::Initialized);
    const TPackageInfoTable *table = loader.InfoTable();
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->unitCount, 2);
    // The unit looked at is the last entry: with two units, index 1.
    EXPECT_STREQ(table->units[table->unitCount - 1].name, "Cli_kvt83000");

    loader.IniProc();
    // The second call must bring back the open screen, so the count below stays at one.
    loader.IniProc();
    QList<QWidget *> screens = Screens(*window);
    ASSERT_EQ(screens.size(), 1);
    QWidget *first = screens.first();

    // The screen sits inside an MDI subwindow, so its parent is what gets closed. Deletion is
    // deferred, and the events have to run before the screens are counted again.
    first->parentWidget()->close();
    LetDeletionsRun(3);
    EXPECT_TRUE(Screens(*window).isEmpty());

    loader.IniProc();
    screens = Screens(*window);
    ASSERT_EQ(screens.size(), 1);
    // The last screen has to be gone before Unload, because its code is in the library being
    // unloaded.
    screens.first()->parentWidget()->close();
    LetDeletionsRun(3);
    EXPECT_TRUE(loader.Unload());
    EXPECT_TRUE(dialogs->shown.isEmpty());
}

TEST_F(PackageTest, LanguageResourceBesideThePackageReplacesTheTexts)
{
    // The package is copied into the temporary folder so that a resource with the same base name
    // can lie beside it without touching the build folder.
    const QString copy = dir.filePath(QStringLiteral("Pkg_kvt83000.so"));
    ASSERT_TRUE(QFile::copy(PackagePath(), copy));
    QFile resource(dir.filePath(QStringLiteral("Pkg_kvt83000.lng")));
    ASSERT_TRUE(resource.open(QIODevice::WriteOnly));
    resource.write("Filial_Cad|Filial inexistente.\r\n");
    resource.close();

    context.filiProc = QStringLiteral("0099");
    HostSession::Set(context);
    TPackageLoader loader(copy);
    ASSERT_TRUE(loader.Load()) << loader.ErrorString().toStdString();
    EXPECT_THROW(loader.IniProc(), EAbort);
    EXPECT_EQ(dialogs->Texts(), QStringList{QStringLiteral("Filial inexistente.")});
    LetDeletionsRun(3); // the failed form's code lives in the package
    EXPECT_TRUE(Screens(*window).isEmpty());
    EXPECT_TRUE(loader.Unload());
}

TEST(PackageLoaderErrors, MissingLibraryIsNamed)
{
    TPackageLoader loader(QStringLiteral("/nonexistent/Pkg_nada.so"));
    EXPECT_FALSE(loader.Load());
    // Load reports failure by its result, and the text must carry the library's name.
    EXPECT_TRUE(loader.ErrorString().contains(QStringLiteral("Pkg_nada")));
}

/*
 * Checks the host services around the screens: the guard that turns a handler's exception into an
 * error dialog, the message boxes, the loader of screen packages and the main window that offers
 * them in its menu. Most dialogs go to a scripted service that records them, while the Qt message
 * boxes are real and answered by a timer. The packages are real libraries whose entries append a
 * letter to an environment variable, so the order of calls can still be read after the unload. A
 * loader goes through Load, IniProc as often as wanted, then Unload, and IniProc throws outside
 * that span.
 */
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QMdiArea>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "dialogs.h"
#include "guard.h"
#include "hostexceptions.h"
#include "mainwindow.h"
#include "packageloader.h"
#include "qtdialogs.h"
#include "scripted_dialogs.h"
#include "translations.h"

namespace {

TEST(HostGuard, ShowsWhatFailedAndLetsNothingEscape)
{
    const struct {
        const char *name;
        std::function<void()> handler;
        // Texts of the dialogs expected, in order. Empty means none may appear, which holds for an
        // abort as well as for a handler that succeeds.
        QStringList shown;
    } cases[] = {
        {"host error", [] { throw EHostError(QStringLiteral("Filial não cadastrada.")); },
         {QStringLiteral("Filial não cadastrada.")}},
        {"database error", [] { throw EDatabaseError(QStringLiteral("Tabela FILIAL inexistente")); },
         {QStringLiteral("Tabela FILIAL inexistente")}},
        {"abort", [] { throw EAbort(); }, {}},
        {"standard exception", [] { throw std::runtime_error("sem memória"); },
         {QStringLiteral("Falha inesperada: sem memória")}},
        {"anything else", [] { throw 42; }, {QStringLiteral("Falha inesperada: erro desconhecido")}},
        {"no failure", [] {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TScriptedDialogs dialogs;
        EXPECT_NO_THROW(HostGuard(c.handler));
        // The loop below checks nothing when no dialog was shown, so this comparison is what
        // catches a missing one.
        EXPECT_EQ(dialogs.Texts(), c.shown);
        for (const auto &s : dialogs.shown)
            EXPECT_EQ(s.type, mtError);
    }
}

TEST(HostGuard, AFailingErrorDialogDoesNotEscapeEither)
{
    TScriptedDialogs dialogs;
    // Throws while the guard is already showing the first failure. The text is still recorded
    // once, and no second dialog follows for the new exception.
    dialogs.during = [](const TScriptedDialogs::Shown &) { throw std::runtime_error("diálogo"); };
    EXPECT_NO_THROW(HostGuard([] { throw EHostError(QStringLiteral("x")); }));
    EXPECT_EQ(dialogs.Texts(), QStringList{QStringLiteral("x")});
}

TEST(MensErro, ShowsAnErrorAndAbortsOnlyWhenAsked)
{
    TScriptedDialogs dialogs;
    EXPECT_THROW(MensErro(QStringLiteral("Série deve ser informada."), true), EAbort);
    EXPECT_NO_THROW(MensErro(QStringLiteral("aviso"), false));
    // Two dialogs from two calls: the aborting one also shows its message before it throws.
    ASSERT_EQ(dialogs.shown.size(), 2);
    EXPECT_EQ(dialogs.shown[0].type, mtError);
    EXPECT_EQ(dialogs.shown[0].buttons, TMsgDlgButtons(mbOK));
}

// Answers the next modal message box from inside its exec().
void AnswerNextBox(const std::function<void(QMessageBox *)> &answer)
{
    // MessageDlg blocks until its box is closed, so the answer is scheduled before the call and
    // runs inside the box's own event loop. The timer polls every 10 ms because the box does not
    // exist yet when it starts.
    auto *timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, answer] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            // Stopped before the answer runs, so a further tick cannot answer twice. Deletion is
            // deferred because the timer is still emitting its signal here.
            timer->stop();
            timer->deleteLater();
            answer(box);
        }
    });
    timer->start();
}

TEST(QtDialogs, MessageBoxesArePortugueseAndClosingAYesNoBoxIsNo)
{
    // The button texts expected below, Sim and Não, depend on the translations being installed
    // first.
    ASSERT_TRUE(HostInstallTranslations(*qApp));
    TQtDialogService service;

    QString title, name;
    QStringList buttons;
    AnswerNextBox([&](QMessageBox *box) {
        name = box->objectName();
        title = box->windowTitle();
        for (QAbstractButton *b : box->buttons())
            buttons << b->text().remove(QLatin1Char('&'));
        // Closes the box without pressing a button, which must count as No.
        box->close();
    });
    EXPECT_EQ(service.MessageDlg(QStringLiteral("Atualizar a situação?"), mtConfirmation, mbYes | mbNo, 0), mrNo);
    EXPECT_EQ(name, QStringLiteral("MessageDlg"));
    EXPECT_EQ(title, QStringLiteral("Confirmação"));
    // Button order follows the platform's style, so the texts are sorted before they are compared.
    buttons.sort();
    EXPECT_EQ(buttons, (QStringList{"Não", "Sim"}));

    AnswerNextBox([&](QMessageBox *box) {
        title = box->windowTitle();
        box->button(QMessageBox::Yes)->click();
    });
    EXPECT_EQ(service.MessageDlg(QStringLiteral("?"), mtConfirmation, mbYes | mbNo, 0), mrYes);

    AnswerNextBox([&](QMessageBox *box) {
        title = box->windowTitle();
        buttons.clear();
        for (QAbstractButton *b : box->buttons())
            buttons << b->text().remove(QLatin1Char('&'));
        box->button(QMessageBox::Ok)->click();
    });
    EXPECT_EQ(service.MessageDlg(QStringLiteral("Falhou."), mtError, mbOK, 0), mrOk);
    EXPECT_EQ(title, QStringLiteral("Erro"));
    EXPECT_EQ(buttons, QStringList{"OK"});
}

// What the test package's entries logged since the last call.
QByteArray TakePackageLog()
{
    const QByteArray log = qgetenv("KV_TESTPACKAGE_LOG");
    // Clearing on every read keeps one test's letters out of the next. Tests also call this first
    // to drop whatever earlier ones left.
    qunsetenv("KV_TESTPACKAGE_LOG");
    return log;
}

TEST(PackageLoader, ReportsAMissingLibraryAndAMissingExport)
{
    const struct {
        QString path;
        QString error;
    } cases[] = {
        {QStringLiteral("/nao/existe/libkvt83000.so"),
         QStringLiteral("Pacote não encontrado: /nao/existe/libkvt83000.so")},
        {QStringLiteral(KV_TEST_PACKAGE_NO_INIPROC),
         QStringLiteral("O pacote %1 não exporta IniProc.").arg(QStringLiteral(KV_TEST_PACKAGE_NO_INIPROC))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        TPackageLoader loader(c.path);
        // The missing export is already found by Load, before a screen is asked for.
        EXPECT_FALSE(loader.Load());
        EXPECT_EQ(loader.CurrentState(), TPackageLoader::State::Failed);
        EXPECT_EQ(loader.ErrorString(), c.error);
        EXPECT_THROW(loader.IniProc(), EHostError);
    }
}

TEST(PackageLoader, RunsTheEntriesInOrder)
{
    TakePackageLog();
    TPackageLoader loader(QStringLiteral(KV_TEST_PACKAGE));
    ASSERT_TRUE(loader.Load()) << loader.ErrorString().toStdString();
    EXPECT_EQ(loader.CurrentState(), TPackageLoader::State::Initialized);
    ASSERT_NE(loader.InfoTable(), nullptr);
    EXPECT_EQ(loader.InfoTable()->unitCount, 1);
    EXPECT_STREQ(loader.InfoTable()->units[0].name, "TestUnit");
    loader.IniProc();
    loader.IniProc();
    EXPECT_TRUE(loader.Unload());
    EXPECT_EQ(TakePackageLog(), QByteArray("IPPF"));
    EXPECT_EQ(loader.CurrentState(), TPackageLoader::State::Finalized);
    // The table lies inside the library, so its pointer may not outlive the unload.
    EXPECT_EQ(loader.InfoTable(), nullptr);
    EXPECT_FALSE(loader.Unload());
    EXPECT_THROW(loader.IniProc(), EHostError);
}

TEST(MainWindow, AddsAMenuItemPerPackageAndShowsWhyOneCannotLoad)
{
    TScriptedDialogs dialogs;
    TakePackageLog();
    THostMainWindow main;
    EXPECT_EQ(THostMainWindow::Instance(), &main);
    EXPECT_EQ(main.objectName(), QStringLiteral("frmPrincipal"));
    EXPECT_EQ(main.MdiArea()->objectName(), QStringLiteral("mdiPrincipal"));

    EXPECT_FALSE(main.AddPackage(QStringLiteral(KV_TEST_PACKAGE_NO_INIPROC), QStringLiteral("Outra")));
    ASSERT_EQ(dialogs.shown.size(), 1);
    EXPECT_EQ(dialogs.shown[0].type, mtError);
    EXPECT_TRUE(dialogs.shown[0].text.contains(QStringLiteral("não exporta IniProc")));
    // A package that fails to load takes no number: the next one added still becomes actPackage0
    // and Package(0).
    EXPECT_EQ(main.findChild<QAction *>(QStringLiteral("actPackage0")), nullptr);

    ASSERT_TRUE(main.AddPackage(QStringLiteral(KV_TEST_PACKAGE),
                                QStringLiteral("Consulta Situação Nota Fiscal Eletrônica")));
    auto *open = main.findChild<QAction *>(QStringLiteral("actPackage0"));
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->text(), QStringLiteral("Consulta Situação Nota Fiscal Eletrônica"));
    open->trigger();
    main.close();
    // Adding the package gave I, triggering its menu item P, and closing the window F. The window
    // object still exists after close(), so its package and Instance() can be read below.
    EXPECT_EQ(TakePackageLog(), QByteArray("IPF"));
    EXPECT_EQ(main.Package(0)->CurrentState(), TPackageLoader::State::Finalized);
    EXPECT_EQ(THostMainWindow::Instance(), &main);
}

} // namespace

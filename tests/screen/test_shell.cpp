// The screen's shell: one instance, creation, closing, keys, messages.
#include "screen_fixture.h"

#include "ui_Cli_kvt83000.h"

#include "busy.h"
#include "dateeditplus.h"
#include "dbcontrols.h"
#include "editplus.h"
#include "mainwindow.h"
#include "messages.h"
#include "netconnection.h"
#include "pagecontrol.h"
#include "statusmodulename.h"

#include <QFile>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QTest>
#include <QToolButton>

namespace {
// Counts real windows in the MDI area, independent of boIdCriado and frmSituacao, so the tests can
// check that the flag and the windows agree.
int ScreenCount(THostMainWindow &window)
{
    int count = 0;
    for (QMdiSubWindow *sub : window.MdiArea()->subWindowList())
        if (sub->widget() && sub->widget()->objectName() == QLatin1String("frmSituacao"))
            ++count;
    return count;
}

// Checks the state a newly created screen must have: the first page active, all three pages
// disabled and their fields read-only.
void ExpectFreshPages(TfrmSituacao *f)
{
    TPageControl *pages = f->ui->pgcPadrao;
    EXPECT_EQ(pages->ActivePage(), f->ui->tshAutorizacao);
    EXPECT_EQ(pages->PageCaption(f->ui->tshAutorizacao), QStringLiteral("Autorização/Denegação"));
    for (QWidget *page : {f->ui->tshAutorizacao, f->ui->tshCartaCorrecao, f->ui->tshCancelamento}) {
        EXPECT_FALSE(pages->PageEnabled(page)) << page->objectName().toStdString();
        // The pages show the authority's records; nothing on them is typed.
        const auto edits = page->findChildren<TDBEdit *>();
        const auto memos = page->findChildren<TDBMemo *>();
        // Without this check the loops below would pass on a page where no field was found. Each
        // page needs at least one edit and one memo.
        EXPECT_FALSE(edits.isEmpty() || memos.isEmpty()) << page->objectName().toStdString();
        for (TDBEdit *edit : edits)
            EXPECT_TRUE(edit->isReadOnly()) << edit->objectName().toStdString();
        for (TDBMemo *memo : memos)
            EXPECT_TRUE(memo->isReadOnly()) << memo->objectName().toStdString();
    }
}
} // namespace

using ShellTest = ScreenTest;

TEST_F(ShellTest, SecondIniProcRestoresTheSameInstanceWithTypedValues)
{
    TfrmSituacao *first = Open();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(boIdCriado);
    // The typed number marks the instance: it can only still be there later if the screen was kept
    // and not built again.
    first->medNotaFiscal->SetText(QStringLiteral("777"));
    first->SubWindow()->showMinimized();

    // Must restore the minimized window: the same pointer, still one screen, and 777 still in the
    // field.
    CriaSituacao();

    EXPECT_EQ(frmSituacao.data(), first);
    EXPECT_EQ(ScreenCount(*window), 1);
    EXPECT_FALSE(first->SubWindow()->isMinimized());
    EXPECT_EQ(first->medNotaFiscal->Text(), QStringLiteral("777"));
    EXPECT_TRUE(dialogs->shown.isEmpty());
}

TEST_F(ShellTest, ClosingLetsTheNextIniProcCreateAFreshInstance)
{
    TfrmSituacao *first = Open();
    first->medNotaFiscal->SetText(QStringLiteral("777"));
    // Leaves the first instance on another page, so that ExpectFreshPages shows the second one did
    // not take over its state.
    first->ui->pgcPadrao->SetActivePage(first->ui->tshCancelamento);
    CloseScreen();
    EXPECT_FALSE(boIdCriado);
    EXPECT_EQ(ScreenCount(*window), 0);

    TfrmSituacao *second = Open();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(ScreenCount(*window), 1);
    // The number starts empty, while the branch is filled in from the session's context.
    EXPECT_TRUE(second->medNotaFiscal->Text().isEmpty());
    EXPECT_EQ(second->medCdFilial->Text(), Fx::Filial);
    ExpectFreshPages(second);
}

TEST_F(ShellTest, CreationConnectsToTheContextsApplicationServer)
{
    TfrmSituacao *f = Open();
    EXPECT_EQ(f->netSituacao->Host, context.webUrl);
    EXPECT_EQ(f->netSituacao->Port, context.webPort);
    EXPECT_EQ(f->netSituacao->ServerName, QString::fromLatin1(StatusModule::Name));
    EXPECT_TRUE(f->netSituacao->Connected());
    EXPECT_EQ(f->windowTitle(), QStringLiteral("Consulta Situação Nota Fiscal Eletrônica"));
    EXPECT_EQ(f->lblCodTela->text(), QStringLiteral("KVT83000"));
    EXPECT_EQ(f->sbtPrint->toolTip(), QStringLiteral("Confirmar"));
    // A button without focus policy leaves the focus in the field being edited when it is clicked.
    EXPECT_EQ(f->sbtPrint->focusPolicy(), Qt::NoFocus);
    ExpectFreshPages(f);

    CloseScreen();
    EXPECT_TRUE(dialogs->shown.isEmpty());
}

TEST_F(ShellTest, UnreachableServerStillOpensAndTheFirstCallSaysWhy)
{
    server.reset(); // nothing listens on the context's port any more
    TfrmSituacao *f = Open();
    ASSERT_NE(f, nullptr);
    // A failed connection neither stops the screen from opening nor shows a message; the error
    // waits for the first call.
    EXPECT_FALSE(f->netSituacao->Connected());
    EXPECT_TRUE(dialogs->shown.isEmpty());

    f->medNotaFiscal->SetText(QStringLiteral("123"));
    Focus(f->medNotaFiscal);
    // Moving the focus away starts the lookup. It must fail with exactly one message, take the
    // busy indicator down again and put the focus back on the number.
    Focus(f->medCdEmpresa); // leaving the number lists it through the server
    ASSERT_EQ(dialogs->Texts().size(), 1);
    EXPECT_TRUE(dialogs->Texts().first().contains(QStringLiteral("servidor de aplicação")))
        << dialogs->Texts().first().toStdString();
    EXPECT_FALSE(BusyIndicatorVisible());
    EXPECT_EQ(Focused(), QStringLiteral("medNotaFiscal"));
}

TEST_F(ShellTest, FailedShowLeavesNoScreenAndTheNextIniProcStartsAgain)
{
    context.filiProc = QStringLiteral("9999"); // not in FILIAL
    // The inner catch accepts EAbort only, so any other exception leaving Open fails the test,
    // while a plain return is fine as well.
    EXPECT_NO_THROW({
        try {
            Open();
        } catch (const EAbort &) {
        }
    });
    // The flag must be cleared along with the window; if it stayed set, the next call would look
    // for a screen that is gone.
    EXPECT_FALSE(boIdCriado);
    EXPECT_EQ(ScreenCount(*window), 0);
    EXPECT_EQ(dialogs->Texts(), QStringList{QStringLiteral("Filial não cadastrada.")});

    context.filiProc = Fx::Filial;
    TfrmSituacao *f = Open();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ScreenCount(*window), 1);
    EXPECT_EQ(f->edtNmFilial->Text(), QStringLiteral("Matriz São Paulo"));
}

TEST_F(ShellTest, KeysReachTheBaseFormOnlyWhileConfirmIsEnabled)
{
    TfrmSituacao *f = Open();
    Focus(f->medCdFilial);
    QTest::keyClick(f->medCdFilial, Qt::Key_Return);
    EXPECT_EQ(Focused(), QStringLiteral("medCdEmpresa"));

    f->sbtPrint->setEnabled(false);
    // With the confirm button disabled, Escape must be ignored. Running the events first gives a
    // wrongly started close the chance to show.
    QTest::keyClick(f->medCdEmpresa, Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_TRUE(boIdCriado);

    f->sbtPrint->setEnabled(true);
    QTest::keyClick(f->medCdEmpresa, Qt::Key_Escape);
    // Closing deletes the form later, and processEvents alone does not deliver deferred deletions,
    // so they are sent explicitly. Several rounds are run because one deletion can post further
    // events.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }
    EXPECT_FALSE(boIdCriado);
    EXPECT_EQ(ScreenCount(*window), 0);
}

TEST_F(ShellTest, F1OpensTheScreensHelp)
{
    TfrmSituacao *f = Open();
    Focus(f->medCdEmpresa);
    QTest::keyClick(f->medCdEmpresa, Qt::Key_F1);
    ASSERT_FALSE(dialogs->shown.isEmpty());
    // The help call is recorded in the same list as the dialogs, marked by its kind, so the test
    // can read the file and context asked for.
    EXPECT_EQ(dialogs->shown.last().what, QStringLiteral("help"));
    EXPECT_EQ(dialogs->shown.last().text, QStringLiteral("Kvthelp.hlp"));
    EXPECT_EQ(dialogs->shown.last().helpContext, 10914000);
}

TEST(MessageTable, HoldsTheScreensFortyOneEntries)
{
    TMessages messages;
    messages.SetMessages(Cli_kvt83000_Messages());
    EXPECT_EQ(messages.Messages().size(), 41);

    // The single letters are the keys that turn a status into its name. Dt_ini_inv and DtIni_Inv
    // are two separate keys with different texts.
    const struct {
        const char *key;
        const char *text;
    } names[] = {{"A", "ACEITA"}, {"C", "CANCELADA"}, {"D", "DENEGADA"}, {"R", "REJEITADA"},
                 {"T", "TRANSMITIDA"}, {"P", "PENDENTE"},
                 {"Dt_ini_inv", "Data inicial deve ser menor ou igual a data final."},
                 {"DtIni_Inv", "Data do período inicial deve ser menor ou igual a data do período final."},
                 {"NF_NCad", "Nota Fiscal não cadastrada."}};
    for (const auto &n : names)
        EXPECT_EQ(messages.Msg(QString::fromLatin1(n.key)), QString::fromUtf8(n.text)) << n.key;

    const QString atual = messages.Msg(QStringLiteral("Atual_Situ"));
    // One placeholder takes the stored status and the other the authority's, so a filled line
    // reads for example "Situação no Sistema: TRANSMITIDA".
    EXPECT_EQ(atual.count(QStringLiteral("%s")), 2);
    const QStringList lines = atual.split(QStringLiteral("\r\n"));
    ASSERT_EQ(lines.size(), 6);
    EXPECT_TRUE(lines[1].isEmpty());
    EXPECT_EQ(lines[2], QStringLiteral("Situação no Sistema: %s"));
    EXPECT_EQ(lines[3], QStringLiteral("Situação na SEFAZ: %s"));
    EXPECT_TRUE(lines[4].isEmpty());
    // Finds a line feed that follows something other than a carriage return, so the breaks have to
    // be CRLF throughout.
    EXPECT_FALSE(atual.contains(QRegularExpression(QStringLiteral("[^\r]\n"))));
    EXPECT_EQ(messages.Msg(QStringLiteral("SELE_VERSAO")).split(QStringLiteral("\r\n")).size(), 3);
}

TEST_F(ShellTest, LanguageResourceReplacesTheBuiltInTexts)
{
    const QString path = dir.filePath(QStringLiteral("Pkg_kvt83000.lng"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The bytes E7 and E3 are ç and ã in Latin-1 and would be invalid as UTF-8 here, so the
    // expected text appears only if the resource is read in a single-byte encoding.
    file.write(QByteArray("Filial_Cad|Filial inexistente (tradu\xE7\xE3o).\r\nA|ACEITA\r\n"));
    file.close();
    Cli_kvt83000_SetLanguageResource(path);
    context.filiProc = QStringLiteral("9999");
    // Whether Open lets EAbort out does not matter here; only the message shown is checked.
    try {
        Open();
    } catch (const EAbort &) {
    }
    // Runs after the catch, so the path is put back whether or not Open threw, and before the
    // check that may fail.
    Cli_kvt83000_SetLanguageResource(QString());
    EXPECT_EQ(dialogs->Texts(), QStringList{QStringLiteral("Filial inexistente (tradução).")});
}

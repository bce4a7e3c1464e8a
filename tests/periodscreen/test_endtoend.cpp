// End to end on the demo data, on each engine: the period screen in the
// host window, the real status module and period runner over the wire
// protocol, the simulator behind an authority the test may hold back, and
// the database the applied rows update.
#include "screen_fixture.h"

#include "Cli_kvt83010.h"
#include "dbgeral.h"
#include "dateeditplus.h"
#include "editplus.h"
#include "periodrunner.h"
#include "sefazsim.h"
#include "sqlscript.h"
#include "statusmodule.h"

#include <QComboBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMdiSubWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <condition_variable>
#include <mutex>

namespace {

// The database connection name that the demo data, the simulator, the module, the runner and the
// authenticator all share; TearDown drops the database under the same name.
const QString kServerConnection = QStringLiteral("e2e-period");

// The simulator, with the queries after the first `passing` held until
// released: a run that stays going while the test looks at it.
class THeldAuthority : public IAuthority {
public:
    // Only a reference is kept, so the inner authority has to outlive this one.
    explicit THeldAuthority(const IAuthority &inner) : m_inner(inner) {}
    ~THeldAuthority() override { Release(); }

    // Numbers the query, waits if it is beyond the limit, then either answers with the 656 or
    // passes the request on. It is const to fit the interface, which is why the counter, mutex and
    // condition are mutable.
    TSefazAnswer QueryStatus(const TSefazRequest &request) const override
    {
        bool refuse = false;
        {
            std::unique_lock lock(m_mutex);
            // Counted before the wait, so Asked() includes queries that are still held.
            const int position = ++m_asked;
            // A negative limit lets everything through. After HoldAfter(2), queries 1 and 2 go on
            // and query 3 sleeps here until Release sets the limit to -1 and wakes it.
            m_changed.wait(lock, [&] { return m_passing < 0 || position <= m_passing; });
            // Positions start at 1, so the default 0 in m_refused matches no query. The result is
            // copied to a local because the lock ends with this block and the inner authority is
            // asked without it.
            refuse = position == m_refused;
        }
        if (refuse) {
            TSefazAnswer answer;
            answer.cStat = QStringLiteral("656");
            answer.message = QStringLiteral("656 - Rejeição: Consumo Indevido (Deve ser aguardado 1 hora para "
                                            "efetuar nova solicitação)");
            answer.consumoIndevido = true;
            return answer;
        }
        return m_inner.QueryStatus(request);
    }
    // The `nth` query (from 1) is answered with a 656.
    void Refuse656(int nth)
    {
        const std::lock_guard lock(m_mutex);
        m_refused = nth;
    }
    // Wakes nobody, so it is meant to be set before the run starts; queries that are already
    // waiting are woken by Release.
    void HoldAfter(int passing)
    {
        const std::lock_guard lock(m_mutex);
        m_passing = passing;
    }
    void Release()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_passing = -1;
        }
        // Notified after the lock is given up, so a woken query does not run straight into a mutex
        // still held here.
        m_changed.notify_all();
    }
    int Asked() const
    {
        const std::lock_guard lock(m_mutex);
        return m_asked;
    }

private:
    const IAuthority &m_inner;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    mutable int m_asked = 0;
    int m_passing = -1;
    int m_refused = 0;
};

} // namespace

// Builds the whole chain for each test: database, simulator, holdable authority, status module and
// runner, server, host window and screen. Objects further down the chain are given pointers or
// references to earlier ones, so SetUp creates them in that order and TearDown takes them apart
// explicitly instead of leaving it to the members' destructors.
class PeriodEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KV_SKIP_WITHOUT_ENGINE();
        erp = std::make_unique<TTestDatabase>();
        LoadDemoErp(*erp, kServerConnection, true);
        dtmDBGeral::Open(erp->Reader());

        sefaz = std::make_unique<TSefazSim>(kServerConnection);
        authority = std::make_unique<THeldAuthority>(*sefaz);
        module = std::make_unique<TStatusModule>(kServerConnection, *authority);
        runner = std::make_unique<TPeriodRunner>(kServerConnection, *authority, TPeriodSettings{},
                                                 QStringLiteral("tela-1"));
        // The runner is started and handed to the module before the server listens, so the first
        // call from the screen already finds it.
        runner->Start();
        module->SetPeriodRunner(runner.get());
        operators = std::make_unique<TDbAuthenticator>(kServerConnection);
        // A fatal assertion inside a helper only leaves that helper; this wrapper makes SetUp stop
        // as well.
        ASSERT_NO_FATAL_FAILURE(ServeOnLoopback(server, module.get(), operators.get()));
        UseDemoContext(server->Port());
        ASSERT_NO_FATAL_FAILURE(ShowHostWindow(dialogs, window));
        Cli_kvt83010_Initialization();
        Open();
        ASSERT_TRUE(f);
        ASSERT_TRUE(dialogs->Texts().isEmpty()) << dialogs->Texts().join(QLatin1Char('|')).toStdString();
    }

    // GoogleTest also runs this after SetUp has failed or skipped, so authority and runner may
    // still be null here.
    void TearDown() override
    {
        // Comes first because a runner thread may be asleep in a held query, and stopping the
        // runner further down could then wait for an answer that never comes.
        if (authority)
            authority->Release();
        // The screen goes while the server is still up, and the server goes before the module and
        // runner that answer its calls.
        Close();
        window.reset();
        dialogs.reset();
        server.reset();
        if (runner)
            runner->Stop();
        runner.reset();
        operators.reset();
        // The reverse of creation: the module was given the authority, and the authority refers to
        // the simulator.
        module.reset();
        authority.reset();
        sefaz.reset();
        dtmDBGeral::Close();
        DropErp(erp, kServerConnection);
    }

    void Open()
    {
        CriaConciliacao();
        f = frmConciliacao;
        // Polls for progress every 20 ms, so that tests don't wait for the screen's own interval.
        if (f)
            f->tmrProgresso->setInterval(20);
        QApplication::processEvents();
    }

    void Close()
    {
        if (frmConciliacao && frmConciliacao->SubWindow())
            frmConciliacao->SubWindow()->close();
        // Closing a Qt window can leave its deletion to the event loop, so the loop gets some
        // turns before the pointer is cleared and a new screen may be opened.
        LetDeletionsRun(3);
        f = nullptr;
    }

    // Gives up after 60 seconds. qWaitFor keeps the event loop turning meanwhile, which the
    // screen's progress timer needs in order to fire.
    bool WaitFor(const std::function<bool()> &done) { return QTest::qWaitFor(done, 60000); }

    // The grid row of an invoice number, -1 when not listed.
    int Row(const QString &numero) const
    {
        const QAbstractItemModel *model = f->grdDiferencas->model();
        for (int row = 0; row < model->rowCount(); ++row)
            if (model->index(row, 0).data().toString() == numero)
                return row;
        return -1;
    }
    // Reads through the grid's own model, so row and column are those the operator sees. An
    // invalid index, as from a Row() of -1, gives an empty string.
    QString Cell(int row, int column) const { return f->grdDiferencas->model()->index(row, column).data().toString(); }

    QString Stored(const QString &sql, const QString &key)
    {
        return StoredValue(kServerConnection, sql, key);
    }

    void RunToTheEnd()
    {
        f->sbtPrint->click();
        // A short run may be over by the first look already: what matters
        // is that it started (no refusal) and ends concluded.
        ASSERT_TRUE(dialogs->Texts().isEmpty()) << dialogs->Texts().join(QLatin1Char('|')).toStdString();
        // Waits for the end of the run whatever its outcome; the text check after it tells a
        // concluded run from a cancelled one.
        ASSERT_TRUE(WaitFor([this] { return !f->EmAndamento(); }));
        ASSERT_EQ(f->lblSituacao->text(), QStringLiteral("Conciliação concluída."))
            << dialogs->Texts().join(QLatin1Char('|')).toStdString();
    }

    std::unique_ptr<TTestDatabase> erp;
    std::unique_ptr<TSefazSim> sefaz;
    std::unique_ptr<THeldAuthority> authority;
    std::unique_ptr<TStatusModule> module;
    std::unique_ptr<TPeriodRunner> runner;
    std::unique_ptr<TDbAuthenticator> operators;
    std::unique_ptr<TRpcServer> server;
    std::unique_ptr<TScriptedDialogs> dialogs;
    std::unique_ptr<THostMainWindow> window;
    TfrmConciliacao *f = nullptr;
};

// Runs the default filter over the demo data and checks one invoice for each kind of difference,
// then the columns of the one whose change is offered.
TEST_F(PeriodEndToEndTest, TheDemosMonthIsAskedAndItsDifferencesListed)
{
    RunToTheEnd();
    EXPECT_TRUE(dialogs->Texts().isEmpty()) << dialogs->Texts().join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(f->pgbConsultas->value(), f->pgbConsultas->maximum());
    EXPECT_TRUE(f->pgbConsultas->format().endsWith(QStringLiteral(" consultadas")));

    struct Expected {
        const char *numero;
        const char *tipo;
    };
    // Transmitted and authorised; transmitted and unknown to the authority;
    // without an access key.
    for (const Expected &e : {Expected{"000001004", "Alteração oferecida"}, Expected{"000001006", "Não consta na SEFAZ"},
                              Expected{"000001009", "Sem chave de acesso"}}) {
        // Rows are looked up by invoice number, so the test does not depend on the order in which
        // differences are listed.
        const int row = Row(QString::fromLatin1(e.numero));
        ASSERT_GE(row, 0) << e.numero;
        EXPECT_EQ(Cell(row, 7), QString::fromUtf8(e.tipo)) << e.numero;
    }
    EXPECT_EQ(Cell(Row(QStringLiteral("000001004")), 3), QStringLiteral("T - Transmitida"));
    EXPECT_EQ(Cell(Row(QStringLiteral("000001004")), 4), QStringLiteral("A - Aceita"));
    EXPECT_FALSE(Cell(Row(QStringLiteral("000001004")), 6).isEmpty()) << "the authority's protocol";
    EXPECT_EQ(f->lblSemChave->text(), QStringLiteral("Sem chave de acesso (não consultadas): 1"));
}

// Three rows are selected but the question counts 2, because the invoice without an access key was
// never asked about and has no change to apply.
TEST_F(PeriodEndToEndTest, SelectedRowsAreUpdatedAfterOneConfirmation)
{
    RunToTheEnd();
    // Rows are added one by one below, so anything the screen had selected itself must go first.
    f->grdDiferencas->selectionModel()->clearSelection();
    for (const char *numero : {"000001004", "000001006", "000001009"})
        f->grdDiferencas->selectionModel()->select(f->grdDiferencas->model()->index(Row(QString::fromLatin1(numero)), 0),
                                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // The reply has to be waiting before the click: the question and the closing message both
    // appear while click() is still running, as the size check right after it shows.
    dialogs->Answer(mrYes);
    f->btnAtualizar->click();

    ASSERT_EQ(dialogs->Texts().size(), 2) << dialogs->Texts().join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(dialogs->Texts()[0].startsWith(QStringLiteral("Atualizar no sistema a situação de 2 nota(s)")));
    EXPECT_EQ(dialogs->Texts()[1], QStringLiteral("2 nota(s) fiscal(is) atualizada(s)."));
    EXPECT_EQ(Stored(QStringLiteral("SELECT IDSTATUSNFE FROM NOTAFISCAL WHERE NRLANCTONF = :K"),
                     QStringLiteral("0000045104")),
              QStringLiteral("A"));
    EXPECT_EQ(Stored(QStringLiteral("SELECT IDSTATUSNFE FROM NOTAFISCAL WHERE NRLANCTONF = :K"),
                     QStringLiteral("0000045106")),
              QStringLiteral("R"));
    // Applying the invoices reaches the batch table too, where this batch must now stand at C.
    EXPECT_EQ(Stored(QStringLiteral("SELECT IDSITUACAO FROM LOTENFE WHERE NRLOTENFE = :K"),
                     QStringLiteral("202603160003")),
              QStringLiteral("C"));
    EXPECT_TRUE(Cell(Row(QStringLiteral("000001004")), 9).startsWith(QStringLiteral("Atualizada de ")));

    // Applied once: the same rows offer nothing any more.
    dialogs->Reset();
    // The refusal must be the only text this time, which shows that no question was asked for rows
    // already applied.
    f->btnAtualizar->click();
    EXPECT_EQ(dialogs->Texts(), QStringList{QStringLiteral("Nenhuma das diferenças selecionadas tem alteração a aplicar.")});
}

// With two queries let through, the run cannot finish before the cancel is clicked, however fast
// the machine is.
TEST_F(PeriodEndToEndTest, CancelStopsTheRunAtTheServer)
{
    authority->HoldAfter(2);
    f->sbtPrint->click();
    ASSERT_TRUE(f->EmAndamento());
    ASSERT_TRUE(WaitFor([this] { return authority->Asked() >= 2; }));
    dialogs->Answer(mrYes);
    f->sbtCancelar->click();
    // Released only after the cancel was sent. Any earlier and the run might conclude first;
    // without it a held query would never return.
    authority->Release();
    ASSERT_TRUE(WaitFor([this] { return !f->EmAndamento(); }));
    EXPECT_EQ(f->lblSituacao->text(), QStringLiteral("Conciliação cancelada."));
    // Cancelled part way, so the bar must stay short of its maximum.
    EXPECT_LT(f->pgbConsultas->value(), f->pgbConsultas->maximum());
    EXPECT_EQ(dialogs->Texts().size(), 1) << dialogs->Texts().join(QLatin1Char('|')).toStdString();
}

// The third query gets the 656. The screen must show a pause with the authority's text, open no
// dialog, still count as running and still allow a cancel.
TEST_F(PeriodEndToEndTest, A656PausesTheRunWithTheAuthoritysText)
{
    authority->Refuse656(3);
    f->sbtPrint->click();
    ASSERT_TRUE(f->EmAndamento());
    ASSERT_TRUE(WaitFor([this] { return f->lblSituacao->text() == QStringLiteral("Conciliação pausada."); }))
        << f->lblSituacao->text().toStdString() << dialogs->Texts().join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(f->lblAviso->text().contains(QStringLiteral("Consumo Indevido"))) << f->lblAviso->text().toStdString();
    EXPECT_TRUE(f->EmAndamento()) << "a pause is no end";
    EXPECT_TRUE(f->sbtCancelar->isEnabled());
    EXPECT_TRUE(dialogs->Texts().isEmpty()) << dialogs->Texts().join(QLatin1Char('|')).toStdString();

    dialogs->Answer(mrYes);
    f->sbtCancelar->click();
    ASSERT_TRUE(WaitFor([this] { return !f->EmAndamento(); }));
    EXPECT_EQ(f->lblSituacao->text(), QStringLiteral("Conciliação cancelada."));
}

// One query passes and the rest wait, which keeps the run alive on the server while the screen is
// closed and a new one opened.
TEST_F(PeriodEndToEndTest, ClosedAndOpenedAgainTheScreenJoinsTheRunGoing)
{
    authority->HoldAfter(1);
    f->sbtPrint->click();
    ASSERT_TRUE(f->EmAndamento());
    Close();
    Open();
    ASSERT_TRUE(f);
    // The new screen opens with the same default filter, so starting again meets the run already
    // going and follows it instead of being refused.
    f->sbtPrint->click();
    ASSERT_TRUE(f->EmAndamento()) << dialogs->Texts().join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(f->lblSituacao->text().contains(QStringLiteral("Já estava em andamento para este filtro")))
        << f->lblSituacao->text().toStdString();
    authority->Release();
    ASSERT_TRUE(WaitFor([this] { return !f->EmAndamento(); }));
    EXPECT_EQ(f->lblSituacao->text(),
              QStringLiteral("Conciliação concluída. Já estava em andamento para este filtro; a tela passou a "
                             "acompanhá-la."));
    EXPECT_GE(Row(QStringLiteral("000001004")), 0);
}

// The demo data has no invoices in January 2025. The refusal is there as soon as click() returns,
// and the count of 0 proves the authority was not troubled.
TEST_F(PeriodEndToEndTest, APeriodWithoutInvoicesIsRefusedAndNothingStarts)
{
    f->depDtInicial->SetDate(QDate(2025, 1, 1));
    f->depDtFinal->SetDate(QDate(2025, 1, 31));
    f->sbtPrint->click();
    EXPECT_EQ(dialogs->Texts(), QStringList{QStringLiteral("Nenhuma nota fiscal do período com as situações informadas.")});
    EXPECT_FALSE(f->EmAndamento());
    EXPECT_EQ(authority->Asked(), 0);
}

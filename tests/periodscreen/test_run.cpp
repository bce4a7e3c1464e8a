// The run as the screen follows it, against the period methods scripted:
// progress, the rows found, the grid's filter, applying the selected rows,
// cancel, a look that fails, and a screen opened again on a run that goes on.
#include "period_fixture.h"

#include "dateeditplus.h"
#include "editplus.h"

#include <QComboBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>

namespace {

using Linha = TScriptedPeriodModule::Linha;

// Builds the progress answer as seven texts in the order the screen reads them. The counts are
// plain ASCII literals, while the notice is a QString because it carries accents. An empty
// segundos means that no estimate exists yet.
QStringList Progresso(const char *situacao, const char *total, const char *consultadas, const char *diferencas,
                      const char *semChave, const char *segundos, const QString &aviso = {})
{
    return {QString::fromLatin1(situacao), QString::fromLatin1(total), QString::fromLatin1(consultadas),
            QString::fromLatin1(diferencas), QString::fromLatin1(semChave), QString::fromLatin1(segundos), aviso};
}

// Replaces the selection with the given grid rows, counted as shown under the current filter. The
// Rows flag extends each index to its whole row; without it selectedRows would report nothing, as
// it counts only rows selected in all columns.
void SelectRows(QTableView *grid, const QList<int> &rows)
{
    grid->selectionModel()->clearSelection();
    for (int row : rows)
        grid->selectionModel()->select(grid->model()->index(row, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

} // namespace

// Opens the screen over a scripted list of four rows: two offered changes (1 and 3), one without a
// key (2) and one of kind E (4). Tests move the run on by changing module.progresso and
// module.linhas, which the screen picks up at its next look.
class RunTest : public PeriodScreenTest {
protected:
    void SetUp() override
    {
        PeriodScreenTest::SetUp();
        // A fatal failure or a skip in the base SetUp returns only from that function, so it is
        // checked here before the fixture is used.
        if (HasFatalFailure() || IsSkipped())
            return;
        module.linhas = {
            Linha(QStringLiteral("1"), QStringLiteral("A"), QStringLiteral("Passa de transmitida a aceita.")),
            Linha(QStringLiteral("2"), QStringLiteral("S")),
            Linha(QStringLiteral("3"), QStringLiteral("A"), QStringLiteral("Passa de transmitida a aceita.")),
            Linha(QStringLiteral("4"), QStringLiteral("E")),
        };
        ASSERT_NE(Open(), nullptr);
    }

    // Started, and the run finished with every row read.
    void RunToTheEnd()
    {
        // The finished state is scripted before Start, so the run is over as soon as the screen
        // has looked and read the rows.
        module.progresso = Progresso("F", "10", "10", "3", "1", "0");
        Start();
        ASSERT_TRUE(WaitFor([this] { return !f->EmAndamento(); }));
        ASSERT_EQ(f->grdDiferencas->model()->rowCount(), 4);
        // Messages from the start are dropped, so a test that follows counts its own from index 0.
        dialogs->Reset();
    }
};

TEST_F(RunTest, ProgressAndRowsAsTheRunGoesOn)
{
    module.progresso = Progresso("E", "1200", "0", "0", "0", "");
    // The four rows from SetUp are removed, so the run begins with an empty list and rows can be
    // seen arriving.
    module.linhas.clear();
    Start();
    EXPECT_EQ(f->pgbConsultas->format(), QStringLiteral("0 de 1.200 consultadas"));
    EXPECT_EQ(f->lblTempoRestante->text(), QStringLiteral("Tempo restante estimado: calculando..."));
    EXPECT_EQ(f->lblSituacao->text(), QStringLiteral("Conciliação em andamento."));
    EXPECT_TRUE(f->tmrProgresso->isActive());

    // The server moves on: rows come in while the run goes.
    module.linhas = {Linha(QStringLiteral("1"), QStringLiteral("A"), QStringLiteral("Passa de transmitida a aceita.")),
                     Linha(QStringLiteral("2"), QStringLiteral("S"))};
    // One of the 1200 invoices has no key and is never asked about, so the total shown drops to
    // 1.199. The 3725 seconds are 1 hour, 2 minutes and 5 seconds, shown as "1 h 02 min" with the
    // seconds dropped and the minutes padded.
    module.progresso = Progresso("E", "1200", "300", "2", "1", "3725");
    // Rows and progress come from separate calls, so each is waited for on its own before the
    // labels are compared.
    ASSERT_TRUE(WaitFor([this] { return f->grdDiferencas->model()->rowCount() == 2; }));
    ASSERT_TRUE(WaitFor([this] { return f->pgbConsultas->value() == 300; }));
    EXPECT_EQ(f->pgbConsultas->format(), QStringLiteral("300 de 1.199 consultadas"));
    EXPECT_EQ(f->lblDiferencas->text(), QStringLiteral("Diferenças até agora: 2"));
    EXPECT_EQ(f->lblSemChave->text(), QStringLiteral("Sem chave de acesso (não consultadas): 1"));
    EXPECT_EQ(f->lblTempoRestante->text(), QStringLiteral("Tempo restante estimado: 1 h 02 min"));
    EXPECT_TRUE(f->EmAndamento());

    // A 656 pauses the issuer's part: the server's text is shown.
    const QString aviso = QStringLiteral("656 - Consumo indevido: consultas retomam às 14:05.");
    // A paused run still counts as going on: the screen has to keep looking, or it would miss the
    // run's resumption and its end.
    module.progresso = Progresso("P", "1200", "300", "2", "1", "", aviso);
    ASSERT_TRUE(WaitFor([&] { return f->lblAviso->text() == aviso; }));
    EXPECT_EQ(f->lblSituacao->text(), QStringLiteral("Conciliação pausada."));
    EXPECT_TRUE(f->EmAndamento());

    // The last row arrives together with the finished state. The screen must read the remaining
    // rows before it stops, or the third one would never be listed.
    module.linhas << Linha(QStringLiteral("3"), QStringLiteral("N"));
    module.progresso = Progresso("F", "1200", "1199", "3", "1", "0");
    ASSERT_TRUE(WaitFor([this] { return !f->EmAndamento(); }));
    EXPECT_EQ(f->lblSituacao->text(), QStringLiteral("Conciliação concluída."));
    EXPECT_EQ(f->pgbConsultas->format(), QStringLiteral("1.199 de 1.199 consultadas"));
    // With the run over the timer stops, and the start button and the filter become usable again.
    EXPECT_FALSE(f->tmrProgresso->isActive());
    EXPECT_TRUE(f->sbtPrint->isEnabled());
    EXPECT_TRUE(f->medCdFilial->isEnabled());
    // The cells of a grid row are joined by " | ". Row 1 has both situations, a status code and a
    // protocol; row 2 has no answer because it was never asked; row 3 has a code but no situation.
    // The last column is the result of an update, empty until one is applied.
    EXPECT_EQ(Grid(), (QStringList{
                          "000000001 | 1 | 10/12/2026 | T - Transmitida | A - Aceita | 100 | 1352600000001 | "
                          "Alteração oferecida | Passa de transmitida a aceita. | ",
                          "000000002 | 1 | 10/12/2026 | T - Transmitida |  |  |  | Sem chave de acesso | "
                          "Nota fiscal sem chave de acesso: não consultada. | ",
                          "000000003 | 1 | 10/12/2026 | T - Transmitida |  | 217 |  | Não consta na SEFAZ |  | ",
                      }));
    EXPECT_TRUE(dialogs->shown.isEmpty());
    // Each page was asked from where the rows held ended.
    for (const auto &call : module.CallsOf(QStringLiteral("LinhasConciliacao"))) {
        // The run's number comes first in each call and the page size third; the start, in
        // between, varies from page to page.
        EXPECT_EQ(call.args.value(0), QStringLiteral("7"));
        EXPECT_EQ(call.args.value(2), QString::number(TfrmConciliacao::TamanhoPagina));
    }
}

TEST_F(RunTest, RowsAnsweredOutOfOrderAreAllListedOnce)
{
    // The server lists rows in invoice order; one answered late enters the
    // list behind what the screen has read.
    const QList<TScriptedPeriodModule::Linha> todas = module.linhas;
    // The screen first reads 1 and 3. When the full list follows, 2 stands between them and 4
    // after them. Asking only from offset 2, the number of rows held, would bring 3 and 4: it
    // would repeat 3 and miss 2.
    module.linhas = {todas[0], todas[2]};
    Start();
    ASSERT_TRUE(WaitFor([this] { return f->grdDiferencas->model()->rowCount() == 2; }));
    module.linhas = todas;
    module.progresso = Progresso("F", "10", "10", "3", "1", "0");
    ASSERT_TRUE(WaitFor([this] { return !f->EmAndamento(); }));
    // The first cell of each grid line is the invoice number, enough to show order, gaps and
    // duplicates at once.
    QStringList numeros;
    for (const QString &line : Grid())
        numeros << line.section(QStringLiteral(" | "), 0, 0);
    EXPECT_EQ(numeros, (QStringList{"000000001", "000000002", "000000003", "000000004"})) << "in the run's order";
}

TEST_F(RunTest, ManyRowsComeAPageAtATime)
{
    module.linhas.clear();
    // Odd numbers become offered changes and even ones kind D, which splits the 1234 rows into 617
    // of each.
    for (int i = 1; i <= 1234; ++i)
        module.linhas << Linha(QString::number(i), i % 2 ? QStringLiteral("A") : QStringLiteral("D"),
                               i % 2 ? QStringLiteral("Passa de transmitida a aceita.") : QString());
    module.progresso = Progresso("F", "5000", "5000", "1234", "0", "0");
    Start();
    ASSERT_TRUE(WaitFor([this] { return !f->EmAndamento(); }));
    EXPECT_EQ(f->grdDiferencas->model()->rowCount(), 1234);
    QStringList starts;
    for (const auto &call : module.CallsOf(QStringLiteral("LinhasConciliacao")))
        starts << call.args.value(1);
    // Pages of 500 start at 0, 500 and 1000. The third brings the last 234 rows, and being short
    // it ends the reading without a fourth call.
    EXPECT_EQ(starts, (QStringList{"0", "500", "1000"}));
    EXPECT_EQ(f->cmbTipo->itemText(0), QStringLiteral("Todas (1.234)"));
    EXPECT_EQ(f->cmbTipo->itemText(1), QStringLiteral("Alteração oferecida (617)"));
}

TEST_F(RunTest, TheGridShowsOneKindAtATime)
{
    RunToTheEnd();
    struct Case {
        QString tipo;
        QStringList numeros;
    };
    // Kinds from the scripted list, with "N" absent from it to cover an empty grid. The empty
    // string is the data of the "Todas" entry, and as the last case it shows that removing a
    // filter brings the rows back.
    const Case cases[] = {
        {QStringLiteral("A"), {"000000001", "000000003"}}, {QStringLiteral("S"), {"000000002"}},
        {QStringLiteral("E"), {"000000004"}},              {QStringLiteral("N"), {}},
        {QString(), {"000000001", "000000002", "000000003", "000000004"}},
    };
    for (const Case &c : cases) {
        // The entry is found by its data, as its text carries a count that changes with the rows.
        f->cmbTipo->setCurrentIndex(f->cmbTipo->findData(c.tipo));
        QStringList numeros;
        for (const QString &line : Grid())
            numeros << line.section(QStringLiteral(" | "), 0, 0);
        EXPECT_EQ(numeros, c.numeros) << c.tipo.toStdString();
        EXPECT_EQ(f->lblExibidas->text(), QStringLiteral("%1 diferença(s) na lista").arg(c.numeros.size()));
    }
}

TEST_F(RunTest, SelectedChangesAreAppliedAfterOneConfirmation)
{
    RunToTheEnd();
    // Maps a row's sequence to the server's reason for refusing it, so of the two changes sent one
    // succeeds and one fails.
    module.recusas = {{QStringLiteral("3"), QStringLiteral("A situação da nota fiscal foi alterada por outro usuário.")}};
    SelectRows(f->grdDiferencas, {0, 1, 2}); // the row without a key has nothing to apply
    // The answer is queued before the click, because the question is asked and answered inside it.
    dialogs->Answer(mrYes);
    f->btnAtualizar->click();

    ASSERT_EQ(dialogs->Texts().size(), 2) << dialogs->Texts().join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(dialogs->shown[0].type, mtConfirmation);
    EXPECT_EQ(dialogs->Texts()[0], QStringLiteral("Atualizar no sistema a situação de 2 nota(s) fiscal(is) conforme o "
                                                  "retorno da Secretaria da Fazenda (SEFAZ)?"));
    // Rows 0, 1 and 2 were selected, but sequence 2 has no key. The question therefore speaks of 2
    // invoices, and the call carries the operator, the run and the sequences "1,3".
    EXPECT_EQ(module.Trace(QStringLiteral("AplicaConciliacao")), QStringList{"AplicaConciliacao(OPER01, 7, 1,3)"});
    // One message sums up both outcomes, and a single refusal makes it a warning. The reason
    // itself goes to the row's last column, as the grid shows below.
    EXPECT_EQ(dialogs->Texts()[1], QStringLiteral("1 nota(s) fiscal(is) atualizada(s).\r\n1 nota(s) fiscal(is) não "
                                                  "atualizada(s): veja o motivo na coluna Resultado."));
    EXPECT_EQ(dialogs->shown[1].type, mtWarning);
    const QStringList grid = Grid();
    EXPECT_TRUE(grid[0].endsWith(QStringLiteral("| Situação atualizada."))) << grid[0].toStdString();
    EXPECT_TRUE(grid[2].endsWith(QStringLiteral("| A situação da nota fiscal foi alterada por outro usuário.")));

    // What was applied is not offered again; what was refused still is.
    dialogs->Reset();
    // The button selects what can still be applied, now only sequence 3, because 1 has its update.
    // The second call is read with value(1), which gives an empty text if the call was never made.
    f->btnSelecionarAlteracoes->click();
    dialogs->Answer(mrYes);
    f->btnAtualizar->click();
    EXPECT_EQ(module.Trace(QStringLiteral("AplicaConciliacao")).value(1), QStringLiteral("AplicaConciliacao(OPER01, 7, 3)"));
}

// A selection and the operator's answer that must end before anything is sent to the server.
struct ApplyRefusal {
    const char *name;
    QList<int> rows;
    TModalResult answer;
    QString message; // the one message shown
};

void PrintTo(const ApplyRefusal &c, std::ostream *os)
{
    *os << c.name;
}

class ApplyRefusalTable : public RunTest, public ::testing::WithParamInterface<ApplyRefusal> {};

// The selection is checked before the question is asked, so each case shows exactly one message,
// and the absence of a call proves that the data was left alone.
TEST_P(ApplyRefusalTable, NothingIsSent)
{
    RunToTheEnd();
    SelectRows(f->grdDiferencas, GetParam().rows);
    dialogs->Answer(GetParam().answer);
    f->btnAtualizar->click();
    EXPECT_EQ(dialogs->Texts(), QStringList{GetParam().message});
    EXPECT_TRUE(module.CallsOf(QStringLiteral("AplicaConciliacao")).isEmpty());
}

// Grid rows 1 and 3 are the one without a key and the one of kind E, neither with a change to
// apply. Row 0 could be applied and gets as far as the question, where the answer is no.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyRefusalTable,
    ::testing::Values(
        ApplyRefusal{"NothingSelected", {}, mrOk, QStringLiteral("Selecione na lista as diferenças a atualizar.")},
        ApplyRefusal{"NothingToApply", {1, 3}, mrOk,
                     QStringLiteral("Nenhuma das diferenças selecionadas tem alteração a aplicar.")},
        ApplyRefusal{"AnsweredNo", {0}, mrNo,
                     QStringLiteral("Atualizar no sistema a situação de 1 nota(s) fiscal(is) conforme o retorno da "
                                    "Secretaria da Fazenda (SEFAZ)?")}),
    [](const ::testing::TestParamInfo<ApplyRefusal> &info) { return std::string(info.param.name); });

TEST_F(RunTest, RowsArrivingKeepTheOperatorsSelection)
{
    // Only the first two rows exist at the start; the third is appended after the operator has
    // selected one.
    module.linhas = module.linhas.mid(0, 2);
    Start();
    ASSERT_TRUE(WaitFor([this] { return f->grdDiferencas->model()->rowCount() == 2; }));
    SelectRows(f->grdDiferencas, {0});
    module.linhas << Linha(QStringLiteral("3"), QStringLiteral("A"), QStringLiteral("Passa de transmitida a aceita."));
    ASSERT_TRUE(WaitFor([this] { return f->grdDiferencas->model()->rowCount() == 3; }));
    const QModelIndexList selected = f->grdDiferencas->selectionModel()->selectedRows();
    // A refresh that reset the grid would leave no row selected, and the operator would lose the
    // choice at each look.
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected.first().row(), 0);
}

TEST_F(RunTest, CancelAsksOnceAndStopsTheRun)
{
    Start();
    ASSERT_TRUE(f->EmAndamento());
    // The state turns to cancelled only when the server receives the cancel call, so the screen
    // learns of the end from its next look and not from the click.
    module.before = [this](const QString &method) {
        if (method == QLatin1String("CancelaConciliacao"))
            module.progresso = Progresso("C", "10", "4", "3", "1", "");
    };
    // Answering no must send nothing and leave the run going, which the two checks after the click
    // confirm.
    dialogs->Answer(mrNo);
    f->sbtCancelar->click();
    EXPECT_TRUE(module.CallsOf(QStringLiteral("CancelaConciliacao")).isEmpty());
    EXPECT_TRUE(f->EmAndamento());

    // Clearing the dialogs lets the size check below count the second question alone.
    dialogs->Reset();
    dialogs->Answer(mrYes);
    f->sbtCancelar->click();
    ASSERT_EQ(dialogs->Texts().size(), 1);
    EXPECT_EQ(dialogs->shown[0].type, mtConfirmation);
    EXPECT_EQ(module.Trace(QStringLiteral("CancelaConciliacao")), QStringList{"CancelaConciliacao(OPER01, 7)"});
    ASSERT_TRUE(WaitFor([this] { return !f->EmAndamento(); }));
    EXPECT_EQ(f->lblSituacao->text(), QStringLiteral("Conciliação cancelada."));
    EXPECT_EQ(f->grdDiferencas->model()->rowCount(), 4) << "what was found stays listed";
    EXPECT_TRUE(f->sbtPrint->isEnabled());
    EXPECT_FALSE(f->sbtCancelar->isEnabled());
}

TEST_F(RunTest, ACancelTheServerRefusesIsShown)
{
    Start();
    // "N" followed by a text is a refusal with its reason. The question is message 0, so the
    // reason is expected as message 1.
    module.cancela = QJsonArray{QStringLiteral("N"), QStringLiteral("A conciliação já foi concluída.")};
    dialogs->Reset();
    dialogs->Answer(mrYes);
    f->sbtCancelar->click();
    EXPECT_EQ(dialogs->Texts().value(1), QStringLiteral("A conciliação já foi concluída."));
}

TEST_F(RunTest, ALookThatFailsStopsLookingWithOneMessage)
{
    Start();
    ASSERT_TRUE(f->EmAndamento());
    module.progressoFalha = QJsonArray{QStringLiteral("N"), QStringLiteral("Conciliação 7 não encontrada.")};
    ASSERT_TRUE(WaitFor([this] { return !f->EmAndamento(); }));
    // The number of looks is noted once the run has stopped; if it is unchanged after a pause, the
    // timer is no longer asking. A timer left running would repeat the same error message at each
    // look.
    const int looks = int(module.CallsOf(QStringLiteral("ProgressoConciliacao")).size());
    QTest::qWait(50);
    EXPECT_EQ(module.CallsOf(QStringLiteral("ProgressoConciliacao")).size(), looks);
    EXPECT_EQ(dialogs->Texts(), QStringList{"Conciliação 7 não encontrada."});
    // The notice tells the operator how to follow the run again, and the start button has to be
    // enabled for that.
    EXPECT_TRUE(f->lblAviso->text().contains(QStringLiteral("Pressione Iniciar")));
    EXPECT_TRUE(f->sbtPrint->isEnabled());
}

TEST_F(RunTest, ClosedAndOpenedAgainTheScreenFollowsTheSameRun)
{
    Start();
    ASSERT_TRUE(WaitFor([this] { return f->grdDiferencas->model()->rowCount() == 4; }));
    CloseScreen();
    EXPECT_TRUE(module.CallsOf(QStringLiteral("CancelaConciliacao")).isEmpty()) << "closing leaves the run going";

    // The first screen's calls are dropped so that the checks below see only those of the second.
    module.calls.clear();
    // Makes the scripted server answer the start as joining a run already under way, which the
    // screen reports in its label and not in a dialog.
    module.juntou = true;
    ASSERT_NE(Open(), nullptr);
    Start();
    // The filter goes out in full, with the empty series between two commas, so the server can
    // recognise the same run.
    EXPECT_EQ(module.Trace(QStringLiteral("IniciaConciliacao")),
              QStringList{"IniciaConciliacao(OPER01, 0001, 01, 110000000001, 5000001, , 2026-12-01, 2026-12-15, TRPA)"});
    ASSERT_TRUE(WaitFor([this] { return f->grdDiferencas->model()->rowCount() == 4; }));
    EXPECT_EQ(f->lblSituacao->text(), QStringLiteral("Conciliação em andamento. Já estava em andamento para este "
                                                     "filtro; a tela passou a acompanhá-la."));
    // A new screen holds no rows, so its reading starts at 0 although the run is older.
    EXPECT_EQ(module.CallsOf(QStringLiteral("LinhasConciliacao")).first().args.value(1), QStringLiteral("0"));
    EXPECT_TRUE(dialogs->Texts().isEmpty());
}

// The period screen's filter on the fixture database: the defaults it
// opens with, each bad filter refused with its message and nothing
// started, and what a good one sends to the server.
#include "period_fixture.h"

#include "dateeditplus.h"
#include "editplus.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QComboBox>
#include <QMenu>
#include <QLabel>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <functional>

// The month runs from its first day to the processing date, 15/12/2026, not to the end of the
// month. Opening alone must neither show a dialog nor call the server.
TEST_F(PeriodScreenTest, OpensWithTheContextAndTheMonthOfTheProcessingDate)
{
    ASSERT_NE(Open(), nullptr);
    EXPECT_EQ(f->Caption(), QStringLiteral("Conciliação de NF-e do Período"));
    EXPECT_EQ(f->lblCodTela->text(), QStringLiteral("KVT83010"));
    EXPECT_EQ(f->medCdFilial->Text(), Fx::Filial);
    EXPECT_EQ(f->edtNmFilial->Text(), QStringLiteral("Matriz São Paulo"));
    EXPECT_EQ(f->medCdEmpresa->Text(), Fx::Empresa);
    EXPECT_EQ(f->edtNmEmpresa->Text(), QStringLiteral("Comércio Exemplo Ltda"));
    EXPECT_EQ(f->edtCdInscEsta->Text(), Fx::IE);
    EXPECT_EQ(f->edtInscMuni->Text(), Fx::IM);
    EXPECT_EQ(f->edtCdSerie->Text(), QString()); // every series
    EXPECT_EQ(f->depDtInicial->Text(), QStringLiteral("01/12/2026"));
    EXPECT_EQ(f->depDtFinal->Text(), QStringLiteral("15/12/2026"));
    EXPECT_EQ(f->Situacoes(), QStringLiteral("TRPA"));
    EXPECT_TRUE(f->sbtPrint->isEnabled());
    EXPECT_EQ(f->sbtPrint->text(), QStringLiteral("Iniciar"));
    EXPECT_FALSE(f->sbtCancelar->isEnabled());
    EXPECT_TRUE(dialogs->shown.isEmpty());
    EXPECT_TRUE(module.calls.isEmpty());
}

// Opening a second time must give back the same object. The count over all widgets also catches a
// second screen that was created but not returned.
TEST_F(PeriodScreenTest, OneScreenOnly)
{
    ASSERT_NE(Open(), nullptr);
    TfrmConciliacao *first = f;
    ASSERT_EQ(Open(), first);
    int screens = 0;
    // The comparison adds 1 for each widget of that name and 0 for the others.
    for (QWidget *w : QApplication::allWidgets())
        screens += w->objectName() == QLatin1String("frmConciliacao");
    EXPECT_EQ(screens, 1);
}

namespace {

// One refused filter: set spoils the filter on an open screen, and message is the exact text
// expected. The fixture is passed along because some cases need its Focus helper or its scripted
// module.
struct BadFilter {
    const char *name;
    std::function<void(PeriodScreenTest &, TfrmConciliacao *)> set;
    QString message;
    const char *focus; // where the focus is left; nullptr: not checked
};

// GoogleTest finds this by argument-dependent lookup and prints the case by its name; a struct it
// cannot print would appear as raw bytes.
void PrintTo(const BadFilter &c, std::ostream *os)
{
    *os << c.name;
}

// Each case changes one thing in the valid filter the screen opens with, so the message can only
// come from that change.
const BadFilter kBadFilters[] = {
    {"NoBranch", [](PeriodScreenTest &, TfrmConciliacao *f) { f->medCdFilial->Clear(); },
     QStringLiteral("Filial deve ser informada."), "medCdFilial"},
    {"UnknownBranch", [](PeriodScreenTest &, TfrmConciliacao *f) { f->medCdFilial->SetText(QStringLiteral("99")); },
     QStringLiteral("Filial não cadastrada."), "medCdFilial"},
    {"NoCompany", [](PeriodScreenTest &, TfrmConciliacao *f) { f->medCdEmpresa->Clear(); },
     QStringLiteral("Empresa deve ser informada."), "medCdEmpresa"},
    {"UnknownCompany",
     [](PeriodScreenTest &t, TfrmConciliacao *f) {
         f->medCdEmpresa->SetText(QStringLiteral("99"));
         t.Focus(f->medCdEmpresa);
     },
     QStringLiteral("Empresa não cadastrada para a filial informada."), "medCdEmpresa"},
    {"CompanyOfAnotherBranch",
     [](PeriodScreenTest &t, TfrmConciliacao *f) {
         // This company is told apart from an unknown one: the expected message speaks of a
         // missing relation to the branch, not of a missing record.
         f->medCdEmpresa->SetText(Fx::EmpresaSolta);
         t.Focus(f->medCdEmpresa);
     },
     QStringLiteral("Empresa não relacionada a filial informada."), "medCdEmpresa"},
    {"UnknownSeries", [](PeriodScreenTest &, TfrmConciliacao *f) { f->edtCdSerie->SetText(QStringLiteral("9")); },
     QStringLiteral("Série de documentos de saída não cadastrada."), "edtCdSerie"},
    {"NoStartDate", [](PeriodScreenTest &, TfrmConciliacao *f) { f->depDtInicial->SetDate(QDate()); },
     QStringLiteral("Data inicial deve ser informada."), "depDtInicial"},
    {"NoEndDate", [](PeriodScreenTest &, TfrmConciliacao *f) { f->depDtFinal->SetDate(QDate()); },
     QStringLiteral("Data final deve ser informada."), "depDtFinal"},
    {"StartAfterEnd",
     [](PeriodScreenTest &, TfrmConciliacao *f) { f->depDtInicial->SetDate(QDate(2026, 12, 16)); },
     QStringLiteral("Data inicial deve ser menor ou igual a data final."), "depDtInicial"},
    {"NoSuchDate", [](PeriodScreenTest &, TfrmConciliacao *f) { f->depDtFinal->setText(QStringLiteral("31/02/2026")); },
     QStringLiteral("Data inválida: \"31/02/2026\". Informe a data no formato dd/mm/aaaa."), "depDtFinal"},
    {"NoStatusToCheck",
     [](PeriodScreenTest &, TfrmConciliacao *f) {
         // These four are the boxes ticked when the screen opens (TRPA), so clearing them leaves
         // no status at all.
         for (QCheckBox *box : {f->chkTransmitida, f->chkRejeitada, f->chkPendente, f->chkAceita})
             box->setChecked(false);
     },
     QStringLiteral("Selecione ao menos uma situação a conferir."), "chkTransmitida"},
    {"RefusedByTheServer",
     [](PeriodScreenTest &t, TfrmConciliacao *) {
         // The filter itself stays good here. The module's whole reply is replaced by N and a
         // text, which the screen must show as it is.
         t.module.inicio = QJsonArray{QStringLiteral("N"),
                                      QStringLiteral("Outra conciliação do mesmo período está em andamento.")};
     },
     QStringLiteral("Outra conciliação do mesmo período está em andamento."), nullptr},
};

} // namespace

// Runs the table above through one test body, with a fresh fixture for each entry.
class BadFilterTable : public PeriodScreenTest, public ::testing::WithParamInterface<BadFilter> {};

TEST_P(BadFilterTable, ClearMessageAndNothingStarted)
{
    ASSERT_NE(Open(), nullptr);
    // The screen must be open first, since the cases work on its fields. The reset after it drops
    // dialogs a case may have caused, which leaves only those of the start.
    GetParam().set(*this, f);
    dialogs->Reset();
    Start();

    ASSERT_EQ(dialogs->Texts(), QStringList{GetParam().message});
    EXPECT_EQ(dialogs->shown.first().type, mtError);
    // The server's refusal has no field to blame, so its focus is null and goes unchecked.
    if (GetParam().focus) {
        QWidget *focus = QApplication::focusWidget();
        EXPECT_EQ(focus ? focus->objectName() : QString(), QString::fromLatin1(GetParam().focus));
    }
    // Compared as std::string, because == on two char pointers would compare addresses.
    const bool refusedByServer = std::string(GetParam().name) == "RefusedByTheServer";
    // A filter the screen refuses itself must not reach the server at all; only the server's own
    // refusal costs one call. In both cases no progress is asked for and the screen is ready to
    // start again.
    EXPECT_EQ(module.CallsOf(QStringLiteral("IniciaConciliacao")).size(), refusedByServer ? 1 : 0);
    EXPECT_TRUE(module.CallsOf(QStringLiteral("ProgressoConciliacao")).isEmpty());
    EXPECT_FALSE(f->EmAndamento());
    EXPECT_FALSE(f->tmrProgresso->isActive());
    EXPECT_TRUE(f->sbtPrint->isEnabled());
    EXPECT_FALSE(f->sbtCancelar->isEnabled());
}

// The case name becomes part of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Filters, BadFilterTable, ::testing::ValuesIn(kBadFilters),
                         [](const ::testing::TestParamInfo<BadFilter> &info) { return std::string(info.param.name); });

// One accepted filter. The sent text has the form Trace gives: the method name with its arguments
// in brackets, separated by comma and space.
struct GoodFilter {
    const char *name;
    std::function<void(TfrmConciliacao *)> set;
    QString sent;
};

void PrintTo(const GoodFilter &c, std::ostream *os)
{
    *os << c.name;
}

class GoodFilterTable : public PeriodScreenTest, public ::testing::WithParamInterface<GoodFilter> {};

// Comparing the whole list checks the arguments and also that the start was sent exactly once.
// Afterwards the buttons have changed places: Start is off and Cancel is on.
TEST_P(GoodFilterTable, StartSendsTheFilterAsTheOperator)
{
    ASSERT_NE(Open(), nullptr);
    GetParam().set(f);
    Start();
    EXPECT_TRUE(dialogs->Texts().isEmpty()) << dialogs->Texts().join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(module.Trace(QStringLiteral("IniciaConciliacao")), QStringList{GetParam().sent});
    EXPECT_TRUE(f->EmAndamento());
    EXPECT_FALSE(f->sbtPrint->isEnabled());
    EXPECT_TRUE(f->sbtCancelar->isEnabled());
    EXPECT_FALSE(f->medCdFilial->isEnabled()) << "the filter stays as the run was started";
}

// An empty series, meaning every series, leaves a gap between two commas. Dates go out as
// yyyy-mm-dd although the screen shows dd/mm/yyyy, and the ticked statuses are joined into one
// string of letters.
INSTANTIATE_TEST_SUITE_P(
    Filters, GoodFilterTable,
    ::testing::Values(
        GoodFilter{"Defaults", [](TfrmConciliacao *) {},
                   QStringLiteral("IniciaConciliacao(OPER01, 0001, 01, 110000000001, 5000001, , 2026-12-01, "
                                  "2026-12-15, TRPA)")},
        GoodFilter{"SeriesOneDayAndEveryStatus",
                   [](TfrmConciliacao *f) {
                       // The end date already stands at the 15th, so moving the start there gives
                       // a period of one day. The two extra boxes append D and C, giving TRPADC.
                       f->edtCdSerie->SetText(QStringLiteral("2"));
                       f->depDtInicial->SetDate(QDate(2026, 12, 15));
                       f->chkDenegada->setChecked(true);
                       f->chkCancelada->setChecked(true);
                   },
                   QStringLiteral("IniciaConciliacao(OPER01, 0001, 01, 110000000001, 5000001, 2, 2026-12-15, "
                                  "2026-12-15, TRPADC)")},
        GoodFilter{"OnlyAcceptedToFindCancellations",
                   [](TfrmConciliacao *f) {
                       // Unticks three of the four defaults, so A is left alone.
                       for (QCheckBox *box : {f->chkTransmitida, f->chkRejeitada, f->chkPendente})
                           box->setChecked(false);
                   },
                   QStringLiteral("IniciaConciliacao(OPER01, 0001, 01, 110000000001, 5000001, , 2026-12-01, "
                                  "2026-12-15, A)")}),
    [](const ::testing::TestParamInfo<GoodFilter> &info) { return std::string(info.param.name); });

// Works in two steps: first it looks for widgets without an object name, leaving out those Qt
// creates by itself, then it looks up each expected name. The list needs a new entry when a
// control is added.
TEST_F(PeriodScreenTest, EveryControlOfTheScreenHasItsName)
{
    ASSERT_NE(Open(), nullptr);
    QStringList unnamed;
    for (QWidget *w : f->findChildren<QWidget *>()) {
        // Parts Qt's own composite widgets make for themselves.
        bool inner = false;
        // Walks up from the parent to the screen. A scroll area, combo box, line edit or button on
        // the way means the widget is an inner part of that control, such as the editor inside a
        // combo box.
        for (QWidget *p = w->parentWidget(); p && p != f; p = p->parentWidget())
            inner = inner || qobject_cast<QAbstractScrollArea *>(p) || qobject_cast<QComboBox *>(p)
                || qobject_cast<QLineEdit *>(p) || qobject_cast<QAbstractButton *>(p);
        // Covers pieces that are recognised by their own type, such as menus and the separators
        // and overflow button of a toolbar.
        const bool composite = qobject_cast<QAbstractScrollArea *>(w->parentWidget())
            || qobject_cast<QMenu *>(w) || w->inherits("QToolBarExtension") || w->inherits("QToolBarSeparator");
        // Direct children of the toolbar are let off as well, because a toolbar makes widgets for
        // its actions itself; the cast gives both sides of the comparison the same pointer type.
        if (!inner && !composite && w->objectName().isEmpty() && w->parentWidget() != static_cast<QWidget *>(f->tlbPadrao))
            unnamed << QString::fromLatin1(w->metaObject()->className());
    }
    EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join(QLatin1Char(',')).toStdString();
    // Catches what the loop above cannot: a control that is missing altogether or carries a
    // different name.
    for (const char *name : {"medCdFilial", "btpFilial", "edtNmFilial", "medCdEmpresa", "btpEmpresa", "edtNmEmpresa",
                             "edtCdInscEsta", "edtInscMuni", "edtCdSerie", "btpSerie", "depDtInicial", "depDtFinal",
                             "chkTransmitida", "chkRejeitada", "chkPendente", "chkAceita", "chkDenegada",
                             "chkCancelada", "sbtPrint", "sbtCancelar", "sbtSair", "pgbConsultas", "lblSituacao",
                             "lblDiferencas", "lblSemChave", "lblTempoRestante", "lblAviso", "cmbTipo",
                             "grdDiferencas", "btnSelecionarAlteracoes", "btnAtualizar", "btnExportar"})
        EXPECT_NE(f->findChild<QWidget *>(QString::fromLatin1(name)), nullptr) << name;
}

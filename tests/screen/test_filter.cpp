// Filter checks against the ERP database, exits and the clearing cascade.
#include "screen_fixture.h"

#include "ui_Cli_kvt83000.h"

#include "adoibquery.h"
#include "dbgeral.h"
#include "dateeditplus.h"
#include "editplus.h"

#include <QTest>

#include <functional>

namespace {

struct Fields {
    QString filial, nmFilial, empresa, nmEmpresa, inscEsta, inscMuni, serie, nota, chave;
};

Fields Read(TfrmSituacao *f)
{
    return {f->medCdFilial->Text(), f->edtNmFilial->Text(), f->medCdEmpresa->Text(),
            f->edtNmEmpresa->Text(), f->edtCdInscEsta->Text(), f->edtInscMuni->Text(),
            f->edtCdSerie->Text(), f->medNotaFiscal->Text(), f->medChAcesso->Text()};
}

// Fills every field from code, key fields before what depends on them.
void FillAll(TfrmSituacao *f)
{
    f->medCdFilial->SetText(Fx::Filial);
    f->edtNmFilial->SetText(QStringLiteral("Matriz São Paulo"));
    f->medCdEmpresa->SetText(Fx::Empresa);
    f->edtNmEmpresa->SetText(QStringLiteral("Comércio Exemplo Ltda"));
    f->edtCdInscEsta->SetText(Fx::IE);
    f->edtInscMuni->SetText(Fx::IM);
    f->edtCdSerie->SetText(Fx::Serie);
    f->medNotaFiscal->SetText(QStringLiteral("000000123"));
    f->medChAcesso->SetText(Fx::Chave);
}

} // namespace

using FilterTest = OpenScreenTest;

// One validation case: set the fields, act as the operator, then compare
// the message shown, where the focus is and what the fields hold.
struct ValidationCase {
    const char *name;
    std::function<void(ScreenTest &, TfrmSituacao *)> act;
    QString message; // empty: none
    QString focus;   // empty: not checked
    std::function<void(TfrmSituacao *)> check;
};

class ValidationTable : public FilterTest, public ::testing::WithParamInterface<int> {};

namespace {
void Leave(ScreenTest &t, QWidget *from, QWidget *to)
{
    t.Focus(from);
    t.Focus(to);
}
} // namespace

namespace {
const QList<ValidationCase> &Cases()
{
    static const QList<ValidationCase> cases = {
        {"EmptyBranchOnExit",
         [](ScreenTest &t, TfrmSituacao *f) {
             f->depDtInicial->SetDate({});
             f->depDtFinal->SetDate({});
             t.Focus(f->medCdFilial);
             f->medCdFilial->Clear();
             t.Focus(f->medCdEmpresa);
         },
         "Filial deve ser informada.", "medCdFilial",
         [](TfrmSituacao *f) {
             EXPECT_TRUE(f->edtNmFilial->Text().isEmpty());
             EXPECT_TRUE(f->depDtInicial->IsEmpty());
             EXPECT_TRUE(f->depDtFinal->IsEmpty());
         }},
        {"UnknownBranchIsPaddedAndRefused",
         [](ScreenTest &t, TfrmSituacao *f) {
             t.Type(f->medCdFilial, QStringLiteral("9"));
             t.Focus(f->medCdEmpresa);
         },
         "Filial não cadastrada.", "medCdFilial",
         [](TfrmSituacao *f) {
             EXPECT_EQ(f->medCdFilial->Text(), QStringLiteral("0009"));
             EXPECT_TRUE(f->edtNmFilial->Text().isEmpty());
         }},
        {"BranchCodeIsAValueNotSql",
         [](ScreenTest &t, TfrmSituacao *f) {
             f->medCdFilial->SetText(QStringLiteral("'OR'"));
             Leave(t, f->medCdFilial, f->medCdEmpresa);
         },
         "Filial não cadastrada.", "medCdFilial", nullptr},
        {"KnownBranchFillsNameAndOnlyEmptyDates",
         [](ScreenTest &t, TfrmSituacao *f) {
             f->depDtInicial->SetDate({});
             f->depDtFinal->SetDate(QDate(2026, 12, 31));
             t.Type(f->medCdFilial, QStringLiteral("1"));
             t.Focus(f->medCdEmpresa);
         },
         {}, "medCdEmpresa",
         [](TfrmSituacao *f) {
             EXPECT_EQ(f->medCdFilial->Text(), QStringLiteral("0001"));
             EXPECT_EQ(f->edtNmFilial->Text(), QStringLiteral("Matriz São Paulo"));
             EXPECT_EQ(f->depDtInicial->GetDate(), QDate(2026, 12, 15));
             EXPECT_EQ(f->depDtFinal->GetDate(), QDate(2026, 12, 31));
         }},
        {"EmptyCompanyPassesItsExit",
         [](ScreenTest &t, TfrmSituacao *f) {
             t.Focus(f->medCdEmpresa);
             f->medCdEmpresa->Clear();
             t.Focus(f->edtCdSerie);
         },
         {}, "edtCdSerie", nullptr},
        {"UnknownCompany",
         [](ScreenTest &t, TfrmSituacao *f) {
             t.Type(f->medCdEmpresa, QStringLiteral("9"));
             t.Focus(f->edtCdSerie);
         },
         "Empresa não cadastrada para a filial informada.", "medCdEmpresa",
         [](TfrmSituacao *f) { EXPECT_EQ(f->medCdEmpresa->Text(), QStringLiteral("09")); }},
        {"CompanyNotRelatedToTheBranch",
         [](ScreenTest &t, TfrmSituacao *f) {
             f->medCdEmpresa->Clear();
             t.Type(f->medCdEmpresa, QStringLiteral("3"));
             t.Focus(f->edtCdSerie);
         },
         "Empresa não relacionada a filial informada.", "medCdEmpresa",
         [](TfrmSituacao *f) {
             EXPECT_EQ(f->edtNmEmpresa->Text(), QStringLiteral("Sem Relação Ltda"));
             EXPECT_TRUE(f->edtCdInscEsta->Text().isEmpty());
             EXPECT_TRUE(f->edtInscMuni->Text().isEmpty());
         }},
        {"CompanyRelatedOnlyThroughEmprCntrFil",
         [](ScreenTest &t, TfrmSituacao *f) {
             f->medCdFilial->SetText(Fx::FilialRelac);
             t.Type(f->medCdEmpresa, QStringLiteral("1"));
             t.Focus(f->edtCdSerie);
         },
         {}, "edtCdSerie",
         [](TfrmSituacao *f) {
             EXPECT_EQ(f->edtNmEmpresa->Text(), QStringLiteral("Comércio Exemplo Ltda"));
             EXPECT_EQ(f->edtCdInscEsta->Text(), Fx::IE3);
             EXPECT_EQ(f->edtInscMuni->Text(), Fx::IM3);
             EXPECT_TRUE(f->edtCdSerie->Text().isEmpty());
         }},
        {"SeriesOnlyUnderAnotherRegistrationPair",
         [](ScreenTest &t, TfrmSituacao *f) {
             f->edtCdSerie->Clear();
             t.Type(f->edtCdSerie, QStringLiteral("u"));
             t.Focus(f->depDtInicial);
         },
         "Série de documentos de saída não cadastrada.", "edtCdSerie",
         [](TfrmSituacao *f) { EXPECT_EQ(f->edtCdSerie->Text(), QStringLiteral("U")); }},
        {"SeriesIsAValueNotSql",
         [](ScreenTest &t, TfrmSituacao *f) {
             f->edtCdSerie->SetText(QStringLiteral("1';--"));
             Leave(t, f->edtCdSerie, f->depDtInicial);
         },
         "Série de documentos de saída não cadastrada.", "edtCdSerie", nullptr},
        {"FinalDateBeforeInitialFocusesTheInitial",
         [](ScreenTest &t, TfrmSituacao *f) {
             f->depDtInicial->SetDate(QDate(2026, 12, 15));
             f->depDtFinal->SetDate(QDate(2026, 12, 14));
             Leave(t, f->depDtFinal, f->medNotaFiscal);
         },
         "Data inicial deve ser menor ou igual a data final.", "depDtInicial", nullptr},
        {"InitialDateAfterFinalPassesItsOwnExit",
         [](ScreenTest &t, TfrmSituacao *f) {
             f->depDtInicial->SetDate(QDate(2026, 12, 16));
             Leave(t, f->depDtInicial, f->depDtFinal);
         },
         {}, "depDtFinal", nullptr},
        {"EqualDatesPass",
         [](ScreenTest &t, TfrmSituacao *f) {
             f->depDtInicial->SetDate(QDate(2026, 12, 15));
             f->depDtFinal->SetDate(QDate(2026, 12, 15));
             Leave(t, f->depDtFinal, f->medNotaFiscal);
         },
         {}, "medNotaFiscal", nullptr},
        {"TextThatIsNoDateEndsTheExitAlone",
         [](ScreenTest &t, TfrmSituacao *f) {
             f->depDtFinal->setText(QStringLiteral("31/02/2026"));
             Leave(t, f->depDtFinal, f->medNotaFiscal);
         },
         "Data inválida: \"31/02/2026\". Informe a data no formato dd/mm/aaaa.", "depDtFinal",
         [](TfrmSituacao *f) {
             EXPECT_EQ(f->depDtInicial->GetDate(), QDate(2026, 12, 15));
             EXPECT_EQ(f->edtCdSerie->Text(), Fx::Serie);
         }},
        {"ConfirmWithEmptyCompany",
         [](ScreenTest &t, TfrmSituacao *f) {
             t.Focus(f->medNotaFiscal);
             f->medCdEmpresa->Clear();
             f->sbtPrintClick(f->sbtPrint);
         },
         "Empresa deve ser informada.", "medCdEmpresa", nullptr},
        {"ConfirmWithEmptyStateRegistrationLeavesTheFocus",
         [](ScreenTest &t, TfrmSituacao *f) {
             t.Focus(f->medNotaFiscal);
             f->edtCdInscEsta->Clear();
             f->sbtPrintClick(f->sbtPrint);
         },
         "Inscrição estadual deve ser informada.", "medNotaFiscal", nullptr},
        {"ConfirmWithEmptySeries",
         [](ScreenTest &t, TfrmSituacao *f) {
             t.Focus(f->medNotaFiscal);
             f->edtCdSerie->Clear();
             f->sbtPrintClick(f->sbtPrint);
         },
         "Série deve ser informada.", "edtCdSerie", nullptr},
        {"ConfirmOutsideTheSeriesSkipsItsLookup",
         [](ScreenTest &t, TfrmSituacao *f) {
             t.Focus(f->medNotaFiscal);
             f->edtCdSerie->SetText(QStringLiteral("9")); // no such series; empties the number
             f->sbtPrintClick(f->sbtPrint);
         },
         "Nota Fiscal deve ser informada.", "medNotaFiscal", nullptr},
        {"ConfirmInTheCompanyLooksItUpAgain",
         [](ScreenTest &t, TfrmSituacao *f) {
             f->edtCdInscEsta->SetText(Fx::IE3); // clears the series too
             t.Focus(f->medCdEmpresa);
             f->sbtPrintClick(f->sbtPrint);
         },
         "Série deve ser informada.", "edtCdSerie",
         [](TfrmSituacao *f) {
             EXPECT_EQ(f->edtCdInscEsta->Text(), Fx::IE);
             EXPECT_EQ(f->edtInscMuni->Text(), Fx::IM);
         }},
    };
    return cases;
}
} // namespace

TEST_P(ValidationTable, Case)
{
    const ValidationCase &c = Cases().at(GetParam());
    SCOPED_TRACE(c.name);
    try {
        c.act(*this, f);
    } catch (const EAbort &) {
        // Confirm called directly: its abort is what the handler boundary swallows.
    }
    const QStringList texts = dialogs->Texts();
    if (c.message.isEmpty())
        EXPECT_TRUE(texts.isEmpty()) << texts.join(QLatin1Char('|')).toStdString();
    else
        EXPECT_EQ(texts, QStringList{c.message});
    if (!c.focus.isEmpty()) {
        QApplication::setActiveWindow(window.get());
        EXPECT_EQ(Focused(), c.focus);
    }
    if (c.check)
        c.check(f);
}

INSTANTIATE_TEST_SUITE_P(Filter, ValidationTable, ::testing::Range(0, int(Cases().size())),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(Cases().at(info.param).name);
                         });

TEST_F(FilterTest, ConfirmLooksTheBranchAndRegistrationUpEveryTime)
{
    f->edtCdInscEsta->SetText(QStringLiteral("999"));
    f->edtCdSerie->SetText(Fx::Serie);
    Focus(f->medNotaFiscal);
    try {
        f->sbtPrintClick(f->sbtPrint);
    } catch (const EAbort &) {
    }
    EXPECT_EQ(dialogs->Texts(), QStringList{QStringLiteral("Inscrição estadual não cadastrada.")});
    EXPECT_EQ(Focused(), QStringLiteral("medNotaFiscal"));
}

TEST_F(FilterTest, RegistrationRowStaysOpenAfterItsCheck)
{
    f->Vd_Inscricao(true);
    ASSERT_FALSE(f->qryInscrEstad->IsEmpty());
    EXPECT_EQ(f->qryInscrEstad->FieldByName(QStringLiteral("NRSERIECERTIFIC"))->AsString(), QStringLiteral("CERT-SP-01"));
    EXPECT_EQ(f->qryInscrEstad->FieldByName(QStringLiteral("IDTPAMBIENTENFE"))->AsString(), QStringLiteral("2"));
    EXPECT_EQ(f->qryInscrEstad->FieldByName(QStringLiteral("SGESTADO"))->AsString(), QStringLiteral("SP"));
    EXPECT_EQ(f->qryInscrEstad->FieldByName(QStringLiteral("CDESTADOIBGE"))->AsString(), QStringLiteral("35"));
}

// A change of a key field empties exactly what depends on it.
struct CascadeCase {
    const char *name;
    std::function<void(TfrmSituacao *)> change;
    Fields expected;
};

class CascadeTable : public FilterTest, public ::testing::WithParamInterface<int> {};

namespace {
const QList<CascadeCase> &Cascades()
{
    const QString nmFilial = QStringLiteral("Matriz São Paulo"), nmEmpresa = QStringLiteral("Comércio Exemplo Ltda");
    const QString nota = QStringLiteral("000000123");
    static const QList<CascadeCase> cases = {
        {"KeyStrokeInBranch", [](TfrmSituacao *f) { QTest::keyClick(f->medCdFilial, Qt::Key_Backspace); },
         {QStringLiteral("000"), {}, {}, {}, {}, {}, {}, {}, {}}},
        {"CodeWritesOtherBranch", [](TfrmSituacao *f) { f->medCdFilial->SetText(Fx::FilialFat); },
         {Fx::FilialFat, {}, {}, {}, {}, {}, {}, {}, {}}},
        {"SameBranchChangesNothing", [](TfrmSituacao *f) { f->medCdFilial->SetText(Fx::Filial); },
         {Fx::Filial, nmFilial, Fx::Empresa, nmEmpresa, Fx::IE, Fx::IM, Fx::Serie, nota, Fx::Chave}},
        {"KeyStrokeInCompany", [](TfrmSituacao *f) { QTest::keyClick(f->medCdEmpresa, Qt::Key_Backspace); },
         {Fx::Filial, nmFilial, QStringLiteral("0"), {}, {}, {}, {}, {}, {}}},
        {"StateRegistration", [](TfrmSituacao *f) { f->edtCdInscEsta->SetText(Fx::IE3); },
         {Fx::Filial, nmFilial, Fx::Empresa, nmEmpresa, Fx::IE3, {}, {}, {}, {}}},
        {"Series", [](TfrmSituacao *f) { f->edtCdSerie->SetText(QStringLiteral("2")); },
         {Fx::Filial, nmFilial, Fx::Empresa, nmEmpresa, Fx::IE, Fx::IM, QStringLiteral("2"), {}, {}}},
        {"InvoiceNumber", [](TfrmSituacao *f) { QTest::keyClick(f->medNotaFiscal, Qt::Key_Backspace); },
         {Fx::Filial, nmFilial, Fx::Empresa, nmEmpresa, Fx::IE, Fx::IM, Fx::Serie, QStringLiteral("00000012"), {}}},
        {"ClearingAnEmptySeriesStillClears",
         [](TfrmSituacao *f) {
             f->edtCdSerie->Clear();
             f->medNotaFiscal->SetText(QStringLiteral("5"));
             f->edtCdSerie->Clear();
         },
         {Fx::Filial, nmFilial, Fx::Empresa, nmEmpresa, Fx::IE, Fx::IM, {}, {}, {}}},
    };
    return cases;
}
} // namespace

TEST_P(CascadeTable, Case)
{
    const CascadeCase &c = Cascades().at(GetParam());
    SCOPED_TRACE(c.name);
    FillAll(f);
    const QDate ini = f->depDtInicial->GetDate(), fin = f->depDtFinal->GetDate();
    for (QLineEdit *e : {static_cast<QLineEdit *>(f->medCdFilial), static_cast<QLineEdit *>(f->medCdEmpresa),
                         static_cast<QLineEdit *>(f->medNotaFiscal)})
        e->end(false);
    c.change(f);
    const Fields got = Read(f);
    EXPECT_EQ(got.filial, c.expected.filial);
    EXPECT_EQ(got.nmFilial, c.expected.nmFilial);
    EXPECT_EQ(got.empresa, c.expected.empresa);
    EXPECT_EQ(got.nmEmpresa, c.expected.nmEmpresa);
    EXPECT_EQ(got.inscEsta, c.expected.inscEsta);
    EXPECT_EQ(got.inscMuni, c.expected.inscMuni);
    EXPECT_EQ(got.serie, c.expected.serie);
    EXPECT_EQ(got.nota, c.expected.nota);
    EXPECT_EQ(got.chave, c.expected.chave);
    EXPECT_EQ(f->depDtInicial->GetDate(), ini);
    EXPECT_EQ(f->depDtFinal->GetDate(), fin);
}

INSTANTIATE_TEST_SUITE_P(Filter, CascadeTable, ::testing::Range(0, int(Cascades().size())),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(Cascades().at(info.param).name);
                         });

TEST_F(FilterTest, SeriesUpperCasesOnlyTypedPlainLetters)
{
    f->edtCdSerie->Clear();
    Type(f->edtCdSerie, QStringLiteral("a1"));
    QTest::sendKeyEvent(QTest::Click, f->edtCdSerie, Qt::Key_Eacute, QStringLiteral("é"), Qt::NoModifier);
    EXPECT_EQ(f->edtCdSerie->Text(), QStringLiteral("A1é"));
    f->edtCdSerie->SetText(QStringLiteral("x"));
    EXPECT_EQ(f->edtCdSerie->Text(), QStringLiteral("x"));
}

TEST_F(FilterTest, DatabaseFailureShowsTheDriversErrorAndKeepsTheScreen)
{
    dtmDBGeral::Close();
    f->medCdFilial->SetText(QStringLiteral("0002"));
    Focus(f->medCdFilial);
    Focus(f->medCdEmpresa);
    EXPECT_EQ(dialogs->Texts(),
              QStringList{QStringLiteral("Erro no banco de dados (qryVdFilial): O banco de dados do ERP não está aberto.")});
    EXPECT_EQ(Focused(), QStringLiteral("medCdFilial"));
    dtmDBGeral::Open(erpSettings);
    dialogs->Reset();
    Focus(f->medCdEmpresa);
    EXPECT_TRUE(dialogs->Texts().isEmpty());
    EXPECT_EQ(f->edtNmFilial->Text(), QStringLiteral("Filial Curitiba"));
}

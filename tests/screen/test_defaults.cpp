// Filter defaults from the working context, and F12.
#include "screen_fixture.h"

#include "ui_Cli_kvt83000.h"

#include "btnpesquisa.h"
#include "dateeditplus.h"
#include "editplus.h"

#include <QLabel>
#include <QTest>

#include <functional>

namespace {

struct Expected {
    QString filial, nmFilial, empresa, nmEmpresa, inscEsta, inscMuni, serie;
    bool branchEnabled = true;
};

struct DefaultsCase {
    const char *name;
    std::function<void(THostContext &)> context;
    QString message; // empty: the screen opens without one
    Expected expected;
};

const QString kMatriz = QStringLiteral("Matriz São Paulo");
const QString kComercio = QStringLiteral("Comércio Exemplo Ltda");

const QList<DefaultsCase> &Cases()
{
    static const QList<DefaultsCase> cases = {
        {"PlainContext", [](THostContext &) {}, {},
         {Fx::Filial, kMatriz, Fx::Empresa, kComercio, Fx::IE, Fx::IM, Fx::Serie, true}},
        {"FixedBranchDisablesTheBranchRow", [](THostContext &c) { c.moduFili = true; c.moduloAtiv = 15; }, {},
         {Fx::Filial, kMatriz, Fx::Empresa, kComercio, Fx::IE, Fx::IM, Fx::Serie, false}},
        {"BillingModuleTakesTheBillingBranch",
         [](THostContext &c) {
             c.moduloAtiv = 15;
             c.emprProc = Fx::EmpresaOutra;
         },
         {},
         {Fx::FilialFat, QStringLiteral("Filial Curitiba"), Fx::EmpresaOutra, QStringLiteral("Indústria Modelo S.A."),
          Fx::IE, Fx::IM, Fx::Serie, true}},
        {"Module17KeepsTheOwnBranch", [](THostContext &c) { c.moduloAtiv = 17; }, {},
         {Fx::Filial, kMatriz, Fx::Empresa, kComercio, Fx::IE, Fx::IM, Fx::Serie, true}},
        {"EmptyCompanyStillWritesTheRest", [](THostContext &c) { c.emprProc.clear(); }, {},
         {Fx::Filial, kMatriz, {}, {}, Fx::IE, Fx::IM, Fx::Serie, true}},
        {"ContextRegistrationsWinAndNoDefaultSeries",
         [](THostContext &c) { c.filiProc = Fx::FilialRelac; }, {},
         {Fx::FilialRelac, QStringLiteral("Filial Porto Alegre"), Fx::Empresa, kComercio, Fx::IE, Fx::IM, {}, true}},
        {"UnknownDefaultBranchStopsTheShow", [](THostContext &c) { c.filiProc = QStringLiteral("77"); },
         QStringLiteral("Filial não cadastrada."), {}},
        {"EmptyDefaultBranchStopsTheShow", [](THostContext &c) { c.filiProc.clear(); },
         QStringLiteral("Filial deve ser informada."), {}},
    };
    return cases;
}

} // namespace

class DefaultsTable : public ScreenTest, public ::testing::WithParamInterface<int> {};

TEST_P(DefaultsTable, Case)
{
    const DefaultsCase &c = Cases().at(GetParam());
    SCOPED_TRACE(c.name);
    c.context(context);
    TfrmSituacao *f = nullptr;
    try {
        f = Open();
    } catch (const EAbort &) {
    }
    if (!c.message.isEmpty()) {
        EXPECT_EQ(dialogs->Texts(), QStringList{c.message});
        EXPECT_EQ(f, nullptr);
        EXPECT_FALSE(boIdCriado);
        return;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(dialogs->Texts().isEmpty()) << dialogs->Texts().join(QLatin1Char('|')).toStdString();
    const Expected &e = c.expected;
    EXPECT_EQ(f->medCdFilial->Text(), e.filial);
    EXPECT_EQ(f->edtNmFilial->Text(), e.nmFilial);
    EXPECT_EQ(f->medCdEmpresa->Text(), e.empresa);
    EXPECT_EQ(f->edtNmEmpresa->Text(), e.nmEmpresa);
    EXPECT_EQ(f->edtCdInscEsta->Text(), e.inscEsta);
    EXPECT_EQ(f->edtInscMuni->Text(), e.inscMuni);
    EXPECT_EQ(f->edtCdSerie->Text(), e.serie);
    EXPECT_TRUE(f->medNotaFiscal->Text().isEmpty());
    EXPECT_TRUE(f->medChAcesso->Text().isEmpty());
    EXPECT_EQ(f->depDtInicial->GetDate(), context.dataProcDefault);
    EXPECT_EQ(f->depDtFinal->GetDate(), context.dataProcDefault);
    EXPECT_EQ(f->medCdFilial->isEnabled(), e.branchEnabled);
    EXPECT_EQ(f->btpFilial->isEnabled(), e.branchEnabled);
    EXPECT_EQ(f->ui->lblFilial->isEnabled(), e.branchEnabled);

    // F12 returns to the first filter field that can take the focus.
    Focus(f->medNotaFiscal);
    QTest::keyClick(f->medNotaFiscal, Qt::Key_F12);
    EXPECT_EQ(Focused(), e.branchEnabled ? QStringLiteral("medCdFilial") : QStringLiteral("medCdEmpresa"));
}

INSTANTIATE_TEST_SUITE_P(Defaults, DefaultsTable, ::testing::Range(0, int(Cases().size())),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(Cases().at(info.param).name);
                         });

TEST_F(ScreenTest, BranchProcessingDateFillsBothBounds)
{
    context.dataProc.insert(Fx::Filial, QDate(2026, 11, 30));
    TfrmSituacao *f = Open();
    EXPECT_EQ(f->depDtInicial->GetDate(), QDate(2026, 11, 30));
    EXPECT_EQ(f->depDtFinal->GetDate(), QDate(2026, 11, 30));
    EXPECT_EQ(f->depDtInicial->text(), QStringLiteral("30/11/2026"));
    EXPECT_EQ(Focused(), QStringLiteral("medCdFilial"));
}

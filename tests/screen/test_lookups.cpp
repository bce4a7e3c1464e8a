// Lookup lists of branch, company and series.
#include "screen_fixture.h"

#include "btnpesquisa.h"
#include "editplus.h"

namespace {
const TScriptedDialogs::Shown *LastPick(const TScriptedDialogs &d)
{
    for (auto it = d.shown.rbegin(); it != d.shown.rend(); ++it)
        if (it->what == QLatin1String("pick"))
            return &*it;
    return nullptr;
}
} // namespace

using LookupTest = OpenScreenTest;

TEST_F(LookupTest, ListsShowTheirColumnsUnderTheirHeadings)
{
    const struct {
        TBtnPesquisa *button;
        QString title;
        QStringList headings;
        QList<int> widths;
        int rows;
    } lists[] = {
        {f->btpFilial, QStringLiteral("Filial"), {QStringLiteral("Código"), QStringLiteral("Nome")}, {4, 30}, 3},
        {f->btpEmpresa, QStringLiteral("Empresa"), {QStringLiteral("Código"), QStringLiteral("Razão Social")}, {2, 80}, 3},
        {f->btpSerie, QStringLiteral("Série de Documentos de Saída"),
         {QStringLiteral("Código"), QStringLiteral("Descrição"), QStringLiteral("Cód. NF-e"), QStringLiteral("Cód. NF-e SCAN")},
         {5, 40, 5, 5}, 3},
    };
    for (const auto &l : lists) {
        SCOPED_TRACE(l.title.toStdString());
        dialogs->Reset();
        l.button->click();
        const auto *pick = LastPick(*dialogs);
        ASSERT_NE(pick, nullptr);
        EXPECT_EQ(pick->text, l.title);
        EXPECT_EQ(pick->headings, l.headings);
        EXPECT_EQ(pick->widths, l.widths);
        EXPECT_EQ(pick->rows, l.rows);
    }
}

TEST_F(LookupTest, PickingAnotherBranchEmptiesItsDependentsAndShowsItsName)
{
    dialogs->Pick(1); // 0002, in code order
    f->btpFilial->click();
    EXPECT_EQ(f->medCdFilial->Text(), Fx::FilialFat);
    EXPECT_EQ(f->edtNmFilial->Text(), QStringLiteral("Filial Curitiba"));
    for (TEditPlus *e : {f->medCdEmpresa, f->edtNmEmpresa, f->edtCdInscEsta, f->edtInscMuni, f->edtCdSerie,
                         f->medNotaFiscal, f->medChAcesso})
        EXPECT_TRUE(e->Text().isEmpty()) << e->objectName().toStdString();
}

TEST_F(LookupTest, PickingTheSameBranchKeepsTheRest)
{
    dialogs->Pick(0);
    f->btpFilial->click();
    EXPECT_EQ(f->edtNmFilial->Text(), QStringLiteral("Matriz São Paulo"));
    EXPECT_EQ(f->medCdEmpresa->Text(), Fx::Empresa);
    EXPECT_EQ(f->edtCdSerie->Text(), Fx::Serie);
}

TEST_F(LookupTest, PickedUnrelatedCompanyIsRefusedByItsCheck)
{
    dialogs->Pick(2); // 03, related to no branch
    f->btpEmpresa->click();
    EXPECT_EQ(f->medCdEmpresa->Text(), Fx::EmpresaSolta);
    EXPECT_EQ(f->edtNmEmpresa->Text(), QStringLiteral("Sem Relação Ltda"));
    EXPECT_TRUE(f->edtCdInscEsta->Text().isEmpty());
    EXPECT_TRUE(f->edtCdSerie->Text().isEmpty());
    EXPECT_TRUE(dialogs->Texts().isEmpty());

    Focus(f->medCdEmpresa);
    Focus(f->edtCdSerie);
    EXPECT_EQ(dialogs->Texts(), QStringList{QStringLiteral("Empresa não relacionada a filial informada.")});
}

TEST_F(LookupTest, SeriesListWithoutRegistrationShowsItsEmptyError)
{
    f->edtCdInscEsta->Clear();
    f->btpSerie->click();
    EXPECT_EQ(LastPick(*dialogs), nullptr);
    EXPECT_EQ(dialogs->Texts(), QStringList{QStringLiteral("Não há série cadastrada para a inscrição estadual informada.")});
}

TEST_F(LookupTest, CancelledListWritesNothing)
{
    f->btpFilial->click(); // no pick scripted: cancel
    EXPECT_EQ(f->medCdFilial->Text(), Fx::Filial);
    EXPECT_EQ(f->edtCdSerie->Text(), Fx::Serie);
}

TEST_F(LookupTest, PickedSeriesIsWrittenAsStored)
{
    dialogs->Pick(2); // "b", after "1" and "2"
    f->btpSerie->click();
    EXPECT_EQ(f->edtCdSerie->Text(), QStringLiteral("b"));
}

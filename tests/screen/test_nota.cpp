// Choosing the invoice: the typed number's check and the invoice lookup.
#include "screen_fixture.h"

#include "btnpesquisa.h"
#include "busy.h"
#include "dataset.h"
#include "dateeditplus.h"
#include "editplus.h"

namespace {
TScriptedStatusModule::Nota Invoice(const QString &numero, const QString &chave, const QString &lancto = QStringLiteral("0000000042"))
{
    return {Fx::Filial, lancto, numero, chave, QStringLiteral("1"), QStringLiteral("A"), QStringLiteral("P")};
}
const QString kChave2 = QStringLiteral("35261211222333000181550010000001241000001240");
} // namespace

class NotaTest : public OpenScreenTest {
protected:
    void LeaveNumber()
    {
        Focus(f->medNotaFiscal);
        Focus(f->medCdEmpresa);
    }
};

TEST_F(NotaTest, TypedNumberGoesOutWithTAndAShownKeyGoesOutWithIt)
{
    module.notas = {Invoice(Fx::Numero, Fx::Chave)};
    f->depDtInicial->SetDate(Fx::DataIni);
    f->depDtFinal->SetDate(Fx::DataFin);
    bool busy = false;
    QString caption;
    module.override = [&](const QString &method, const QJsonArray &args) -> TRemoteReturn {
        if (!busy) {
            busy = BusyIndicatorVisible();
            caption = BusyIndicatorCaption();
        }
        return module.Reply(method, args);
    };
    Type(f->medNotaFiscal, QStringLiteral("123"));
    Focus(f->medCdEmpresa);

    EXPECT_TRUE(busy);
    EXPECT_EQ(caption, QStringLiteral("Procurando Nota Fiscal..."));
    EXPECT_FALSE(BusyIndicatorVisible());
    EXPECT_TRUE(dialogs->Texts().isEmpty());
    EXPECT_EQ(f->medNotaFiscal->Text(), Fx::Numero);
    EXPECT_EQ(f->medChAcesso->Text(), Fx::Chave);

    LeaveNumber();
    EXPECT_EQ(module.Trace(), (QStringList{Sent::NotaFiscal(QStringLiteral("T")), Sent::NotaFiscal(Fx::Chave)}));
}

TEST_F(NotaTest, EmptyNumberCallsNothingOnExit)
{
    LeaveNumber();
    EXPECT_TRUE(module.calls.isEmpty());
    EXPECT_TRUE(dialogs->shown.isEmpty());
}

TEST_F(NotaTest, RefusalsOfTheTypedNumber)
{
    const struct {
        const char *name;
        QList<TScriptedStatusModule::Nota> notas;
        QString message, numero, chave;
    } cases[] = {
        {"Unknown", {}, QStringLiteral("Nota Fiscal não cadastrada."), QStringLiteral("000000123"), {}},
        {"NoAccessKey", {Invoice(QStringLiteral("000000123"), {})},
         QStringLiteral("Nota fiscal informada não possui chave de acesso."), {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        dialogs->Reset();
        module.notas = c.notas;
        f->medNotaFiscal->SetText(QStringLiteral("123"));
        LeaveNumber();
        EXPECT_EQ(dialogs->Texts(), QStringList{c.message});
        EXPECT_EQ(f->medNotaFiscal->Text(), c.numero);
        EXPECT_EQ(f->medChAcesso->Text(), c.chave);
        EXPECT_EQ(Focused(), QStringLiteral("medNotaFiscal"));
        if (!c.numero.isEmpty()) {
            EXPECT_EQ(f->medNotaFiscal->selectedText().trimmed(), c.numero);
        }
        EXPECT_FALSE(BusyIndicatorVisible());
    }
}

TEST_F(NotaTest, SeveralRowsTakeTheFirst)
{
    module.notas = {Invoice(QStringLiteral("000000123"), Fx::Chave, QStringLiteral("1")),
                    Invoice(QStringLiteral("000000123"), kChave2, QStringLiteral("2"))};
    f->medNotaFiscal->SetText(QStringLiteral("123"));
    LeaveNumber();
    EXPECT_EQ(f->medChAcesso->Text(), Fx::Chave);
    EXPECT_EQ(f->cdsNotaFiscal->FieldByName(QStringLiteral("NRLANCTONF"))->AsString(), QStringLiteral("1"));
}

TEST_F(NotaTest, LookupListsThePeriodAndWritesThePick)
{
    module.notas = {Invoice(QStringLiteral("000000123"), Fx::Chave), Invoice(QStringLiteral("000000124"), kChave2)};
    f->depDtInicial->SetDate(Fx::DataIni);
    f->depDtFinal->SetDate(Fx::DataFin);
    dialogs->Pick(1);
    f->btnNotaFiscal->click();

    EXPECT_EQ(module.Trace(), QStringList{TScriptedStatusModule::CallText(
                                  QStringLiteral("GetNotaFiscal"),
                                  {QStringLiteral("2026-12-01"), QStringLiteral("2026-12-15"), Fx::Empresa, Fx::IE,
                                   Fx::IM, Fx::Serie, {}, QStringLiteral("N"), {}})});
    ASSERT_EQ(dialogs->shown.size(), 1);
    const auto &pick = dialogs->shown.first();
    EXPECT_EQ(pick.text, QStringLiteral("Nota Fiscal"));
    EXPECT_EQ(pick.headings, (QStringList{QStringLiteral("Filial"), QStringLiteral("Lançamento"),
                                          QStringLiteral("Número"), QStringLiteral("Chave de Acesso")}));
    EXPECT_EQ(pick.widths, (QList<int>{5, 12, 11, 60}));
    EXPECT_EQ(pick.rows, 2);
    EXPECT_FALSE(pick.busyVisible);
    EXPECT_EQ(f->medNotaFiscal->Text(), QStringLiteral("000000124"));
    EXPECT_EQ(f->medChAcesso->Text(), kChave2);
}

TEST_F(NotaTest, CancelledLookupRestoresTheAdjustedNumberAndClearsTheKey)
{
    module.notas = {Invoice(QStringLiteral("000000005"), Fx::Chave)};
    f->medNotaFiscal->SetText(QStringLiteral("5"));
    f->medChAcesso->SetText(QStringLiteral("KEEP"));
    f->btnNotaFiscal->click();
    EXPECT_EQ(f->medNotaFiscal->Text(), QStringLiteral("000000005"));
    EXPECT_EQ(f->medChAcesso->Text(), QString()); // the adjustment itself was a change
    EXPECT_TRUE(dialogs->Texts().isEmpty());
}

TEST_F(NotaTest, LookupRefusals)
{
    const struct {
        const char *name;
        QString numero;
        QString message;
    } cases[] = {
        {"NothingInThePeriod", {}, QStringLiteral("Não há nota fiscal cadastrada para o período informado.")},
        {"NumberMatchesNothing", QStringLiteral("9"), QStringLiteral("Nota Fiscal não cadastrada.")},
    };
    module.notas.clear();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        dialogs->Reset();
        f->medNotaFiscal->SetText(c.numero);
        f->btnNotaFiscal->click();
        EXPECT_EQ(dialogs->Texts(), QStringList{c.message});
        EXPECT_EQ(Focused(), QStringLiteral("medNotaFiscal"));
        EXPECT_EQ(f->cdsNotaFiscal->RecordCount(), 0);
    }
}

TEST_F(NotaTest, LookupChecksThePeriodBeforeCallingTheServer)
{
    f->depDtFinal->SetDate(QDate(2026, 12, 1));
    f->btnNotaFiscal->click();
    EXPECT_EQ(dialogs->Texts(), QStringList{QStringLiteral("Data inicial deve ser menor ou igual a data final.")});
    EXPECT_EQ(Focused(), QStringLiteral("depDtInicial"));
    EXPECT_TRUE(module.calls.isEmpty());
}

TEST_F(NotaTest, PickWithoutKeyIsRefusedByConfirm)
{
    module.notas = {Invoice(QStringLiteral("000000123"), {})};
    dialogs->Pick(0);
    f->btnNotaFiscal->click();
    EXPECT_EQ(f->medNotaFiscal->Text(), QStringLiteral("000000123"));
    EXPECT_TRUE(f->medChAcesso->Text().isEmpty());
    dialogs->Reset();
    module.calls.clear();

    f->sbtPrint->click();
    EXPECT_EQ(dialogs->Texts(), QStringList{QStringLiteral("Nota fiscal informada não possui chave de acesso.")});
    const auto calls = module.CallsOf(QStringLiteral("GetNotaFiscal"));
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].args[8].toString(), QStringLiteral("T"));
    EXPECT_TRUE(module.CallsOf(QStringLiteral("GetSituacao")).isEmpty());
}

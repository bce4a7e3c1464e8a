// Confirm: the authority's reply on the three pages, and its failure branch.
#include "screen_fixture.h"

#include "ui_Cli_kvt83000.h"

#include "busy.h"
#include "dataset.h"
#include "dbcontrols.h"
#include "editplus.h"
#include "pagecontrol.h"

#include <QJsonObject>

namespace {

using M = TScriptedStatusModule;
const QString kProt = QStringLiteral("135260000012345");
const QString kDh = QStringLiteral("15/12/2026 10:20:30");

QStringList Auth(const QString &amb = QStringLiteral("1"), const QString &prot = kProt)
{
    return {amb, prot, kDh, QStringLiteral("100"), QStringLiteral("Autorizado o uso da NF-e"), Fx::Chave};
}
QStringList Carta(const QString &seq)
{
    return {QStringLiteral("2"), seq, kDh, kProt, QStringLiteral("Correção do endereço de entrega"),
            QStringLiteral("A Carta de Correção é disciplinada..."), QStringLiteral("135"),
            QStringLiteral("Evento registrado e vinculado a NF-e"), Fx::Chave};
}
QStringList Canc()
{
    return {QStringLiteral("1"), kDh, kProt, QStringLiteral("Erro na digitação dos itens da nota"),
            QStringLiteral("135"), QStringLiteral("Evento registrado e vinculado a NF-e"), Fx::Chave};
}

struct ReplyCase {
    const char *name;
    QString statusNfe;
    QJsonArray reply;
    QJsonArray lote;
    QString caption;
    bool enabled[3];
    int activePage;            // 0..2; before Confirm the active page is set to 1
    QStringList messages;
    QStringList calls;         // every call, with its arguments
    QString ambiente[3];       // shown on each page, from that page's own data set
};

const QString kNaoConsta = QStringLiteral(
    "NF não consta na base de dados da Sefaz. Seu status foi atualizado para Rejeitada no sistema e seu respectivo lote foi concluído.");

const QList<ReplyCase> &Cases()
{
    const QJsonArray loteOk{QStringLiteral("S"), QStringLiteral("Lote_Concluido")};
    const QStringList consulta{Sent::NotaFiscal(), Sent::Situacao()};
    const QStringList conclui = consulta + QStringList{Sent::Lote()};
    static const QList<ReplyCase> cases = {
        {"Authorized", "A", M::Sucesso("100", {Auth()}), loteOk, "Autorização", {true, false, false}, 0, {}, consulta, {"1 - Produção"}},
        {"DeniedIs110Only", "A", M::Sucesso("110", {Auth(QStringLiteral("2"))}), loteOk, "Denegação", {true, false, false}, 0, {}, consulta, {"2 - Homologação"}},
        {"Denied301KeepsAuthorizationCaption", "A", M::Sucesso("301", {Auth(QStringLiteral("3"))}), loteOk, "Autorização", {true, false, false}, 0, {}, consulta, {"3"}},
        {"Denied302KeepsAuthorizationCaption", "A", M::Sucesso("302", {Auth()}), loteOk, "Autorização", {true, false, false}, 0, {}, consulta, {"1 - Produção"}},
        {"CancellationOnlyLeavesTheActivePage", "C", M::Sucesso("101", {}, {}, {Canc()}), loteOk, "Autorização", {false, false, true}, 1, {}, consulta,
         {"", "", "1 - Produção"}},
        {"CorrectionLetterWithoutAuthorization", "A", M::Sucesso("100", {}, {Carta("1")}), loteOk, "Autorização", {false, true, false}, 1, {}, consulta,
         {"", "2 - Homologação", ""}},
        {"TwoCorrectionLetters", "A", M::Sucesso("100", {Auth()}, {Carta("1"), Carta("2")}), loteOk, "Autorização", {true, true, false}, 0, {}, consulta,
         {"1 - Produção", "2 - Homologação", ""}},
        {"SeventeenDigitProtocolKeptWhole", "A", M::Sucesso("100", {Auth(QStringLiteral("1"), QStringLiteral("13526000001234567"))}), loteOk, "Autorização", {true, false, false}, 0, {}, consulta,
         {"1 - Produção"}},
        {"TransmittedNotHeldConcludesTheBatch", "T", QJsonArray{"N", "217 - Rejeição: NF-e não consta na base de dados da SEFAZ"}, loteOk,
         "Autorização/Denegação", {false, false, false}, 1, {kNaoConsta}, conclui, {}},
        {"OnlyTheFirstThreeCharactersCount", "T", QJsonArray{"N", "2179"}, loteOk, "Autorização/Denegação", {false, false, false}, 1,
         {kNaoConsta}, conclui, {}},
        {"BatchRefusedShowsItsText", "T", QJsonArray{"N", "217 - Rejeição"}, QJsonArray{"N", "Nota fiscal sem lote de transmissão."},
         "Autorização/Denegação", {false, false, false}, 1, {"Nota fiscal sem lote de transmissão."}, conclui, {}},
        {"NotHeldButAcceptedShowsTheReply", "A", QJsonArray{"N", "217 - Rejeição: NF-e não consta na base de dados da SEFAZ"}, loteOk,
         "Autorização/Denegação", {false, false, false}, 1, {"217 - Rejeição: NF-e não consta na base de dados da SEFAZ"}, consulta, {}},
        {"OtherFailureOfTransmitted", "T", QJsonArray{"N", "656 - Rejeição: Consumo Indevido"}, loteOk,
         "Autorização/Denegação", {false, false, false}, 1, {"656 - Rejeição: Consumo Indevido"}, consulta, {}},
    };
    return cases;
}

} // namespace

class ReplyTable : public ScreenTest, public ::testing::WithParamInterface<int> {};

TEST_P(ReplyTable, Case)
{
    const ReplyCase &c = Cases().at(GetParam());
    SCOPED_TRACE(c.name);
    TfrmSituacao *f = OpenWithInvoice(c.statusNfe, QStringLiteral("N"));
    module.situacao = c.reply;
    module.lote = c.lote;
    TPageControl *pages = f->ui->pgcPadrao;
    QWidget *pageList[] = {f->ui->tshAutorizacao, f->ui->tshCartaCorrecao, f->ui->tshCancelamento};
    pages->SetActivePage(pageList[1]);
    dialogs->Reset();
    module.calls.clear();

    f->sbtPrint->click();

    EXPECT_FALSE(BusyIndicatorVisible());
    EXPECT_EQ(dialogs->Texts(), c.messages);
    EXPECT_EQ(pages->PageCaption(pageList[0]), c.caption);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pages->PageEnabled(pageList[i]), c.enabled[i]) << "page " << i;
    EXPECT_EQ(pages->ActivePage(), pageList[c.activePage]);
    EXPECT_EQ(module.Trace(), c.calls);
    EXPECT_EQ(f->ui->dbeAutoAmbiente->text(), c.ambiente[0]);
    EXPECT_EQ(f->ui->dbeCCeAmbiente->text(), c.ambiente[1]);
    EXPECT_EQ(f->ui->dbeCancAmbiente->text(), c.ambiente[2]);
    if (c.enabled[0]) {
        EXPECT_EQ(Focused(), QStringLiteral("tshAutorizacao"));
        EXPECT_EQ(f->ui->dbeAutoChaveAcesso->text(), Fx::Chave);
        EXPECT_EQ(f->ui->dbeAutoProtocolo->text(), c.reply[2].toObject().isEmpty()
                      ? QString() : TDataPacket::FromJson(c.reply[2]).rows.first().at(1));
        EXPECT_EQ(f->ui->dbmAutoDescStatus->toPlainText(), QStringLiteral("Autorizado o uso da NF-e"));
    }
    if (c.enabled[1]) {
        EXPECT_EQ(f->ui->dbeCCeSequencia->text(), QStringLiteral("1"));
    }
    if (c.enabled[2]) {
        EXPECT_EQ(f->ui->dbeCancMotCancela->toPlainText(), QStringLiteral("Erro na digitação dos itens da nota"));
    }
    if (!c.messages.isEmpty()) {
        for (TClientDataSet *set : {f->cdsAutorizacao, f->cdsCartaCorrecao, f->cdsCancelamento})
            EXPECT_TRUE(set->IsEmpty()) << set->objectName().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Confirm, ReplyTable, ::testing::Range(0, int(Cases().size())),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(Cases().at(info.param).name);
                         });

class ConfirmTest : public ScreenTest {};

TEST_F(ConfirmTest, FailureAfterSuccessKeepsPagesButEmptiesThem)
{
    TfrmSituacao *f = OpenWithInvoice(QStringLiteral("A"), QStringLiteral("N"));
    module.situacao = M::Sucesso("110", {Auth()}, {Carta("1")});
    f->sbtPrint->click();
    ASSERT_TRUE(dialogs->Texts().isEmpty());

    module.situacao = QJsonArray{"N", "108 - Serviço Paralisado Momentaneamente"};
    f->sbtPrint->click();
    EXPECT_EQ(dialogs->Texts(), QStringList{QStringLiteral("108 - Serviço Paralisado Momentaneamente")});
    TPageControl *pages = f->ui->pgcPadrao;
    EXPECT_EQ(pages->PageCaption(f->ui->tshAutorizacao), QStringLiteral("Denegação"));
    EXPECT_TRUE(pages->PageEnabled(f->ui->tshAutorizacao));
    EXPECT_TRUE(pages->PageEnabled(f->ui->tshCartaCorrecao));
    EXPECT_TRUE(f->ui->dbeAutoChaveAcesso->text().isEmpty());
    EXPECT_TRUE(f->ui->dbeAutoAmbiente->text().isEmpty());
    EXPECT_TRUE(f->ui->dbeCCeCorrecao->toPlainText().isEmpty());
}

TEST_F(ConfirmTest, FailedCheckLeavesThePreviousResult)
{
    TfrmSituacao *f = OpenWithInvoice(QStringLiteral("A"), QStringLiteral("N"));
    module.situacao = M::Sucesso("100", {Auth()});
    f->sbtPrint->click();
    module.calls.clear();
    f->medCdFilial->SetText(QStringLiteral("9")); // clears the rest of the filter too
    f->sbtPrint->click();
    EXPECT_EQ(dialogs->Texts(), QStringList{QStringLiteral("Filial não cadastrada.")});
    EXPECT_TRUE(module.CallsOf(QStringLiteral("GetSituacao")).isEmpty());
    EXPECT_EQ(f->ui->dbeAutoChaveAcesso->text(), Fx::Chave);
}

TEST_F(ConfirmTest, SendsTheInvoiceAndRegistrationColumnsInOrder)
{
    TfrmSituacao *f = OpenWithInvoice(QStringLiteral("A"), QStringLiteral("N"));
    module.situacao = M::Sucesso("100", {Auth()});
    f->sbtPrint->click();
    const auto calls = module.CallsOf(QStringLiteral("GetSituacao"));
    ASSERT_EQ(calls.size(), 1);
    QStringList args;
    for (const auto &v : calls[0].args)
        args << v.toString();
    EXPECT_EQ(args, (QStringList{QStringLiteral("2"), QStringLiteral("CERT-SP-01"), Fx::Chave, QStringLiteral("SP"),
                                 Fx::Empresa, QStringLiteral("35"), QStringLiteral("1"), Fx::IE}));
}

TEST_F(ConfirmTest, RefusedPacketsAndBadRepliesNameWhatFailed)
{
    QJsonObject wrongKind = M::AutorizacaoPacket({Auth()}).toObject();
    QJsonObject inner = wrongKind[QStringLiteral("$packet")].toObject();
    QJsonArray fields = inner[QStringLiteral("fields")].toArray();
    QJsonObject ds = fields[4].toObject();
    ds[QStringLiteral("type")] = QStringLiteral("string"); // DSSTATUS is a memo here
    fields[4] = ds;
    inner[QStringLiteral("fields")] = fields;
    wrongKind[QStringLiteral("$packet")] = inner;

    const struct {
        const char *name;
        QJsonArray reply;
        QString fragment;
    } cases[] = {
        {"WrongFieldKind", QJsonArray{"S", "100", wrongKind, M::CartaCorrecaoPacket({}), M::CancelamentoPacket({})}, "DSSTATUS"},
        {"MissingElement", QJsonArray{"S", "100"}, "GetSituacao"},
        {"TextWhereAPacketBelongs", QJsonArray{"S", "100", "x", "y", "z"}, "GetSituacao"},
        {"EmptyReply", QJsonArray{}, "GetSituacao"},
    };
    TfrmSituacao *f = OpenWithInvoice(QStringLiteral("A"), QStringLiteral("N"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        dialogs->Reset();
        module.situacao = c.reply;
        f->sbtPrint->click();
        ASSERT_EQ(dialogs->Texts().size(), 1);
        EXPECT_TRUE(dialogs->Texts().first().contains(c.fragment))
            << dialogs->Texts().first().toStdString();
        EXPECT_FALSE(BusyIndicatorVisible());
        EXPECT_FALSE(dialogs->shown.first().busyVisible);
    }
}

TEST_F(ConfirmTest, BusyIndicatorIsUpOnlyWhileTheStatusQueryRuns)
{
    TfrmSituacao *f = OpenWithInvoice(QStringLiteral("T"), QStringLiteral("N"));
    module.situacao = QJsonArray{"N", "217 - Rejeição"};
    QStringList seen;
    module.override = [&](const QString &method, const QJsonArray &args) -> TRemoteReturn {
        seen << QStringLiteral("%1:%2").arg(method, BusyIndicatorVisible() ? QStringLiteral("busy") : QStringLiteral("idle"));
        return module.Reply(method, args);
    };
    f->sbtPrint->click();
    EXPECT_EQ(seen, (QStringList{QStringLiteral("GetNotaFiscal:busy"), QStringLiteral("GetSituacao:busy"),
                                 QStringLiteral("AtualizaLoteNFe:idle")}));
    EXPECT_FALSE(BusyIndicatorVisible());
}

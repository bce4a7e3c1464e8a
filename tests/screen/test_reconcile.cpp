// Reconciling the stored status with the authority's, after a success reply.
#include "screen_fixture.h"

#include "busy.h"
#include "editplus.h"

namespace {

using M = TScriptedStatusModule;

// The row reads 100 whatever code the case scripts. In the 110 case the expected offer is still
// DENEGADA, so the outcome has to follow the reply's code and not this row.
QStringList AuthRow()
{
    return {QStringLiteral("1"), QStringLiteral("135260000012345"), QStringLiteral("15/12/2026 10:20:30"),
            QStringLiteral("100"), QStringLiteral("Autorizado o uso da NF-e"), Fx::Chave};
}
// The columns are not in AuthRow's order: here the time comes before the protocol number, and the
// code 135 is the fifth value instead of the fourth.
QStringList CancRow()
{
    return {QStringLiteral("1"), QStringLiteral("15/12/2026 11:00:00"), QStringLiteral("135260000012399"),
            QStringLiteral("Cancelamento por erro de digitação"), QStringLiteral("135"),
            QStringLiteral("Evento registrado e vinculado a NF-e"), Fx::Chave};
}

const QJsonArray kOk{QStringLiteral("S")};
// The second element is a message key; the screen is expected to show its text, kLote.
const QJsonArray kLoteOk{QStringLiteral("S"), QStringLiteral("Lote_Concluido")};

// One row holds both the scripted replies and the expected outcome. The batch reply comes last
// because it has a default, so rows that need no special reply leave it out.
struct ReconcileCase {
    const char *name;
    QString stored;       // IDSTATUSNFE
    QString status;       // IDSTATUS
    QString code;         // element 1 of the success reply
    bool cancellation;    // a cancellation record comes with it
    TModalResult answer;  // to the offer
    QJsonArray update;    // GetAtual_Situ's reply
    // The test decides by offeredFrom alone whether an offer is expected, so both are filled or
    // both left empty.
    QString offeredFrom, offeredTo; // empty: no offer
    QStringList after;    // messages after the offer
    // The two calls that each click makes first are not listed here; the test puts them in front.
    QStringList calls;    // calls after GetSituacao, with their arguments
    QJsonArray lote = kLoteOk; // AtualizaLoteNFe's reply
};

const QString kConf = QStringLiteral("A atualização do status na nota fiscal foi realizada com sucesso!");
const QString kLote = QStringLiteral("Lote da NF transmitida foi concluído.");
// A key the message table does not hold stands for itself.
const QString kLoteServidor = QStringLiteral("Lote 000017 concluído pelo servidor.");
const QString kLoteRecusado = QStringLiteral("Lote de transmissão da nota fiscal não encontrado.");

// How each message after the offer is shown: the update's confirmation
// informs, a concluded batch warns, a refusal is an error.
TMsgDlgType KindOf(const QString &text)
{
    if (text == kConf)
        return mtInformation;
    if (text == kLote || text == kLoteServidor)
        return mtWarning;
    // Texts that are not listed above count as errors, so a new informing or warning message needs
    // its own branch.
    return mtError;
}

// The table is built on the first call and then shared, so an index means the same row to the
// generator, the test's name and its body.
const QList<ReconcileCase> &Cases()
{
    using namespace Sent;
    // The rows pin down how a code becomes a letter: 100 and 150 give A, 101 and 151 give C, 110,
    // 302 and 303 give D, and others offer nothing. A cancellation record gives C even with code
    // 100. For example, stored T with code 100 offers TRANSMITIDA to ACEITA, calls AtualSitu("T",
    // "A") and, only after the reply S, Lote(). Stored R gets the update but no batch call.
    static const QList<ReconcileCase> cases = {
        {"AcceptedCancelledAtTheAuthority", "A", "P", "101", true, mrYes, kOk, "ACEITA", "CANCELADA", {kConf}, {AtualSitu("A", "C")}},
        {"CancellationRecordOverridesTheCode", "A", "P", "100", true, mrYes, kOk, "ACEITA", "CANCELADA", {kConf}, {AtualSitu("A", "C")}},
        {"LateCancellation151", "A", "P", "151", false, mrYes, kOk, "ACEITA", "CANCELADA", {kConf}, {AtualSitu("A", "C")}},
        {"DenialNeverOfferedForAccepted", "A", "P", "110", false, mrYes, kOk, {}, {}, {}, {}},
        {"EqualLettersOfferNothing", "A", "P", "100", false, mrYes, kOk, {}, {}, {}, {}},
        {"TransmittedAcceptedConcludesTheBatch", "T", "P", "100", false, mrYes, kOk, "TRANSMITIDA", "ACEITA", {kConf, kLote},
         {AtualSitu("T", "A"), Lote()}},
        {"TransmittedDeniedShowsTheBatchReplysMessage", "T", "P", "110", false, mrYes, kOk, "TRANSMITIDA", "DENEGADA", {kConf, kLoteServidor},
         {AtualSitu("T", "D"), Lote()}, QJsonArray{"S", kLoteServidor}},
        {"TransmittedAuthorizedLate150", "T", "P", "150", false, mrYes, kOk, "TRANSMITIDA", "ACEITA", {kConf, kLote},
         {AtualSitu("T", "A"), Lote()}},
        {"BatchRefusedAfterTheUpdate", "T", "P", "100", false, mrYes, kOk, "TRANSMITIDA", "ACEITA", {kConf, kLoteRecusado},
         {AtualSitu("T", "A"), Lote()}, QJsonArray{"N", kLoteRecusado}},
        {"RefusedUpdateKeepsTheBatchOpen", "T", "P", "100", false, mrYes, QJsonArray{"N", "A situação da nota fiscal foi alterada por outro usuário."},
         "TRANSMITIDA", "ACEITA", {"A situação da nota fiscal foi alterada por outro usuário."}, {AtualSitu("T", "A")}},
        {"UnknownUpdateAnswer", "T", "P", "100", false, mrYes, QJsonArray{"?"}, "TRANSMITIDA", "ACEITA",
         {"Atenção! Não foi possível efetuar a atualização da nota no sistema."}, {AtualSitu("T", "A")}},
        {"RejectedDenied302NoBatch", "R", "P", "302", false, mrYes, kOk, "REJEITADA", "DENEGADA", {kConf}, {AtualSitu("R", "D")}},
        {"RejectedDenied303RecipientNotEnabled", "R", "P", "303", false, mrYes, kOk, "REJEITADA", "DENEGADA", {kConf}, {AtualSitu("R", "D")}},
        {"RejectedAccepted", "R", "P", "100", false, mrYes, kOk, "REJEITADA", "ACEITA", {kConf}, {AtualSitu("R", "A")}},
        {"AnswerNoCallsNothing", "R", "P", "100", false, mrNo, kOk, "REJEITADA", "ACEITA", {}, {}},
        {"CancelledStoredOffersNothing", "C", "P", "100", false, mrYes, kOk, {}, {}, {}, {}},
        {"DeniedStoredOffersNothing", "D", "P", "101", true, mrYes, kOk, {}, {}, {}, {}},
        {"PendingStoredOffersNothing", "P", "P", "100", false, mrYes, kOk, {}, {}, {}, {}},
        {"UnknownCodeIsX", "T", "P", "999", false, mrYes, kOk, {}, {}, {}, {}},
        {"CodeThatIsNoNumberIsX", "R", "P", "abc", false, mrYes, kOk, {}, {}, {}, {}},
        {"OnlyForPendingInvoices", "T", "N", "100", false, mrYes, kOk, {}, {}, {}, {}},
    };
    return cases;
}

} // namespace

class ReconcileTable : public ScreenTest, public ::testing::WithParamInterface<int> {};

TEST_P(ReconcileTable, Case)
{
    const ReconcileCase &c = Cases().at(GetParam());
    SCOPED_TRACE(c.name);
    TfrmSituacao *f = OpenWithInvoice(c.stored, c.status);
    module.situacao = M::Sucesso(c.code, {AuthRow()}, {}, c.cancellation ? QList<QStringList>{CancRow()} : QList<QStringList>{});
    module.atualizacao = c.update;
    module.lote = c.lote;
    bool busyDuringUpdate = false;
    // Looks at the busy indicator while the update call is being answered, then passes every call
    // on to the scripted reply, so the outcome is unchanged.
    module.override = [&](const QString &method, const QJsonArray &args) -> TRemoteReturn {
        if (method == QLatin1String("GetAtual_Situ"))
            busyDuringUpdate = BusyIndicatorVisible();
        return module.Reply(method, args);
    };
    dialogs->Reset();
    // The answer is queued before the click, because the offer is raised and answered while the
    // click is being handled.
    dialogs->Answer(c.answer);
    // Opening the invoice has already made calls. Clearing them makes the trace below start at the
    // click, which loads the invoice again before it asks for the situation.
    module.calls.clear();

    f->sbtPrint->click();

    QStringList texts = dialogs->Texts();
    if (c.offeredFrom.isEmpty()) {
        // No offer means no message at all, so an error shown in its place fails too.
        EXPECT_TRUE(texts.isEmpty()) << texts.join(QLatin1Char('|')).toStdString();
    } else {
        // Has to stop the test here, since takeFirst needs a list that is not empty.
        ASSERT_FALSE(texts.isEmpty());
        const QString offer = texts.takeFirst();
        const QStringList lines = offer.split(QStringLiteral("\r\n"));
        ASSERT_EQ(lines.size(), 6);
        EXPECT_EQ(lines[2], QStringLiteral("Situação no Sistema: ") + c.offeredFrom);
        EXPECT_EQ(lines[3], QStringLiteral("Situação na SEFAZ: ") + c.offeredTo);
        EXPECT_EQ(dialogs->shown.first().type, mtConfirmation);
        EXPECT_EQ(dialogs->shown.first().buttons, mbYes | mbNo);
        EXPECT_EQ(dialogs->shown.first().helpContext, 0);
        // The offer was taken off the list above, so only the messages that followed it are
        // compared.
        EXPECT_EQ(texts, c.after);
        // The offer is shown[0], so message i is shown[i + 1]. The second bound keeps the loop
        // inside the list when fewer messages came than expected, as the comparison above does not
        // stop the test.
        for (qsizetype i = 0; i < c.after.size() && i + 1 < dialogs->shown.size(); ++i)
            EXPECT_EQ(dialogs->shown[i + 1].type, KindOf(c.after[i])) << c.after[i].toStdString();
    }
    // The whole trace is compared, so an extra call fails as well as a missing one; after the
    // answer No nothing may follow the query.
    EXPECT_EQ(module.Trace(), QStringList({Sent::NotaFiscal(), Sent::Situacao()}) + c.calls);
    EXPECT_FALSE(BusyIndicatorVisible());
    // The flag is set only inside the update call, so it says nothing in cases that make none.
    if (!module.CallsOf(QStringLiteral("GetAtual_Situ")).isEmpty()) {
        EXPECT_TRUE(busyDuringUpdate);
    }
    for (const auto &shown : dialogs->shown) {
        if (shown.type == mtInformation || shown.type == mtWarning) {
            EXPECT_EQ(shown.buttons, mbOK);
        }
    }
}

// Range leaves out its end, so the indexes run from 0 to the last row. The row's name becomes part
// of the test's name, so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Reconcile, ReconcileTable, ::testing::Range(0, int(Cases().size())),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(Cases().at(info.param).name);
                         });

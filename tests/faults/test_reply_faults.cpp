// Replies that go wrong between the real status module and the screen:
// cut short, broken JSON, beyond the frame bound, of the wrong shape, or
// carrying packets whose fields have the wrong names or kinds. A proxy
// spoils the first reply to one method; everything else is real.
#include "fault_support.h"

#include "busy.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

using Fault = TFaultProxy::Fault;

// Rewrites of a reply message {"jsonrpc", "id", "result": {"return", "out"}}.
QJsonObject WithReturn(QJsonObject reply, const QJsonValue &value)
{
    QJsonObject result = reply.value("result").toObject();
    result.insert("return", value);
    reply.insert("result", result);
    return reply;
}

QJsonValue Return(const QJsonObject &reply)
{
    return reply.value("result").toObject().value("return");
}

// Changes one field description of a packet.
QJsonValue WithField(QJsonValue packetValue, const QString &name, const QString &key, const QJsonValue &value)
{
    QJsonObject packet = packetValue.toObject();
    QJsonObject inner = packet.value("$packet").toObject();
    QJsonArray fields = inner.value("fields").toArray();
    for (qsizetype i = 0; i < fields.size(); ++i) {
        QJsonObject field = fields.at(i).toObject();
        if (field.value("name") == QJsonValue(name)) {
            field.insert(key, value);
            fields[i] = field;
        }
    }
    inner.insert("fields", fields);
    packet.insert("$packet", inner);
    return packet;
}

QJsonValue WithRows(QJsonValue packetValue, const QJsonArray &rows)
{
    QJsonObject packet = packetValue.toObject();
    QJsonObject inner = packet.value("$packet").toObject();
    inner.insert("rows", rows);
    packet.insert("$packet", inner);
    return packet;
}

// GetSituacao's return with element `index` replaced.
TFaultProxy::Rewrite SituacaoItem(int index, std::function<QJsonValue(QJsonValue)> change)
{
    return [index, change](QJsonObject reply) {
        QJsonArray items = Return(reply).toArray();
        items[index] = change(items.at(index));
        return WithReturn(reply, items);
    };
}

TFaultProxy::Rewrite WrongId()
{
    return [](QJsonObject r) { r.insert("id", r.value("id").toInt() + 7); return r; };
}

TFaultProxy::Rewrite WithoutReturn()
{
    return [](QJsonObject r) { r.insert("result", QJsonObject{{"valor", "S"}}); return r; };
}

TFaultProxy::Rewrite ReturnIs(const QJsonValue &value)
{
    return [value](QJsonObject reply) { return WithReturn(reply, value); };
}

const QJsonValue SomePacket = QJsonObject{
    {"$packet", QJsonObject{{"fields", QJsonArray{QJsonObject{{"name", "X"}, {"type", "string"}, {"size", 1}}}},
                            {"rows", QJsonArray{}}}}};

struct ReplyFault {
    const char *name;
    QString method;
    Fault fault;
    TFaultProxy::Rewrite rewrite;
    QString numero;
    QStringList fragments;
    int size = 0;           // Inflated: bytes of the padded reply
    int maxFrameBytes = 0;  // the host's setting; 0 leaves its default
};

void PrintTo(const ReplyFault &c, std::ostream *os)
{
    *os << c.name;
}

const QString Invalid = QStringLiteral("Resposta inválida do servidor de aplicação");

std::vector<ReplyFault> ReplyFaults()
{
    const QString situacao = Invalid + QStringLiteral(" (GetSituacao): ");
    return {
        // Transport: the frame itself is spoilt.
        {"CutShortThenClosed", "GetSituacao", Fault::CutAndClose, {}, Demo::Transmitida,
         {"A conexão com o servidor de aplicação 127.0.0.1:%port caiu durante a chamada GetSituacao."}},
        {"CutShortThenSilent", "GetNotaFiscal", Fault::CutAndStall, {}, Demo::Transmitida,
         {"O servidor de aplicação 127.0.0.1:%port não respondeu à chamada GetNotaFiscal em 1,5 s."}},
        {"BrokenJson", "GetSituacao", Fault::BadJson, {}, Demo::Transmitida,
         {Invalid + " à chamada GetSituacao: JSON inválido na posição"}},
        {"LengthBeyondAnyBound", "GetSituacao", Fault::HugeLength, {}, Demo::Transmitida,
         {Invalid + " à chamada GetSituacao: quadro de 4294967280 bytes excede o limite de 33554432 bytes."}},
        {"BeyondTheBoundOfTheSettings", "GetSituacao", Fault::Inflated, {}, Demo::Transmitida,
         {Invalid + " à chamada GetSituacao: quadro de 20000 bytes excede o limite de 16384 bytes."}, 20000, 16384},
        // (The same faults on a write's reply are mended: RecoveredWriteTest.)
        {"WrongId", "GetSituacao", Fault::Rewritten, WrongId(), Demo::NaoConsta,
         {Invalid + " à chamada GetSituacao: identificador"}},
        {"ResultWithoutReturn", "GetSituacao", Fault::Rewritten, WithoutReturn(), Demo::Transmitida,
         {Invalid + " à chamada GetSituacao: resultado sem \"return\"."}},
        {"OutThatIsNoObject", "GetNotaFiscal", Fault::Rewritten,
         [](QJsonObject r) {
             QJsonObject result = r.value("result").toObject();
             result.insert("out", QJsonArray{"A"});
             r.insert("result", result);
             return r;
         }, Demo::Transmitida, {Invalid + " à chamada GetNotaFiscal: \"out\" não é um objeto."}},

        // Shape: the message is whole, its content is not what the screen reads.
        {"ElementZeroMissing", "GetSituacao", Fault::Rewritten, ReturnIs(QJsonArray{}), Demo::Transmitida,
         {situacao + "elemento 0 ausente (a lista tem 0 elementos)."}},
        {"ElementZeroNull", "GetSituacao", Fault::Rewritten, SituacaoItem(0, [](QJsonValue) { return QJsonValue(); }),
         Demo::Transmitida, {situacao + "elemento 0 não é um texto (é nulo)."}},
        {"PacketWhereTheArrayBelongs", "GetSituacao", Fault::Rewritten, ReturnIs(SomePacket), Demo::Transmitida,
         {situacao + "a resposta não é uma lista (é um pacote de dados)."}},
        {"TextWhereAPacketBelongs", "GetSituacao", Fault::Rewritten,
         SituacaoItem(3, [](QJsonValue) { return QJsonValue("sem cartas"); }), Demo::Transmitida,
         {situacao + "elemento 3 não é um pacote de dados (é um texto)."}},
        {"ArrayWhereThePacketBelongs", "GetNotaFiscal", Fault::Rewritten, ReturnIs(QJsonArray{"S", "1004"}),
         Demo::Transmitida, {Invalid + " (GetNotaFiscal): a resposta não é um pacote de dados (é uma lista)."}},
        {"UpdateReplyIsAnObject", "GetAtual_Situ", Fault::Rewritten, ReturnIs(QJsonObject{{"0", "S"}}),
         Demo::Transmitida, {Invalid + " (GetAtual_Situ): a resposta não é uma lista (é um objeto)."}},
        {"BatchRefusalWithoutItsText", "AtualizaLoteNFe", Fault::Rewritten, ReturnIs(QJsonArray{"N"}), Demo::NaoConsta,
         {Invalid + " (AtualizaLoteNFe): elemento 1 ausente (a lista tem 1 elemento)."}},

        // Packets: fields by the wrong name or kind, values of the wrong kind.
        {"InvoiceFieldRenamed", "GetNotaFiscal", Fault::Rewritten,
         [](QJsonObject r) { return WithReturn(r, WithField(Return(r), "NRACESSONFE", "name", "NRACESSO")); },
         Demo::Transmitida, {"Pacote de dados recusado por cdsNotaFiscal: falta o campo NRACESSONFE."}},
        {"InvoiceFieldOfAnotherKind", "GetNotaFiscal", Fault::Rewritten,
         [](QJsonObject r) { return WithReturn(r, WithField(Return(r), "IDSTATUSNFE", "type", "memo")); },
         Demo::Transmitida,
         {"Pacote de dados recusado por cdsNotaFiscal: o campo IDSTATUSNFE veio como memo, mas é declarado como string."}},
        {"InvoiceFieldOfUnknownKind", "GetNotaFiscal", Fault::Rewritten,
         [](QJsonObject r) { return WithReturn(r, WithField(Return(r), "IDSTATUS", "type", "integer")); },
         Demo::Transmitida, {Invalid + " (GetNotaFiscal)", "IDSTATUS", "\"integer\""}},
        {"ProtocolFieldRenamed", "GetSituacao", Fault::Rewritten,
         SituacaoItem(2, [](QJsonValue p) { return WithField(p, "CDPROTOCOLO", "name", "PROTOCOLO"); }),
         Demo::Transmitida, {"Pacote de dados recusado por cdsAutorizacao: falta o campo CDPROTOCOLO."}},
        {"NumberWhereTextBelongs", "GetSituacao", Fault::Rewritten,
         SituacaoItem(2, [](QJsonValue p) {
             return WithRows(p, QJsonArray{QJsonArray{2, "135260000000001", "2026-03-16T10:00:00", "100", "Autorizado", "x"}});
         }), Demo::Transmitida, {situacao + "elemento 2: pacote de dados inválido: o valor do campo CDAMBIENTE na linha 1 não é texto nem nulo."}},
        {"RowNarrowerThanItsFields", "GetSituacao", Fault::Rewritten,
         SituacaoItem(4, [](QJsonValue p) { return WithRows(p, QJsonArray{QJsonArray{"2", "x"}}); }),
         Demo::Transmitida, {situacao + "elemento 4: pacote de dados inválido: a linha 1 tem 2 valores, mas o pacote declara 7 campos."}},
    };
}

} // namespace

class ReplyFaultFixture : public FaultScreenTest {
protected:
    void SetUp() override
    {
        FaultScreenTest::SetUp();
        server = std::make_unique<TInProcessServer>(dbPath);
        ASSERT_TRUE(server->Listening());
        proxy = std::make_unique<TFaultProxy>(server->Port());
    }

    void TearDown() override
    {
        FaultScreenTest::TearDown();
        proxy.reset();
        server.reset();
    }

    std::unique_ptr<TInProcessServer> server;
    std::unique_ptr<TFaultProxy> proxy;
};

class ReplyFaultTest : public ReplyFaultFixture, public ::testing::WithParamInterface<ReplyFault> {};
using LargeReplyTest = ReplyFaultFixture;

TEST_P(ReplyFaultTest, NamesWhatFailedAndCallsNothingMore)
{
    const ReplyFault &c = GetParam();
    OpenScreen(proxy->Port(), 1500, c.maxFrameBytes);
    ASSERT_TRUE(frmSituacao);
    const QString before = ErpState(dbPath);
    const QString batch = BatchState(dbPath, c.numero == Demo::NaoConsta ? Demo::Lote1006 : Demo::Lote1004);
    proxy->Arm(c.method, c.fault, c.rewrite, c.size);

    Confirm(c.numero);

    ASSERT_TRUE(proxy->Spoilt()) << "no reply to " << c.method.toStdString();
    QStringList fragments = c.fragments;
    for (QString &f : fragments)
        f.replace(QStringLiteral("%port"), QString::number(proxy->Port()));
    ExpectOneMessage(fragments);
    EXPECT_EQ(proxy->Requests().last(), c.method) << "a call followed the spoilt reply";

    // The server did its part before its reply was spoilt: only the
    // update itself may stand, never what the screen would have done next.
    if (c.method == QLatin1String("GetNotaFiscal") || c.method == QLatin1String("GetSituacao")) {
        EXPECT_EQ(ErpState(dbPath), before);
    }
    if (c.method == QLatin1String("GetAtual_Situ")) {
        EXPECT_EQ(BatchState(dbPath, Demo::Lote1004), batch);
    }

    ExpectUsable();
}

INSTANTIATE_TEST_SUITE_P(Reply, ReplyFaultTest, ::testing::ValuesIn(ReplyFaults()),
                         [](const ::testing::TestParamInfo<ReplyFault> &info) { return std::string(info.param.name); });

// The default bound is far above any real reply: a reply of several
// megabytes still goes through.
TEST_F(LargeReplyTest, WithinTheDefaultBoundGoesThrough)
{
    OpenScreen(proxy->Port(), 10000);
    proxy->Arm(QStringLiteral("GetSituacao"), Fault::Inflated, {}, 8 * 1024 * 1024);
    Confirm(Demo::Aceita);
    ASSERT_TRUE(proxy->Spoilt());
    EXPECT_TRUE(dialogs->Texts().isEmpty()) << dialogs->Texts().join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(HostSession::MaxFrameBytes(), THostContext::DefaultMaxFrameBytes);
    EXPECT_EQ(THostContext::DefaultMaxFrameBytes, 32 * 1024 * 1024);
    ExpectUsable();
}

// A write's reply lost after the server committed: the screen asks again
// with the write's identity, the server answers with the outcome it
// recorded, and the operator sees what he would have seen with no fault.
struct LostWrite {
    const char *name;
    QString method;
    Fault fault;
    TFaultProxy::Rewrite rewrite;
    QString numero;
};

void PrintTo(const LostWrite &c, std::ostream *os)
{
    *os << c.name;
}

class RecoveredWriteTest : public ReplyFaultFixture, public ::testing::WithParamInterface<LostWrite> {};

TEST_P(RecoveredWriteTest, TheScreenGoesOnAsIfTheReplyHadArrived)
{
    const LostWrite &c = GetParam();
    const bool naoConsta = c.numero == Demo::NaoConsta;
    const QString lancto = naoConsta ? Demo::Lancto1006 : Demo::Lancto1004;
    const QString lote = naoConsta ? Demo::Lote1006 : Demo::Lote1004;
    OpenScreen(proxy->Port(), 1500);
    ASSERT_TRUE(frmSituacao);
    const TOutcome expected = Reference(c.numero, lancto, lote);
    ASSERT_FALSE(expected.audit.isEmpty()) << "the reference run changed nothing";

    proxy->Arm(c.method, c.fault, c.rewrite);
    Confirm(c.numero);

    ASSERT_TRUE(proxy->Spoilt()) << "no reply to " << c.method.toStdString();
    EXPECT_EQ(proxy->Requests().count(c.method), 2) << proxy->Requests().join(' ').toStdString();
    EXPECT_EQ(Outcome(lancto, lote), expected);
    EXPECT_FALSE(BusyIndicatorVisible());
    ExpectUsable();
}

const LostWrite LostWrites[] = {
    {"UpdateCutShortThenClosed", "GetAtual_Situ", Fault::CutAndClose, {}, Demo::Transmitida},
    {"UpdateCutShortThenSilent", "GetAtual_Situ", Fault::CutAndStall, {}, Demo::Transmitida},
    {"UpdateBrokenJson", "GetAtual_Situ", Fault::BadJson, {}, Demo::Transmitida},
    {"UpdateLengthBeyondAnyBound", "GetAtual_Situ", Fault::HugeLength, {}, Demo::Transmitida},
    {"UpdateWrongId", "GetAtual_Situ", Fault::Rewritten, WrongId(), Demo::Transmitida},
    {"UpdateResultWithoutReturn", "GetAtual_Situ", Fault::Rewritten, WithoutReturn(), Demo::Transmitida},
    {"BatchAfterUpdateCutShortThenClosed", "AtualizaLoteNFe", Fault::CutAndClose, {}, Demo::Transmitida},
    {"BatchAfterUpdateCutShortThenSilent", "AtualizaLoteNFe", Fault::CutAndStall, {}, Demo::Transmitida},
    {"BatchNotHeldCutShortThenClosed", "AtualizaLoteNFe", Fault::CutAndClose, {}, Demo::NaoConsta},
    {"BatchNotHeldBrokenJson", "AtualizaLoteNFe", Fault::BadJson, {}, Demo::NaoConsta},
    {"BatchNotHeldWrongId", "AtualizaLoteNFe", Fault::Rewritten, WrongId(), Demo::NaoConsta},
};

INSTANTIATE_TEST_SUITE_P(Reply, RecoveredWriteTest, ::testing::ValuesIn(LostWrites),
                         [](const ::testing::TestParamInfo<LostWrite> &info) { return std::string(info.param.name); });

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include "net_support.h"
#include "wireformat.h"

namespace {

struct DecoderCase {
    const char *name;
    QList<QByteArray> chunks;
    quint32 maxFrame;
    QList<QByteArray> frames; // expected, in order
    bool failed;
};

QList<QByteArray> Bytewise(const QByteArray &bytes)
{
    QList<QByteArray> chunks;
    for (char c : bytes)
        chunks.append(QByteArray(1, c));
    return chunks;
}

void PrintTo(const DecoderCase &c, std::ostream *os) { *os << c.name; }

class FrameDecoderTest : public ::testing::TestWithParam<DecoderCase> {};

TEST_P(FrameDecoderTest, CutsTheStreamIntoFrames)
{
    const DecoderCase &c = GetParam();
    TFrameDecoder decoder(c.maxFrame);
    QList<QByteArray> frames;
    for (const QByteArray &chunk : c.chunks) {
        decoder.Feed(chunk);
        while (const std::optional<QByteArray> frame = decoder.Next())
            frames.append(*frame);
    }
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(decoder.Failed(), c.failed) << decoder.Error().toStdString();
    if (c.failed) {
        // Framing is lost for good: even a valid frame yields nothing now.
        decoder.Feed(Frame("{}"));
        EXPECT_FALSE(decoder.Next().has_value());
    }
}

const QByteArray A = "{\"a\":1}";
const QByteArray B = "{\"b\":\"ç\"}";

INSTANTIATE_TEST_SUITE_P(
    Table, FrameDecoderTest,
    ::testing::Values(
        DecoderCase{"whole", {Frame(A)}, 1024, {A}, false},
        DecoderCase{"byte_by_byte", Bytewise(Frame(A) + Frame(B)), 1024, {A, B}, false},
        DecoderCase{"split_in_header", {Frame(A).left(2), Frame(A).mid(2)}, 1024, {A}, false},
        DecoderCase{"several_in_one_chunk_and_a_partial",
                    {Frame(A) + Frame(B) + Frame(A).left(6), Frame(A).mid(6)}, 1024, {A, B, A}, false},
        DecoderCase{"zero_length_is_an_empty_frame", {Frame({}) + Frame(A)}, 1024, {QByteArray(), A}, false},
        DecoderCase{"length_at_the_limit", {Frame(A)}, quint32(A.size()), {A}, false},
        DecoderCase{"oversized_after_a_good_frame", {Frame(A) + Frame(A + " ")}, quint32(A.size()), {A}, true},
        DecoderCase{"huge_length_with_default_limit", {LengthOnly(0xFFFFFFFFu)}, Wire::DefaultMaxFrame, {}, true},
        DecoderCase{"http_garbage", {"GET / HTTP/1.1\r\nHost: x\r\n\r\n"}, Wire::DefaultMaxFrame, {}, true},
        DecoderCase{"incomplete_header_only", {QByteArray(2, '\0')}, 1024, {}, false},
        DecoderCase{"a_frame_ending_the_buffer_then_more",
                    {Frame(A) + Frame(B), Frame(A) + Frame(B).left(5), Frame(B).mid(5)}, 1024, {A, B, A, B}, false},
        DecoderCase{"an_empty_frame_ending_the_buffer", {Frame(A) + Frame({}), Frame(B)}, 1024, {A, QByteArray(), B}, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FrameDecoder, OversizedLengthIsNamed)
{
    TFrameDecoder decoder(16);
    decoder.Feed(LengthOnly(17));
    EXPECT_FALSE(decoder.Next().has_value());
    EXPECT_EQ(decoder.Error(), "quadro de 17 bytes excede o limite de 16 bytes");
    EXPECT_EQ(decoder.FailedLength(), 17u);
}

// A frame that ends the buffered bytes is handed out as the buffer itself:
// it must stay whole and apart from whatever the decoder reads next.
TEST(FrameDecoder, AFrameHandedOutIsItsOwn)
{
    TFrameDecoder decoder(1 << 20);
    const QByteArray large(300000, 'x');
    decoder.Feed(Frame(A) + Frame(large).left(1000));
    ASSERT_EQ(decoder.Next(), std::optional<QByteArray>(A));
    decoder.Feed(Frame(large).mid(1000));
    std::optional<QByteArray> taken = decoder.Next();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(decoder.Buffered(), 0);
    decoder.Feed(Frame(B));
    taken->append("!");
    EXPECT_EQ(decoder.Next(), std::optional<QByteArray>(B));
    EXPECT_EQ(*taken, large + "!");
    EXPECT_EQ(taken->size(), qsizetype(large.size() + 1));
    EXPECT_EQ(taken->constData()[taken->size()], '\0');
}

TEST(FrameDecoder, EncodeFrameRoundTrips)
{
    const QJsonObject message = MakeRequest(7, "GetSituacao", QJsonArray{"1", "ção"});
    TFrameDecoder decoder;
    decoder.Feed(EncodeFrame(message));
    const std::optional<QByteArray> frame = decoder.Next();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(QJsonDocument::fromJson(*frame).object(), message);
    EXPECT_EQ(decoder.Buffered(), 0);
}

struct RequestCase {
    const char *name;
    QByteArray json;
    int code;
    QJsonValue id;
};

void PrintTo(const RequestCase &c, std::ostream *os) { *os << c.name; }

class ParseRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ParseRequestTest, ClassifiesTheFrame)
{
    const RequestCase &c = GetParam();
    const TWireRequest request = ParseRequest(c.json);
    EXPECT_EQ(request.errorCode, c.code) << request.errorMessage.toStdString();
    EXPECT_EQ(request.id, c.id);
    EXPECT_EQ(request.errorMessage.isEmpty(), c.code == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseRequestTest,
    ::testing::Values(
        RequestCase{"call", R"({"jsonrpc":"2.0","id":3,"method":"M","params":["a"]})", 0, 3},
        RequestCase{"no_params", R"({"jsonrpc":"2.0","id":3,"method":"M"})", 0, 3},
        RequestCase{"empty", "", Wire::ParseError, QJsonValue()},
        RequestCase{"bad_json", "{\"id\":", Wire::ParseError, QJsonValue()},
        RequestCase{"invalid_utf8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\xfe\"}", Wire::ParseError,
                    QJsonValue()},
        RequestCase{"batch", R"([{"jsonrpc":"2.0","id":1,"method":"M"}])", Wire::InvalidRequest, QJsonValue()},
        RequestCase{"scalar", "42", Wire::ParseError, QJsonValue()},
        RequestCase{"no_id", R"({"jsonrpc":"2.0","method":"M"})", Wire::InvalidRequest, QJsonValue()},
        RequestCase{"fractional_id", R"({"jsonrpc":"2.0","id":1.5,"method":"M"})", Wire::InvalidRequest,
                    QJsonValue()},
        RequestCase{"string_id", R"({"jsonrpc":"2.0","id":"1","method":"M"})", Wire::InvalidRequest, QJsonValue()},
        RequestCase{"wrong_version", R"({"jsonrpc":"1.0","id":4,"method":"M"})", Wire::InvalidRequest, 4},
        RequestCase{"no_method", R"({"jsonrpc":"2.0","id":4})", Wire::InvalidRequest, 4},
        RequestCase{"scalar_params", R"({"jsonrpc":"2.0","id":4,"method":"M","params":"a"})",
                    Wire::InvalidRequest, 4}),
    [](const auto &info) { return std::string(info.param.name); });

struct ReplyCase {
    const char *name;
    QByteArray json;
    bool valid;
    bool isError;
    qint64 id;
};

void PrintTo(const ReplyCase &c, std::ostream *os) { *os << c.name; }

class ParseReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ParseReplyTest, AcceptsOnlyWellFormedReplies)
{
    const ReplyCase &c = GetParam();
    const TWireReply reply = ParseReply(c.json);
    EXPECT_EQ(reply.fault.isEmpty(), c.valid) << reply.fault.toStdString();
    if (c.valid) {
        EXPECT_EQ(reply.isError, c.isError);
        EXPECT_EQ(reply.id, c.id);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseReplyTest,
    ::testing::Values(
        ReplyCase{"result", R"({"jsonrpc":"2.0","id":2,"result":{"return":"S"}})", true, false, 2},
        ReplyCase{"error", R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"x"}})", true, true, 2},
        ReplyCase{"error_null_id", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"x"}})", true,
                  true, -1},
        ReplyCase{"result_null_id", R"({"jsonrpc":"2.0","id":null,"result":1})", false, false, 0},
        ReplyCase{"both", R"({"jsonrpc":"2.0","id":2,"result":1,"error":{"code":1,"message":"x"}})", false, false,
                  0},
        ReplyCase{"neither", R"({"jsonrpc":"2.0","id":2})", false, false, 0},
        ReplyCase{"error_without_code", R"({"jsonrpc":"2.0","id":2,"error":{"message":"x"}})", false, false, 0},
        ReplyCase{"no_version", R"({"id":2,"result":1})", false, false, 0},
        ReplyCase{"array", "[]", false, false, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CallResult, OutIndexesRoundTripAndBadOnesAreRefused)
{
    QJsonValue value;
    QHash<int, QJsonValue> out;
    QString fault;
    ASSERT_TRUE(ParseCallResult(MakeCallResult("S", {{8, "chave"}, {4, QJsonValue()}}), value, out, fault));
    EXPECT_EQ(value, QJsonValue("S"));
    EXPECT_EQ(out.value(8), QJsonValue("chave"));
    EXPECT_TRUE(out.contains(4));

    for (const char *json : {R"({"out":{}})", R"({"return":1,"out":[]})", R"({"return":1,"out":{"-1":1}})",
                             R"({"return":1,"out":{"01":1}})", R"({"return":1,"out":{"x":1}})"}) {
        SCOPED_TRACE(json);
        EXPECT_FALSE(ParseCallResult(QJsonDocument::fromJson(json).object(), value, out, fault));
        EXPECT_FALSE(fault.isEmpty());
    }
}

// Any byte sequence: the decoder and parsers never crash and never hand out
// a frame above the limit.
TEST(FrameDecoder, SurvivesRandomBytes)
{
    QRandomGenerator random(20240131);
    for (int round = 0; round < 200; ++round) {
        TFrameDecoder decoder(64);
        for (int chunk = 0; chunk < 8; ++chunk) {
            QByteArray bytes(int(random.bounded(40)), Qt::Uninitialized);
            for (char &b : bytes)
                b = char(random.bounded(256) < 200 ? random.bounded(4) : random.bounded(256));
            decoder.Feed(bytes);
            while (const std::optional<QByteArray> frame = decoder.Next()) {
                ASSERT_LE(frame->size(), 64);
                ParseRequest(*frame);
                ParseReply(*frame);
            }
        }
    }
}

} // namespace

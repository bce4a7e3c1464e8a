/*
 * Checks how the reply to a remote call is judged and read. CheckResultServ either raises an error
 * reply as an exception or hands back a TReply, whose Item, AsString and AsPacket give a value or
 * throw a message naming the method and the element's position. The later tests run two readers
 * over the same frame: ParseReply builds the whole JSON tree, while ParseReplyApart takes packets
 * straight from the text into a list of their own. Both results then pass through ParseCallResult
 * and CheckResultServ, and must give the same values or the same refusals.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>

#include "checkresult.h"
#include "hostexceptions.h"
#include "net_support.h"

namespace {

// Text that does not parse comes back as an empty object, not as an error, so a typing slip in a
// test's JSON shows up as a wrong shape further on.
QJsonValue Json(const char *text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
}

const char *const GoodPacket = R"({"$packet":{"fields":[{"name":"CSTAT","type":"string","size":3}],"rows":[["100"]]}})";

struct ShapeCase {
    const char *name;
    QJsonValue payload;
    // Makes the one read that must throw; whatever it returns is dropped.
    std::function<void(const TReply &)> read;
    const char *message; // after "Resposta inválida do servidor de aplicação (GetSituacao): "
};

TEST(ReplyShape, ReadingTheWrongShapeNamesMethodAndElement)
{
    // Positions count from 0 and nested ones are joined by a dot: Item(2).Item(1) is reported as
    // 2.1. The list's length is given with its noun in agreement, "2 elementos" but "1 elemento".
    const QList<ShapeCase> cases = {
        {"element_missing", Json(R"(["S","100"])"), [](const TReply &r) { r.Item(3); },
         "elemento 3 ausente (a lista tem 2 elementos)."},
        {"nested_element_missing", Json(R"(["S","100",["a"]])"), [](const TReply &r) { r.Item(2).Item(1); },
         "elemento 2.1 ausente (a lista tem 1 elemento)."},
        {"packet_expected_string_found", Json(R"(["S","100"])"), [](const TReply &r) { r.Item(1).AsPacket(); },
         "elemento 1 não é um pacote de dados (é um texto)."},
        {"string_expected_list_found", Json(R"([["S"]])"), [](const TReply &r) { r.Item(0).AsString(); },
         "elemento 0 não é um texto (é uma lista)."},
        {"string_expected_null_found", Json(R"([null])"), [](const TReply &r) { r.Item(0).AsString(); },
         "elemento 0 não é um texto (é nulo)."},
        {"list_expected_packet_found", Json(GoodPacket), [](const TReply &r) { r.Item(0); },
         "a resposta não é uma lista (é um pacote de dados)."},
    };
    for (const ShapeCase &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.read(TReply("GetSituacao", c.payload));
            // Reached when the read did not throw. ADD_FAILURE records that and lets the remaining
            // cases run, where FAIL would leave the test.
            ADD_FAILURE() << "no EHostError";
        } catch (const EHostError &e) {
            EXPECT_EQ(e.Message(), QStringLiteral("Resposta inválida do servidor de aplicação (GetSituacao): ") +
                                       QString::fromUtf8(c.message));
        }
    }
}

TEST(ReplyShape, BrokenPacketIsReportedWithItsElement)
{
    // The field has a name but neither type nor size, so the element is recognised as a packet and
    // then refused for its content.
    const TReply reply("GetSituacao", QJsonArray{"S", "100", Json(R"({"$packet":{"fields":[{"name":"A"}],"rows":[]}})")});
    try {
        reply.Item(2).AsPacket();
        FAIL() << "no EHostError";
    } catch (const EHostError &e) {
        EXPECT_TRUE(e.Message().startsWith("Resposta inválida do servidor de aplicação (GetSituacao): elemento 2: "
                                           "pacote de dados inválido"))
            << e.Message().toStdString();
    }
    // The counterpart: a well-formed packet inside a list is read, and its single cell is 100.
    EXPECT_EQ(TReply("M", QJsonArray{Json(GoodPacket)}).Item(0).AsPacket().rows.at(0).at(0), "100");
}

TEST(ReplyShape, NumbersReadAsText)
{
    // Numbers come out as plain digits, so 1e15 gives 1000000000000000 with no exponent. The text
    // "0100" keeps its leading zero because it never passes through a number.
    const TReply reply("M", QJsonArray{100, -7, 1.5, 1e15, "0100"});
    EXPECT_EQ(reply.Count(), 5);
    const QStringList expected = {"100", "-7", "1.5", "1000000000000000", "0100"};
    for (int i = 0; i < expected.size(); ++i)
        EXPECT_EQ(reply.Item(i).AsString(), expected.at(i)) << i;
    // A reply that is not a list counts 0 elements, which the comparison of the two readers
    // further down relies on.
    EXPECT_EQ(TReply("M", "texto").Count(), 0);
}

TEST(CheckResultServ, RaisesErrorRepliesOnlyWhenAsked)
{
    TRemoteResult error;
    error.method = "GetAtual_Situ";
    error.isError = true;
    error.errorMessage = "Nota fiscal bloqueada.";
    try {
        CheckResultServ(error, true, 0);
        FAIL() << "no EHostError";
    } catch (const EHostError &e) {
        EXPECT_EQ(e.Message(), "Nota fiscal bloqueada.");
    }
    // The same error reply passes quietly when raising is not asked for.
    EXPECT_NO_THROW(CheckResultServ(error, false, 0));

    // With no text from the server, the message falls back to one that names the refused method.
    error.errorMessage.clear();
    try {
        CheckResultServ(error, true, 0);
        FAIL() << "no EHostError";
    } catch (const EHostError &e) {
        EXPECT_EQ(e.Message(), "O servidor de aplicação recusou a chamada GetAtual_Situ.");
    }

    TRemoteResult ok;
    ok.method = "GetSituacao";
    ok.value = QJsonArray{"S", "100"};
    EXPECT_EQ(CheckResultServ(ok, true, 0).Item(1).AsString(), "100");
}

} // namespace

namespace {

// A large reply's packets are read from its text straight into rows; a
// reply read that way must read back as the same reply read as a tree.
struct ApartCase {
    const char *name;
    const char *returned; // the call's "return" value, as JSON text
    // 0 stands for replies in which nothing may be taken apart, be it a packet of the wrong shape
    // or JSON that is broken anywhere in the frame.
    int apart;            // packets read apart
};

// Found by GoogleTest through the argument's type, so a failure prints the case's name instead of
// the struct's bytes.
void PrintTo(const ApartCase &c, std::ostream *os) { *os << c.name; }

class PacketsApartTest : public ::testing::TestWithParam<ApartCase> {};

// What a reply's element gives: its packet's fields and rows, or the text
// of the refusal.
std::string Read(const TReply &reply)
{
    // A refusal is turned into text like any other result, so two readers agree only if they also
    // refuse with the same words.
    try {
        const TDataPacket packet = reply.AsPacket();
        std::string text;
        for (const TPacketField &field : packet.fields)
            text += field.name.toStdString() + ":" + FieldKindName(field.kind).toStdString() + ":" +
                    std::to_string(field.size) + ";";
        for (const QStringList &row : packet.rows) {
            text += "|";
            // Null and empty must stay apart, as a plain conversion to text would make them equal:
            // the row "000000002", null gives |'000000002',<nulo>, and the row "000000003", ""
            // gives |'000000003','',
            for (const QString &value : row)
                text += (value.isNull() ? std::string("<nulo>") : "'" + value.toStdString() + "'") + ",";
        }
        return text;
    } catch (const EHostError &e) {
        return "recusado: " + e.Message().toStdString();
    }
}

TEST_P(PacketsApartTest, ReadsAsTheTreeReads)
{
    const ApartCase &c = GetParam();
    const QByteArray frame = QByteArray(R"({"id":2,"jsonrpc":"2.0","result":{"return":)") + c.returned + "}}";
    const TWireReply whole = ParseReply(frame);
    const TWireReply apart = ParseReplyApart(frame);
    const QList<TDataPacket> &packets = apart.packets;
    // Checked before the faults, so a broken frame also has to yield no packets, even when a good
    // packet precedes the break.
    EXPECT_EQ(int(packets.size()), c.apart);
    ASSERT_EQ(apart.fault, whole.fault);
    // Both readers reported the same fault, so there is no reply left to compare.
    if (!whole.fault.isEmpty())
        return;

    // Builds the TReply a caller would get. The packets are attached only if some were read apart,
    // so the tree's reply goes through without them.
    auto reply = [](const TWireReply &wire, const QList<TDataPacket> &read) {
        TRemoteResult result;
        result.method = QStringLiteral("GetNotaFiscal");
        QString fault;
        // EXPECT is used because a lambda that returns a value cannot contain ASSERT, which
        // returns nothing.
        EXPECT_TRUE(ParseCallResult(wire.result, result.value, result.out, fault)) << fault.toStdString();
        if (!read.isEmpty())
            result.packets = std::make_shared<const QList<TDataPacket>>(read);
        return CheckResultServ(result, true, 0);
    };
    const TReply fromTree = reply(whole, {});
    const TReply fromText = reply(apart, packets);
    // Here the returned value is not a list but the packet itself, so it is read whole, not
    // element by element.
    if (fromTree.Count() == 0) {
        EXPECT_EQ(Read(fromText), Read(fromTree));
        return;
    }
    ASSERT_EQ(fromText.Count(), fromTree.Count());
    // Texts beside the packets are compared too: AsPacket refuses them, and both refusals must
    // name the same element.
    for (int i = 0; i < fromTree.Count(); ++i)
        EXPECT_EQ(Read(fromText.Item(i)), Read(fromTree.Item(i))) << "elemento " << i;
}

// The field list shared by the cases, joined to the raw strings around it as adjacent literals. It
// has no closing brace, so a rows member can follow or precede it.
#define LISTING_FIELDS R"("fields":[{"name":"NRNOTA","size":9,"type":"string"},{"name":"DSOBS","size":0,"type":"memo"}])"

// Cases with a count above 0 are valid replies in awkward forms: escapes, loose spacing, rows
// ahead of fields, members to skip. In beside_texts_and_another_packet a text contains what looks
// like a packet's start and must not be counted, so the result is 2. The cases with 0 have the
// wrong shape or are not valid JSON, such as the number 01. The names become part of the test
// names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, PacketsApartTest,
    ::testing::Values(
        ApartCase{"a_listing", R"({"$packet":{)" LISTING_FIELDS R"(,"rows":[["000000001","a"],["000000002",null],["000000003",""]]}})", 1},
        ApartCase{"escapes_and_other_scripts",
                  R"({"$packet":{)" LISTING_FIELDS
                  R"(,"rows":[["a\"b\\c\/d","linha\nnova\ttab \u00e7\u00E3o"],["ação ünïcode","\ud83d\ude00 fim"]]}})",
                  1},
        ApartCase{"spaces_between_tokens",
                  " { \"$packet\" :\n { \"fields\" : [ {\"name\":\"NRNOTA\",\"size\":9,\"type\":\"string\"} ] ,\r\n"
                  " \"rows\" : [ [ \"1\" ] , [ null ] ] } } ",
                  1},
        ApartCase{"rows_before_fields", R"({"$packet":{"rows":[["1","x"]],)" LISTING_FIELDS "}}", 1},
        ApartCase{"no_rows_member", R"({"$packet":{)" LISTING_FIELDS "}}", 1},
        ApartCase{"other_members_skipped",
                  R"({"$packet":{"extra":{"a":[1,-2.5e3,true,false,null,"x"]},)" LISTING_FIELDS R"(,"rows":[]}})", 1},
        ApartCase{"beside_texts_and_another_packet",
                  R"(["S",{"$packet":{)" LISTING_FIELDS R"(,"rows":[["1","a"]]}},"texto com {\"$packet\": dentro",)"
                  R"({"$packet":{"fields":[{"name":"CSTAT","size":3,"type":"string"}],"rows":[["100"]]}}])",
                  2},
        ApartCase{"a_number_where_text_belongs", R"({"$packet":{)" LISTING_FIELDS R"(,"rows":[["1",2]]}})", 0},
        ApartCase{"a_row_narrower_than_its_fields", R"({"$packet":{)" LISTING_FIELDS R"(,"rows":[["1"]]}})", 0},
        ApartCase{"a_row_that_is_no_list", R"({"$packet":{)" LISTING_FIELDS R"(,"rows":["1"]}})", 0},
        ApartCase{"a_field_of_unknown_kind",
                  R"({"$packet":{"fields":[{"name":"N","size":1,"type":"data"}],"rows":[["1"]]}})", 0},
        ApartCase{"no_fields", R"({"$packet":{"rows":[["1"]]}})", 0},
        ApartCase{"a_bad_number_in_another_member",
                  R"({"$packet":{"extra":01,)" LISTING_FIELDS R"(,"rows":[]}})", 0},
        ApartCase{"cut_short", R"({"$packet":{)" LISTING_FIELDS R"(,"rows":[["1","a"],["2")", 0},
        ApartCase{"a_control_character_in_a_text", "{\"$packet\":{" LISTING_FIELDS ",\"rows\":[[\"1\",\"a\x01\"]]}}", 0},
        ApartCase{"a_bad_escape_in_another_member",
                  R"({"$packet":{"extra":"\q",)" LISTING_FIELDS R"(,"rows":[]}})", 0},
        ApartCase{"a_short_unicode_escape", R"({"$packet":{)" LISTING_FIELDS R"(,"rows":[["1","\u00e"]]}})", 0},
        ApartCase{"a_good_packet_in_a_broken_reply",
                  R"([{"$packet":{)" LISTING_FIELDS R"(,"rows":[["1","a"]]}},"x" "y"])", 0},
        ApartCase{"a_stand_in_sent_by_the_server", R"({"$packet":{"$apart":0}})", 0}),
    [](const auto &info) { return std::string(info.param.name); });

#undef LISTING_FIELDS

// A stand-in read without its reply names what it is instead of passing
// for an empty packet.
TEST(PacketsApart, AStandInAloneIsRefused)
{
    // Takes the marker for index 0 as the separate reader would leave it in the tree, but with no
    // packet list to go with it.
    const QJsonValue standIn = QJsonDocument::fromJson(TDataPacket::StandInJson(0)).object();
    EXPECT_EQ(TDataPacket::StandInIndex(standIn), 0);
    EXPECT_THROW(TDataPacket::FromJson(standIn), EPacketError);
    TRemoteResult result;
    result.method = QStringLiteral("GetNotaFiscal");
    result.value = standIn;
    // The same marker reached through a reply whose packets were never set: index 0 has nothing to
    // point to, and the read must throw.
    EXPECT_THROW(CheckResultServ(result, true, 0).AsPacket(), EPacketError);
}

} // namespace

// Replies written straight as JSON text must be the very bytes Qt's JSON
// tree gives for the same values: the screen and the protocol see no
// difference.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "datapacket.h"
#include "wireformat.h"

namespace {

struct TTextCase {
    const char *name;
    QString text;
};

void PrintTo(const TTextCase &c, std::ostream *os)
{
    *os << c.name;
}

QString Utf16(std::initializer_list<char16_t> units)
{
    return QString(reinterpret_cast<const QChar *>(units.begin()), qsizetype(units.size()));
}

const TTextCase TextCases[] = {
    {"empty", QStringLiteral("")},
    {"plain", QStringLiteral("0001")},
    {"accents", QStringLiteral("São Paulo – ação, Ω, €")},
    {"quotes_and_backslashes", QStringLiteral("a \"b\" \\c\\ \\\"")},
    {"named_controls", QStringLiteral("\b\f\n\r\t")},
    {"other_controls", Utf16({0x0, 0x1, 0x1f, 0x7f, 'x'})},
    {"slash_and_unicode_separators", Utf16({'/', 0x2028, 0x2029, 0x80, 0x7ff, 0x800})},
    {"non_bmp", QStringLiteral("nota 😀 𝄞")},
    {"noncharacters", Utf16({0xfffe, 0xffff, 0xfdd0})},
    {"lone_high_surrogate_at_end", Utf16({'a', 0xd83d})},
    {"high_surrogate_before_a_letter", Utf16({0xd83d, 'a'})},
    {"lone_low_surrogate", Utf16({0xde00, 'b'})},
    {"two_high_surrogates_then_low", Utf16({0xd83d, 0xd83d, 0xde00})},
};

class JsonTextTest : public ::testing::TestWithParam<TTextCase> {};

TEST_P(JsonTextTest, StringIsWrittenAsQtWritesIt)
{
    const QString &text = GetParam().text;
    QByteArray json("[");
    AppendJsonString(json, text);
    json += ']';
    EXPECT_EQ(json, QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact));
}

// The same text as a field name, a value beside a null, and a whole row.
TEST_P(JsonTextTest, PacketIsWrittenAsItsTree)
{
    const QString &text = GetParam().text;
    TDataPacket packet;
    packet.fields = {{QStringLiteral("CDFILIAL"), TFieldKind::String, 4},
                     {QStringLiteral("X") + text, TFieldKind::Memo, 0},
                     {QStringLiteral("NRACESSONFE"), TFieldKind::String, 50}};
    packet.rows = {{QStringLiteral("0001"), text, QString()},
                   {text, text, text},
                   {QString(), QString(), QStringLiteral("")}};
    const QByteArray tree = QJsonDocument(packet.ToJson().toObject()).toJson(QJsonDocument::Compact);
    QByteArray written;
    packet.AppendJson(written);
    EXPECT_EQ(written, tree);
}

INSTANTIATE_TEST_SUITE_P(Table, JsonTextTest, ::testing::ValuesIn(TextCases),
                         [](const ::testing::TestParamInfo<TTextCase> &info) { return std::string(info.param.name); });

TEST(JsonText, EmptyPacketsAreWrittenAsTheirTrees)
{
    TDataPacket noFields;
    TDataPacket noRows;
    noRows.fields = {{QStringLiteral("IDSTATUS"), TFieldKind::String, 1}};
    TDataPacket emptyRow = noFields;
    emptyRow.rows = {QStringList(), QStringList()};
    for (const TDataPacket *packet : {&noFields, &noRows, &emptyRow}) {
        QByteArray written("prefixo");
        packet->AppendJson(written);
        EXPECT_EQ(written, "prefixo" + QJsonDocument(packet->ToJson().toObject()).toJson(QJsonDocument::Compact));
    }
}

// The reply frame around a value given as text is the frame of the tree.
TEST(JsonText, CallResultFrameIsTheTreesFrame)
{
    TDataPacket packet;
    packet.fields = {{QStringLiteral("CDFILIAL"), TFieldKind::String, 4}};
    packet.rows = {{QStringLiteral("Sé")}, {QString()}};
    QByteArray packetJson;
    packet.AppendJson(packetJson);
    const QJsonArray array{QStringLiteral("S"), packet.ToJson(), QJsonValue()};
    const QByteArray arrayJson = QJsonDocument(array).toJson(QJsonDocument::Compact);

    struct TFrameCase {
        QJsonValue id;
        QJsonValue value;
        QByteArray json;
        QHash<int, QJsonValue> out;
    };
    const QList<TFrameCase> cases = {
        {QJsonValue(7), packet.ToJson(), packetJson, {}},
        {QJsonValue(0), array, arrayJson, {{4, QStringLiteral("A")}}},
        {QJsonValue(qint64(9007199254740992LL)), array, arrayJson, {{10, QJsonValue()}, {2, QStringLiteral("ç")}}},
        {QJsonValue(), packet.ToJson(), packetJson, {{0, QJsonValue(QJsonValue::Undefined)}}},
    };
    for (const TFrameCase &c : cases) {
        SCOPED_TRACE(QJsonDocument(QJsonArray{c.id}).toJson().toStdString());
        EXPECT_EQ(EncodeCallResultFrame(c.id, c.json, c.out), EncodeFrame(MakeResult(c.id, MakeCallResult(c.value, c.out))));
    }
}

} // namespace

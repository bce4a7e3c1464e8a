// Data packets as they travel and as client data sets take them.
#include "dataset.h"
#include "hostexceptions.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

TDataPacket AuthorizationPacket()
{
    TDataPacket packet;
    // Another order than the data set's, one extra field, a name in other case.
    packet.fields = {{QStringLiteral("NRACESSONFE"), TFieldKind::String, 44},
                     {QStringLiteral("dsstatus"), TFieldKind::Memo, 255},
                     {QStringLiteral("EXTRA"), TFieldKind::String, 3},
                     {QStringLiteral("CDSTATUS"), TFieldKind::String, 3},
                     {QStringLiteral("CDPROTOCOLO"), TFieldKind::String, 15}};
    packet.rows = {{QStringLiteral("35240100000000000000550010000000011000000010"),
                    QStringLiteral("Autorizado o uso da NF-e"), QStringLiteral("x"), QStringLiteral("100"),
                    QStringLiteral("12345678901234567")},
                   {QString(), QStringLiteral(""), QString(), QStringLiteral("110"), QString()}};
    return packet;
}

class AuthorizationSet : public ::testing::Test {
protected:
    void SetUp() override
    {
        cds.setObjectName(QStringLiteral("cdsAutorizacao"));
        cds.AddField(QStringLiteral("CDPROTOCOLO"), TFieldKind::String, 15);
        cds.AddField(QStringLiteral("CDSTATUS"), TFieldKind::String, 3);
        cds.AddField(QStringLiteral("DSSTATUS"), TFieldKind::Memo, 255);
        cds.AddField(QStringLiteral("NRACESSONFE"), TFieldKind::String, 44);
    }
    QStringList Row(int row) const
    {
        QStringList values;
        for (int i = 0; i < cds.Fields().size(); ++i)
            values.append(cds.Value(row, i));
        return values;
    }
    TClientDataSet cds;
};

TEST(DataPacketJson, RoundTripKeepsNullsEmptiesAndSizes)
{
    const TDataPacket packet = AuthorizationPacket();
    const QByteArray text = QJsonDocument(packet.ToJson().toObject()).toJson(QJsonDocument::Compact);
    const TDataPacket back = TDataPacket::FromJson(QJsonDocument::fromJson(text).object());

    ASSERT_EQ(back.fields.size(), packet.fields.size());
    for (int i = 0; i < packet.fields.size(); ++i) {
        EXPECT_EQ(back.fields[i].name, packet.fields[i].name);
        EXPECT_EQ(back.fields[i].kind, packet.fields[i].kind);
        EXPECT_EQ(back.fields[i].size, packet.fields[i].size);
    }
    EXPECT_EQ(back.rows, packet.rows);
    EXPECT_TRUE(back.rows[1][0].isNull());
    EXPECT_FALSE(back.rows[1][1].isNull()); // "" is a value, not null
    EXPECT_EQ(back.IndexOf(QStringLiteral("DSSTATUS")), 1);
    EXPECT_EQ(back.IndexOf(QStringLiteral("NADA")), -1);
}

// A row read from JSON keeps its texts together; each must still behave as
// a text of its own: changed, kept or dropped apart from the others.
TEST(DataPacketJson, TextsOfARowReadBackApart)
{
    const TDataPacket packet = AuthorizationPacket();
    const QByteArray text = QJsonDocument(packet.ToJson().toObject()).toJson(QJsonDocument::Compact);
    QString kept;
    QStringList first;
    {
        TDataPacket back = TDataPacket::FromJson(QJsonDocument::fromJson(text).object());
        ASSERT_EQ(back.rows, packet.rows);
        first = back.rows[0];
        kept = back.rows[0][3];
        back.rows[0][1].append(QStringLiteral(" (alterado)"));
        back.rows[0][0].chop(2);
        EXPECT_EQ(back.rows[0][1], QStringLiteral("Autorizado o uso da NF-e (alterado)"));
        EXPECT_EQ(back.rows[0][0], packet.rows[0][0].chopped(2));
        EXPECT_EQ(back.rows[0][2], QStringLiteral("x"));
        EXPECT_EQ(back.rows[0][3], QStringLiteral("100"));
        EXPECT_TRUE(back.rows[1][0].isNull());
        EXPECT_FALSE(back.rows[1][1].isNull());
        EXPECT_TRUE(back.rows[1][1].isEmpty());
    }
    EXPECT_EQ(first, packet.rows[0]);
    EXPECT_EQ(kept, QStringLiteral("100"));
    // Each text ends where its size says, as a QString's data does.
    for (const QString &value : std::as_const(first))
        EXPECT_EQ(value.utf16()[value.size()], u'\0') << value.toStdString();
    kept += QStringLiteral("0");
    EXPECT_EQ(kept, QStringLiteral("1000"));
    EXPECT_EQ(first[3], QStringLiteral("100"));
}

TEST(DataPacketJson, MalformedPacketsAreRefused)
{
    const struct {
        const char *name;
        const char *json;
    } cases[] = {
        {"an array", R"([["S"]])"},
        {"no $packet", R"({"fields": [], "rows": []})"},
        {"$packet not an object", R"({"$packet": []})"},
        {"fields not an array", R"({"$packet": {"fields": {}, "rows": []}})"},
        {"fields missing", R"({"$packet": {"rows": []}})"},
        {"unknown type", R"({"$packet": {"fields": [{"name": "A", "type": "integer", "size": 1}], "rows": []}})"},
        {"field without name", R"({"$packet": {"fields": [{"type": "string", "size": 1}], "rows": []}})"},
        {"rows not an array", R"({"$packet": {"fields": [{"name": "A", "type": "string", "size": 1}], "rows": 1}})"},
        {"row too short", R"({"$packet": {"fields": [{"name": "A", "type": "string", "size": 1}, {"name": "B", "type": "string", "size": 1}], "rows": [["x"]]}})"},
        {"row too long", R"({"$packet": {"fields": [{"name": "A", "type": "string", "size": 1}], "rows": [["x", "y"]]}})"},
        {"a number as value", R"({"$packet": {"fields": [{"name": "A", "type": "string", "size": 4}], "rows": [[1]]}})"},
        {"a boolean as value", R"({"$packet": {"fields": [{"name": "A", "type": "string", "size": 4}], "rows": [[true]]}})"},
        {"a row that is no array", R"({"$packet": {"fields": [{"name": "A", "type": "string", "size": 4}], "rows": ["x"]}})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonValue value = QJsonDocument::fromJson(c.json).isArray()
            ? QJsonValue(QJsonDocument::fromJson(c.json).array())
            : QJsonValue(QJsonDocument::fromJson(c.json).object());
        try {
            TDataPacket::FromJson(value);
            ADD_FAILURE() << "accepted";
        } catch (const EPacketError &error) {
            EXPECT_TRUE(error.Message().startsWith(QStringLiteral("Pacote de dados inválido: ")))
                << error.what();
        }
    }
}

TEST_F(AuthorizationSet, SetDataReordersIntoDeclaredFieldsAndKeepsLongValues)
{
    QSignalSpy changed(&cds, &TDataSet::DataChanged);
    ASSERT_FALSE(cds.Active());
    cds.SetData(AuthorizationPacket());

    EXPECT_TRUE(cds.Active());
    EXPECT_GT(changed.count(), 0);
    ASSERT_EQ(cds.RecordCount(), 2);
    EXPECT_EQ(cds.RecNo(), 0);
    // 17 digits in a field of 15: kept whole, a cut protocol is another one.
    EXPECT_EQ(Row(0), (QStringList{QStringLiteral("12345678901234567"), QStringLiteral("100"),
                                   QStringLiteral("Autorizado o uso da NF-e"),
                                   QStringLiteral("35240100000000000000550010000000011000000010")}));
    EXPECT_EQ(cds.FieldByName(QStringLiteral("cdstatus"))->AsString(), QStringLiteral("100"));
    cds.Next();
    EXPECT_FALSE(cds.Eof());
    EXPECT_TRUE(cds.FieldByName(QStringLiteral("NRACESSONFE"))->IsNull());
    cds.Next();
    EXPECT_TRUE(cds.Eof());
    EXPECT_EQ(cds.RecNo(), 1); // stays on the last row
}

TEST_F(AuthorizationSet, RefusedPacketLeavesContentAsItWas)
{
    cds.SetData(AuthorizationPacket());
    const QStringList before = Row(0);

    TDataPacket wrongKind = AuthorizationPacket();
    wrongKind.fields[1].kind = TFieldKind::String;
    TDataPacket missing = AuthorizationPacket();
    missing.fields[3].name = QStringLiteral("CDSTATUSX");

    const struct {
        const char *name;
        TDataPacket packet;
        QString message;
    } cases[] = {
        {"wrong kind", wrongKind,
         QStringLiteral("Pacote de dados recusado por cdsAutorizacao: o campo DSSTATUS veio como string, "
                        "mas é declarado como memo.")},
        {"missing field", missing,
         QStringLiteral("Pacote de dados recusado por cdsAutorizacao: falta o campo CDSTATUS.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            cds.SetData(c.packet);
            ADD_FAILURE() << "accepted";
        } catch (const EPacketError &error) {
            EXPECT_EQ(error.Message(), c.message);
        }
        EXPECT_TRUE(cds.Active());
        EXPECT_EQ(cds.RecordCount(), 2);
        EXPECT_EQ(Row(0), before);
    }
}

TEST_F(AuthorizationSet, UnknownFieldNamesTheDataSet)
{
    try {
        cds.FieldByName(QStringLiteral("DSMOTIVO"));
        ADD_FAILURE() << "found";
    } catch (const EDatabaseError &error) {
        EXPECT_EQ(error.Message(), QStringLiteral("Campo DSMOTIVO não encontrado em cdsAutorizacao"));
    }
}

TEST_F(AuthorizationSet, EmptySetReadsNullsAndTextHandlerFillsDisplay)
{
    cds.CreateDataSet();
    TField *status = cds.FieldByName(QStringLiteral("CDSTATUS"));
    EXPECT_TRUE(cds.IsEmpty());
    EXPECT_TRUE(cds.Eof());
    EXPECT_TRUE(status->IsNull());

    cds.SetData(AuthorizationPacket());
    QString handed = QStringLiteral("sujo");
    status->OnGetText = [&](TField *sender, QString &text, bool) {
        handed = text;
        text = QStringLiteral("Status ") + sender->AsString();
    };
    EXPECT_EQ(status->Text(), QStringLiteral("Status 100"));
    EXPECT_TRUE(handed.isEmpty());

    cds.EmptyDataSet();
    EXPECT_TRUE(cds.Active());
    EXPECT_EQ(cds.RecordCount(), 0);
}

} // namespace

// The data-packet loader: any JSON value as a reply payload, read the way
// the screen reads it (TReply), loaded as a packet and into client data
// sets with the screen's declared field lists.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>

#include "checkresult.h"
#include "datapacket.h"
#include "dataset.h"
#include "fuzz_common.h"
#include "hostexceptions.h"

namespace {

// One row of a declared field list: the three arguments that Declare hands to AddField for a
// single field, in the order of the list.
struct TDeclared {
    const char *name;
    TFieldKind kind;
    int size;
};

constexpr auto S = TFieldKind::String;
constexpr auto M = TFieldKind::Memo;

// The screen's invoice and authorization data sets.
const TDeclared NotaFiscal[] = {{"CDFILIAL", S, 4}, {"NRLANCTONF", S, 10}, {"NRNOTAFISCALELE", S, 9},
                                {"NRACESSONFE", S, 50}, {"IDTIPOEMISNFE", S, 1}, {"IDSTATUSNFE", S, 1},
                                {"IDSTATUS", S, 1}};
const TDeclared Autorizacao[] = {{"CDAMBIENTE", S, 1}, {"CDPROTOCOLO", S, 15}, {"DTHRPROTOCOLO", S, 19},
                                 {"CDSTATUS", S, 3}, {"DSSTATUS", M, 255}, {"NRACESSONFE", S, 44}};

// N is deduced from the array itself, so a row added to or taken from a list needs no length
// changed elsewhere.
template <std::size_t N>
void Declare(TClientDataSet &dataSet, const TDeclared (&fields)[N])
{
    for (const TDeclared &f : fields)
        dataSet.AddField(QString::fromLatin1(f.name), f.kind, f.size);
}

// Flattens the values row by row into one list that can be compared with ==; two rows of three
// fields give six strings.
QStringList Snapshot(TDataSet &dataSet)
{
    QStringList values;
    for (int r = 0; r < dataSet.RecordCount(); ++r)
        for (int c = 0; c < dataSet.Fields().size(); ++c)
            values << dataSet.Value(r, c);
    return values;
}

// The data set is shared by the packets of one input, so it may still hold rows of an earlier one.
// A refusal has to leave exactly those rows in place, hence the snapshot taken before SetData.
void Load(const TDataPacket &packet, TClientDataSet &dataSet)
{
    const QStringList before = Snapshot(dataSet);
    try {
        dataSet.SetData(packet);
    } catch (const EPacketError &) {
        Require(Snapshot(dataSet) == before, "a refused packet changed the data set");
        return;
    }
    // Loading replaces and does not append: a set holding three rows that takes a packet of two
    // must then count two.
    Require(dataSet.RecordCount() == packet.rows.size(), "rows lost while loading");
    const QList<TField *> fields = dataSet.Fields();
    int row = 0;
    for (dataSet.First(); !dataSet.Eof(); dataSet.Next(), ++row) {
        for (TField *field : fields) {
            // Columns are matched by name, as the packet may list its fields in another order than
            // the declaration.
            const int column = packet.IndexOf(field->FieldName());
            Require(column >= 0, "a loaded packet lacks a declared field");
            Require(field->AsString() == packet.rows.at(row).at(column), "a value changed while loading");
            (void)field->Text(true);
        }
    }
    Require(row == packet.rows.size(), "walking the data set missed rows");
}

void Packet(const QJsonValue &value, TClientDataSet &nota, TClientDataSet &autorizacao)
{
    TDataPacket packet;
    try {
        packet = TDataPacket::FromJson(value);
    } catch (const EPacketError &e) {
        Require(!e.Message().isEmpty(), "packet refused without a reason");
        return;
    }
    // Checked in one direction only: whatever FromJson accepts, IsPacket must accept as well.
    Require(TDataPacket::IsPacket(value), "a non-packet was read as one");
    // Outside any try on purpose of the check: a packet that ToJson wrote and FromJson refuses
    // ends the run as an uncaught exception.
    const TDataPacket again = TDataPacket::FromJson(packet.ToJson());
    Require(again.rows == packet.rows && again.fields.size() == packet.fields.size(), "packet round trip differs");
    for (qsizetype i = 0; i < packet.fields.size(); ++i)
        Require(again.fields[i].name == packet.fields[i].name && again.fields[i].kind == packet.fields[i].kind &&
                    again.fields[i].size == packet.fields[i].size,
                "packet field round trip differs");
    Load(packet, nota);
    Load(packet, autorizacao);
}

// Reads the payload as the screen reads replies; only EHostError may come.
void Walk(const TReply &reply, int depth)
{
    // Each reading has its own try, so a refusal by AsString does not keep AsPacket from being
    // tried.
    try {
        (void)reply.AsString();
    } catch (const EHostError &) {
    }
    try {
        (void)reply.AsPacket();
    } catch (const EHostError &) {
    }
    // The walk starts at depth 0, so replies at depth 4 are still read but their elements are not.
    if (depth > 3)
        return;
    // Count() stands outside the try blocks. If it throws in a nested reply, the caller's catch
    // gets the exception and fails the check when the index was inside the list.
    const int count = reply.Count();
    // Tries one index before the list and one past it: a count of 3 gives -1 to 3. The cap of 8
    // wins for long lists, so a count of 10 gives -1 to 7.
    for (int i = -1; i <= count && i < 8; ++i) {
        try {
            Walk(reply.Item(i), depth + 1);
        } catch (const EHostError &) {
            Require(i < 0 || i >= count, "an element inside the list was refused");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    InitFuzzApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (doc.isNull())
        return 0;
    const QJsonValue value = doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());

    // Both data sets are made anew for each input, so a crash can be repeated from that input
    // alone.
    TClientDataSet nota;
    nota.setObjectName(QStringLiteral("cdsNotaFiscal"));
    Declare(nota, NotaFiscal);
    nota.CreateDataSet();
    TClientDataSet autorizacao;
    autorizacao.setObjectName(QStringLiteral("cdsAutorizacao"));
    Declare(autorizacao, Autorizacao);

    Packet(value, nota, autorizacao);
    // A reply array's elements are packets too.
    if (value.isArray())
        for (const QJsonValue item : value.toArray())
            Packet(item, nota, autorizacao);

    TRemoteResult result;
    result.method = QStringLiteral("GetSituacao");
    result.value = value;
    Walk(CheckResultServ(result, true, 0), 0);
    return 0;
}

// The wire format as a client or the server meets it: a byte stream cut
// into frames, each read as a request and as a reply. The first input byte
// picks how the stream arrives (chunk size) and the frame bound.
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdint>
#include <cstdlib>

#include "fuzz_common.h"
#include "wireformat.h"

namespace {

// What was read survives being written again.
void CheckRequestRoundTrip(const TWireRequest &request)
{
    // The id is dereferenced below, which is valid only because the check after this line aborts
    // when it is empty.
    const std::optional<qint64> id = WireId(request.id);
    Require(id.has_value(), "accepted request without an integer id");
    Require(!request.method.isEmpty(), "accepted request without a method");
    // A decoder with its default bound, separate from the one being fuzzed, whose bound may be a
    // single byte.
    TFrameDecoder decoder;
    decoder.Feed(EncodeFrame(MakeRequest(*id, request.method, request.params)));
    const std::optional<QByteArray> frame = decoder.Next();
    Require(frame.has_value(), "re-encoded request is no whole frame");
    const TWireRequest again = ParseRequest(*frame);
    Require(again.Ok(), "re-encoded request refused");
    // Values are compared, not bytes, since the same JSON may have come in with other spacing.
    Require(again.id == request.id && again.method == request.method && again.params == request.params,
            "re-encoded request reads differently");
}

// Replies with a fault or an error pass without further checks; only a result is parsed and
// written again.
void CheckReply(const TWireReply &reply)
{
    if (!reply.fault.isEmpty())
        return;
    if (reply.isError)
        return;
    QJsonValue value;
    QHash<int, QJsonValue> out;
    QString fault;
    if (ParseCallResult(reply.result, value, out, fault)) {
        Require(fault.isEmpty(), "accepted call result with a fault");
        for (auto it = out.cbegin(); it != out.cend(); ++it)
            Require(it.key() >= 0, "negative out index");
        // The result as the server would write it reads back the same.
        const QByteArray json = QJsonDocument(MakeResult(reply.id, MakeCallResult(value, out))).toJson(QJsonDocument::Compact);
        // Goes straight to ParseReply without a frame, as only the JSON is under test here.
        const TWireReply again = ParseReply(json);
        QJsonValue value2;
        QHash<int, QJsonValue> out2;
        Require(again.fault.isEmpty() && ParseCallResult(again.result, value2, out2, fault),
                "re-encoded call result refused");
        Require(value2 == value && out2 == out, "re-encoded call result reads differently");
    } else {
        Require(!fault.isEmpty(), "refused call result without a reason");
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
    if (size < 1)
        return 0;
    const std::uint8_t mode = data[0];
    const QByteArray stream(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    // With the top bit set, bits 4 to 6 choose a small bound in steps of 256: 0x80 gives 1, 0x90
    // gives 257 and 0xF0 gives 1793. Otherwise the default bound holds.
    const quint32 bound = (mode & 0x80) ? 1u + (mode & 0x70u) * 16u : Wire::DefaultMaxFrame;
    // The low four bits give chunks of 1 to 106 bytes: 0 feeds byte by byte, 3 gives 22 and 15
    // gives 106.
    const qsizetype chunk = 1 + (mode & 0x0F) * 7;

    TFrameDecoder decoder(bound);
    qsizetype consumed = 0;
    for (qsizetype at = 0; at < stream.size(); at += chunk) {
        decoder.Feed(stream.mid(at, chunk));
        // Drained after every chunk, because one chunk can complete several frames or none.
        while (const std::optional<QByteArray> frame = decoder.Next()) {
            Require(!decoder.Failed(), "a frame came out of a failed decoder");
            Require(quint32(frame->size()) <= bound, "frame beyond the bound");
            consumed += Wire::HeaderSize + frame->size();
            const TWireRequest request = ParseRequest(*frame);
            if (request.Ok())
                CheckRequestRoundTrip(request);
            else
                Require(!request.errorMessage.isEmpty() && request.errorCode != 0, "refusal without a reason");
            CheckReply(ParseReply(*frame));
        }
    }
    // Failure is final: even a well-formed frame fed afterwards must not come out.
    if (decoder.Failed()) {
        Require(!decoder.Error().isEmpty() && decoder.FailedLength() > bound, "failure without its cause");
        decoder.Feed(EncodeFrame(MakeRequest(1, "x", {})));
        Require(!decoder.Next().has_value(), "a failed decoder went on");
    } else {
        // Every byte fed is either part of a frame handed out, header included, or still waiting
        // in the buffer.
        Require(consumed + decoder.Buffered() == stream.size(), "bytes lost or doubled between frames");
    }
    return 0;
}

// Replies wide or deep enough to cost memory: refused past the bounds of
// elements and depth, and parsed within a small multiple of their bytes,
// measured as the peak resident memory of a process that parses one.

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "authority_support.h"
#include "xmltree.h"

namespace {

const QString Key = QStringLiteral("35260345987321000160550010000010021151789299");
constexpr qint64 Limit = 1024 * 1024;
// The parse's peak beside its reply, under the sanitizers' own costs: a
// multiple of the reply's bytes and a fixed part (the reader's buffers).
constexpr qint64 MemoryPerByte = 16;
constexpr qint64 FixedMemory = 2 * 1024 * 1024;

struct TWideCase {
    const char *name;
    int elements;    // <z> elements inside retConsSitNFe, each padded so the reply is about `bytes`
    int depth;       // nesting of one more element chain, 0: none
    qint64 bytes;
    const char *message; // "" when the reply is held
};

void PrintTo(const TWideCase &row, std::ostream *out)
{
    *out << row.name;
}

// Runs the probe; its standard output.
QString Probe(const QStringList &args, int &exitCode)
{
    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Freed memory held back by the address sanitizer is no memory the parse keeps.
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       environment.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":quarantine_size_mb=0"));
    probe.setProcessEnvironment(environment);
    probe.start(QStringLiteral(KV_PARSE_PROBE_EXE), args);
    if (!probe.waitForFinished(60000))
        return {};
    exitCode = probe.exitCode();
    return QString::fromUtf8(probe.readAllStandardOutput() + probe.readAllStandardError());
}

class WideReplyTest : public ::testing::TestWithParam<TWideCase> {};

} // namespace

TEST_P(WideReplyTest, StaysWithinItsBoundsAndASmallMultipleOfItsBytes)
{
    const TWideCase &row = GetParam();
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("resposta.xml"));
    int exitCode = -1;
    Probe({"--gerar", FixturePath("autorizada.xml"), Key, QString::number(row.elements), QString::number(row.depth),
           QString::number(row.bytes), file},
          exitCode);
    ASSERT_EQ(exitCode, 0);
    const qint64 size = QFileInfo(file).size();
    ASSERT_LE(size, Limit);

    const QString out = Probe({file, Key, QString::number(Limit)}, exitCode);
    const QRegularExpressionMatch peak = QRegularExpression(QStringLiteral("^PICO (\\d+)$"), QRegularExpression::MultilineOption).match(out);
    ASSERT_TRUE(peak.hasMatch()) << out.toStdString();
    const QString message = out.mid(out.indexOf(QStringLiteral("MENSAGEM ")) + 9).trimmed();

    EXPECT_EQ(exitCode, *row.message ? 1 : 0) << message.toStdString();
    EXPECT_TRUE(message.contains(QString::fromUtf8(row.message))) << message.toStdString();
    EXPECT_LE(peak.captured(1).toLongLong(), MemoryPerByte * size + FixedMemory)
        << "peak " << peak.captured(1).toStdString() << " for a reply of " << size << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Respostas, WideReplyTest,
    ::testing::Values(
        TWideCase{"SixtyThousandSmallElements", 60000, 0, Limit - 4096,
                  "mais de 20000 elementos: excede o limite de elementos de uma resposta"},
        TWideCase{"JustUnderTheElementBound", XmlBounds::MaxElements - 100, 0, Limit - 4096, ""},
        TWideCase{"TooDeep", 0, XmlBounds::MaxDepth, 8192, "elementos aninhados além de 32 níveis"}),
    [](const ::testing::TestParamInfo<TWideCase> &info) { return std::string(info.param.name); });

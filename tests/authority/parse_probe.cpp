// authority_parse_probe: parses one reply file with the real reply parser
// and prints how much the process's resident memory grew while it did:
//   authority_parse_probe <resposta.xml> <chave> <limite de bytes>
// prints "PICO <bytes>" and "MENSAGEM <texto>". A process of its own, so
// that the peak is the parse's and nothing else's. It also writes the wide
// replies it is measured on, from a fixture reply:
//   authority_parse_probe --gerar <modelo.xml> <chave> <elementos> <profundidade> <bytes> <saída.xml>
// puts <elementos> <z> elements (padded so that the reply has about <bytes>)
// and a chain of <profundidade> nested <p> elements in its retConsSitNFe.

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

#include "replyparser.h"

namespace {

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS").
qint64 Status(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// Starts the peak anew from the current resident size.
void ResetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// The wide reply; empty when the model cannot be read.
QByteArray Wide(const QString &model, const QString &chave, int elements, int depth, qint64 bytes)
{
    QFile fixture(model);
    if (!fixture.open(QIODevice::ReadOnly))
        return {};
    QByteArray xml = fixture.readAll();
    xml.replace("@CHAVE@", chave.toLatin1()).replace("@AMBIENTE@", "2");
    QByteArray filler;
    if (elements > 0) {
        const qsizetype each = qMax<qsizetype>(8, (bytes - xml.size()) / elements);
        const QByteArray one = "<z>" + QByteArray(each - 8, '0') + "</z>\n";
        filler.reserve(one.size() * elements);
        for (int i = 0; i < elements; ++i)
            filler += one;
    }
    for (int i = 0; i < depth; ++i)
        filler += "<p>";
    for (int i = 0; i < depth; ++i)
        filler += "</p>";
    return xml.insert(xml.indexOf("</retConsSitNFe>"), filler);
}

int Generate(const QStringList &args)
{
    const QByteArray xml = Wide(args.at(2), args.at(3), args.at(4).toInt(), args.at(5).toInt(), args.at(6).toLongLong());
    QFile out(args.at(7));
    if (xml.isEmpty() || !out.open(QIODevice::WriteOnly) || out.write(xml) != xml.size())
        return 2;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 8 && args.at(1) == QLatin1String("--gerar"))
        return Generate(args);
    if (args.size() != 4) {
        std::fprintf(stderr, "uso: authority_parse_probe <resposta.xml> <chave> <limite de bytes>\n"
                             "     authority_parse_probe --gerar <modelo.xml> <chave> <elementos> <profundidade>"
                             " <bytes> <saída.xml>\n");
        return 2;
    }
    QFile file(args.at(1));
    if (!file.open(QIODevice::ReadOnly))
        return 2;
    const QByteArray body = file.readAll();
    file.close();
    ResetPeak();
    const qint64 before = Status("VmRSS");
    const TSefazAnswer answer = ReplyParser::Parse(body, args.at(3).toLongLong(),
                                                   {args.at(2), QStringLiteral("2"), QStringLiteral("SP")});
    const qint64 peak = Status("VmHWM");
    std::printf("PICO %lld\nMENSAGEM %s\n", peak - before, qPrintable(answer.message));
    return answer.held ? 0 : 1;
}

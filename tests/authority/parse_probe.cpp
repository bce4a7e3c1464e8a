// authority_parse_probe: parses one reply file with the real reply parser
// and prints how much the process's resident memory grew while it did:
//   authority_parse_probe <resposta.xml> <chave> <limite de bytes>
// prints "PICO <bytes>" and "MENSAGEM <texto>". A process of its own, so
// that the peak is the parse's and nothing else's.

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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "uso: authority_parse_probe <resposta.xml> <chave> <limite de bytes>\n");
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

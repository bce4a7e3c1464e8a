// Starts a server process and reads the port it listens on.

#include "serverprocess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QRegularExpression>

TStartedServer StartServerProcess(QProcess &process, const QString &program, const QStringList &args, int ms)
{
    TStartedServer started;
    process.start(program, args);
    if (!process.waitForStarted(ms)) {
        started.failure = QStringLiteral("%1 não iniciou: %2").arg(program, process.errorString());
        return started;
    }
    const QDeadlineTimer deadline(ms);
    while (!process.canReadLine() && process.state() != QProcess::NotRunning && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (process.canReadLine()) {
        started.line = QString::fromUtf8(process.readLine()).trimmed();
        static const QRegularExpression listening(QStringLiteral("^\\S+: escutando em \\S+:(\\d+)( \\(TLS\\))?$"));
        const QRegularExpressionMatch match = listening.match(started.line);
        if (match.hasMatch()) {
            started.port = quint16(match.captured(1).toUInt());
            return started;
        }
        started.failure = QStringLiteral("%1: primeira linha: %2").arg(program, started.line);
    } else if (process.state() == QProcess::NotRunning) {
        started.failure = QStringLiteral("%1 terminou (código %2) sem escutar").arg(program).arg(process.exitCode());
    } else {
        started.failure = QStringLiteral("%1 não disse em %2 ms que escuta").arg(program).arg(ms);
    }
    return started;
}

#include "serverlog.h"

#include <cstdio>

namespace {

QStringList &Secrets()
{
    static QStringList secrets;
    return secrets;
}

const char *Level(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "<7>";
    case QtInfoMsg:
        return "<6>";
    case QtWarningMsg:
        return "<4>";
    case QtCriticalMsg:
        return "<3>";
    case QtFatalMsg:
        return "<2>";
    }
    return "<6>";
}

void Handler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    const QByteArray line = ServerLog::Line(type, message, Secrets());
    // One write per line, so that lines from two threads never interleave.
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace

namespace ServerLog {

QByteArray Line(QtMsgType type, const QString &message, const QStringList &secrets)
{
    QString text = message.trimmed();
    // One event, one line: the journal would take a driver's multi-line text
    // for several events, the later ones without their level.
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    for (const QString &secret : secrets) {
        if (!secret.isEmpty())
            text.replace(secret, QStringLiteral("***"));
    }
    return QByteArray(Level(type)) + text.toUtf8() + '\n';
}

void Install(const QStringList &secrets)
{
    Secrets() = secrets;
    qInstallMessageHandler(Handler);
}

} // namespace ServerLog

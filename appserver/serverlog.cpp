#include "serverlog.h"

#include <algorithm>
#include <cstdio>

namespace {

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
    const QByteArray line = ServerLog::Line(type, message);
    // One write per line, so that lines from two threads never interleave.
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

// Line and paragraph separators, bidirectional overrides and other
// invisible marks, surrogates: what a reader of the log would not see.
bool Unusual(QChar c)
{
    switch (c.category()) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

} // namespace

namespace ServerLog {

QString Outside(const QString &text, int maxChars)
{
    const qsizetype shown = std::min<qsizetype>(text.size(), std::max(0, maxChars));
    QString escaped;
    escaped.reserve(shown + 16);
    for (qsizetype i = 0; i < shown; ++i) {
        const QChar c = text.at(i);
        const char16_t u = c.unicode();
        if (u == '\\')
            escaped += QLatin1String("\\\\");
        else if (u == '"')
            escaped += QLatin1String("\\\"");
        else if (u == '\n')
            escaped += QLatin1String("\\n");
        else if (u == '\r')
            escaped += QLatin1String("\\r");
        else if (u == '\t')
            escaped += QLatin1String("\\t");
        else if (u < 0x20 || u == 0x7f)
            escaped += QStringLiteral("\\x%1").arg(uint(u), 2, 16, QLatin1Char('0'));
        else if (u >= 0x80 && Unusual(c))
            escaped += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
        else
            escaped += c;
    }
    if (shown < text.size())
        escaped += QStringLiteral("...(%1 caracteres)").arg(text.size());
    return escaped;
}

QByteArray Line(QtMsgType type, const QString &message)
{
    QString text = message.trimmed();
    // One event, one line: the journal would take a driver's multi-line text
    // for several events, the later ones without their level.
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return QByteArray(Level(type)) + text.toUtf8() + '\n';
}

void Install()
{
    qInstallMessageHandler(Handler);
}

} // namespace ServerLog

#include "messages.h"

#include <QRegularExpression>
#include <QStringDecoder>

namespace {

// The key of an entry, or a null string when the entry has no bar.
QString EntryKey(const QString &entry)
{
    const qsizetype bar = entry.indexOf(QLatin1Char('|'));
    return bar < 0 ? QString() : entry.left(bar);
}

} // namespace

TMessages::TMessages(QObject *parent)
    : QObject(parent)
{
}

void TMessages::SetMessages(const QStringList &entries)
{
    m_entries = entries;
}

QString TMessages::Msg(const QString &key) const
{
    for (const QString &entry : m_entries) {
        if (EntryKey(entry) == key)
            return entry.mid(key.size() + 1);
    }
    for (const QString &entry : m_entries) {
        const QString entryKey = EntryKey(entry);
        if (!entryKey.isNull() && entryKey.compare(key, Qt::CaseInsensitive) == 0)
            return entry.mid(entryKey.size() + 1);
    }
    return key;
}

QStringList TMessages::ParseResource(const QByteArray &windows1252)
{
    static const QRegularExpression entryStart(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*\\|"));

    QStringDecoder decoder("windows-1252");
    const QString text = decoder.decode(windows1252);
    QStringList lines = text.split(QLatin1Char('\n'));
    // The line end of the last line leaves an empty piece that is no line.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();

    QStringList entries;
    for (QString line : std::as_const(lines)) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (entryStart.match(line).hasMatch())
            entries.append(line);
        else if (!entries.isEmpty())
            entries.last() += QStringLiteral("\r\n") + line;
        // Lines before the first entry belong to no entry.
    }
    return entries;
}

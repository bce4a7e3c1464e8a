#pragma once

#include <QByteArray>
#include <QObject>
#include <QStringList>

#include "host_global.h"

// Keyed message table. Each entry is "key|text"; the key runs to the first
// bar. A text may span several lines joined by CR LF.
class HOST_EXPORT TMessages : public QObject {
    Q_OBJECT
public:
    explicit TMessages(QObject *parent = nullptr);

    // Exact key first, then ignoring case; an unknown key yields the key
    // itself, so a key named by a peer still shows something readable.
    QString Msg(const QString &key) const;

    // Entries in table order, one string per entry.
    QStringList Messages() const { return m_entries; }
    void SetMessages(const QStringList &entries);

    // Parses a Windows-1252 resource: a line that starts with an identifier
    // and a bar opens an entry; any other line continues the entry before it
    // (joined with CR LF). Line ends may be CR LF or LF.
    static QStringList ParseResource(const QByteArray &windows1252);

private:
    QStringList m_entries;
};

#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <vector>

// An element of a reply read whole: its namespace, local name, attributes,
// own text (trimmed) and child elements.
struct TXmlElement {
    QString ns;
    QString name;
    QHash<QString, QString> attributes; // by local name
    QString text;
    std::vector<TXmlElement> children;

    // The first child of that local name, whatever its namespace; null when none.
    const TXmlElement *Child(const QString &localName) const;
};

// Reads `data` into `root` with QXmlStreamReader: no DTD (a DTD is an
// error, so no entity of any kind is declared or resolved), at most
// `maxBytes` (checked before reading) and a bounded depth. Empty on
// success; otherwise what is wrong and where, in Portuguese.
QString ReadXmlTree(const QByteArray &data, qint64 maxBytes, TXmlElement &root);

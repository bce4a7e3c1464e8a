#pragma once

#include <QByteArray>
#include <QString>

#include <utility>
#include <vector>

// An element of a reply read whole: its namespace, local name, attributes,
// own text (trimmed) and child elements. Namespaces and names are shared
// between the elements that carry the same one, so that an element costs
// little more than its text.
struct TXmlElement {
    QString ns;
    QString name;
    std::vector<std::pair<QString, QString>> attributes; // local name, value
    QString text;
    std::vector<TXmlElement> children;

    // The first child of that local name, whatever its namespace; null when none.
    const TXmlElement *Child(const QString &localName) const;
    // The value of the attribute of that local name; empty when none.
    QString Attribute(const QString &localName) const;
};

// The bounds of a reply's tree, besides its bytes: a real status reply
// holds a few hundred elements (each event some sixty, its signatures
// included) nested a dozen deep.
namespace XmlBounds {
inline constexpr int MaxElements = 20000;
inline constexpr int MaxDepth = 32;
} // namespace XmlBounds

// Reads `data` into `root` with QXmlStreamReader: no DTD (a DTD is an
// error, so no entity of any kind is declared or resolved), at most
// `maxBytes` (checked before reading), XmlBounds' elements and depth.
// Empty on success; otherwise what is wrong and where, in Portuguese.
QString ReadXmlTree(const QByteArray &data, qint64 maxBytes, TXmlElement &root);

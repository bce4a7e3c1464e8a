/*
 * Builds a tree of elements from an XML reply in one pass, without recursion. ReadXmlTree feeds
 * the bytes to the reader in pieces and keeps a stack of open elements: a start tag adds a child
 * to the top one and pushes it, text goes to the top one, an end tag pops it. The bounds are
 * checked before an element is added, so a reply that exceeds them stops growing there. Child and
 * Attribute search the finished tree linearly.
 */
#include "xmltree.h"

#include <QXmlStreamReader>

namespace {

// Distinct names kept for sharing; a reply of more distinct names than
// this is no real reply, and its further names are simply not shared.
constexpr size_t MaxShared = 256;

// The reader is fed in pieces: given the whole reply at once it would hold
// all of it decoded (twice its bytes) besides the tree.
constexpr qsizetype FeedBytes = 16 * 1024;

QString Where(const QXmlStreamReader &xml)
{
    return QStringLiteral("linha %1, coluna %2").arg(xml.lineNumber()).arg(xml.columnNumber());
}

// One copy of each name seen, handed out again to every element with it.
class TSharedNames {
public:
    // Copies of a QString share one buffer, so handing out a known name costs no new text. The
    // linear search stays short because the list stops growing at MaxShared.
    QString Get(QStringView name)
    {
        for (const QString &known : m_names) {
            if (known == name)
                return known;
        }
        QString copy = name.toString();
        if (m_names.size() < MaxShared)
            m_names.push_back(copy);
        return copy;
    }

private:
    std::vector<QString> m_names;
};

} // namespace

const TXmlElement *TXmlElement::Child(const QString &localName) const
{
    for (const TXmlElement &child : children) {
        if (child.name == localName)
            return &child;
    }
    return nullptr;
}

QString TXmlElement::Attribute(const QString &localName) const
{
    for (const auto &[name, value] : attributes) {
        if (name == localName)
            return value;
    }
    // An attribute present with an empty value gives this same result.
    return {};
}

// `root` should come in empty: what is read is added to what it holds, and a failed read leaves
// the part built so far in it.
QString ReadXmlTree(const QByteArray &data, qint64 maxBytes, TXmlElement &root)
{
    if (data.size() > maxBytes)
        return QStringLiteral("%1 bytes, acima do limite de %2").arg(data.size()).arg(maxBytes);
    QXmlStreamReader xml;
    qsizetype fed = 0;
    const auto feed = [&] {
        // mid() cuts the last piece short: 40000 bytes go in as 16384, 16384 and 7232, and `fed`
        // ends at 49152, past the size.
        xml.addData(data.mid(fed, FeedBytes));
        fed += FeedBytes;
    };
    feed();
    TSharedNames names;
    std::vector<TXmlElement *> open;
    bool seenRoot = false;
    int elements = 0;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        // Running out of input is an error the reader recovers from once more data is added. When
        // nothing is left to feed, it stands and is reported after the loop.
        if (xml.error() == QXmlStreamReader::PrematureEndOfDocumentError && fed < data.size()) {
            feed();
            continue;
        }
        switch (token) {
        case QXmlStreamReader::DTD:
            return QStringLiteral("declaração DTD não aceita (%1)").arg(Where(xml));
        case QXmlStreamReader::EntityReference:
            return QStringLiteral("referência a entidade não aceita (%1)").arg(Where(xml));
        case QXmlStreamReader::StartElement: {
            // With 32 elements open the next start tag is refused, so depth 32 passes and 33 does
            // not.
            if (open.size() >= size_t(XmlBounds::MaxDepth))
                return QStringLiteral("elementos aninhados além de %1 níveis (%2)")
                    .arg(XmlBounds::MaxDepth)
                    .arg(Where(xml));
            if (++elements > XmlBounds::MaxElements)
                return QStringLiteral("mais de %1 elementos: excede o limite de elementos de uma resposta (%2)")
                    .arg(XmlBounds::MaxElements)
                    .arg(Where(xml));
            TXmlElement *element = nullptr;
            if (open.empty()) {
                if (seenRoot)
                    return QStringLiteral("mais de um elemento raiz (%1)").arg(Where(xml));
                seenRoot = true;
                element = &root;
            } else {
                open.back()->children.emplace_back();
                // This pointer stays valid while the element is open: its parent gets no further
                // child until it is popped, so the vector holding it does not reallocate.
                element = &open.back()->children.back();
            }
            element->ns = names.Get(xml.namespaceUri());
            element->name = names.Get(xml.name());
            for (const QXmlStreamAttribute &attribute : xml.attributes())
                element->attributes.emplace_back(names.Get(attribute.name()), attribute.value().toString());
            open.push_back(element);
            break;
        }
        case QXmlStreamReader::EndElement:
            // Text may come in several tokens, for instance around a child element, so it is
            // trimmed only when complete.
            open.back()->text = open.back()->text.trimmed();
            open.pop_back();
            break;
        case QXmlStreamReader::Characters:
            // The blanks between elements are no element's text.
            if (!open.empty() && !xml.isWhitespace())
                open.back()->text += xml.text();
            break;
        default:
            break;
        }
    }
    if (xml.hasError())
        return QStringLiteral("XML malformado: %1 (%2)").arg(xml.errorString(), Where(xml));
    if (!seenRoot)
        return QStringLiteral("resposta vazia");
    return {};
}

#include "xmltree.h"

#include <QXmlStreamReader>

namespace {

constexpr int MaxDepth = 32;

QString Where(const QXmlStreamReader &xml)
{
    return QStringLiteral("linha %1, coluna %2").arg(xml.lineNumber()).arg(xml.columnNumber());
}

} // namespace

const TXmlElement *TXmlElement::Child(const QString &localName) const
{
    for (const TXmlElement &child : children) {
        if (child.name == localName)
            return &child;
    }
    return nullptr;
}

QString ReadXmlTree(const QByteArray &data, qint64 maxBytes, TXmlElement &root)
{
    if (data.size() > maxBytes)
        return QStringLiteral("%1 bytes, acima do limite de %2").arg(data.size()).arg(maxBytes);
    QXmlStreamReader xml(data);
    std::vector<TXmlElement *> open;
    bool seenRoot = false;
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::DTD:
            return QStringLiteral("declaração DTD não aceita (%1)").arg(Where(xml));
        case QXmlStreamReader::EntityReference:
            return QStringLiteral("referência a entidade não aceita (%1)").arg(Where(xml));
        case QXmlStreamReader::StartElement: {
            if (open.size() >= size_t(MaxDepth))
                return QStringLiteral("elementos aninhados além de %1 níveis (%2)").arg(MaxDepth).arg(Where(xml));
            TXmlElement *element = nullptr;
            if (open.empty()) {
                if (seenRoot)
                    return QStringLiteral("mais de um elemento raiz (%1)").arg(Where(xml));
                seenRoot = true;
                element = &root;
            } else {
                open.back()->children.emplace_back();
                element = &open.back()->children.back();
            }
            element->ns = xml.namespaceUri().toString();
            element->name = xml.name().toString();
            for (const QXmlStreamAttribute &attribute : xml.attributes())
                element->attributes.insert(attribute.name().toString(), attribute.value().toString());
            open.push_back(element);
            break;
        }
        case QXmlStreamReader::EndElement:
            open.back()->text = open.back()->text.trimmed();
            open.pop_back();
            break;
        case QXmlStreamReader::Characters:
            if (!open.empty())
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

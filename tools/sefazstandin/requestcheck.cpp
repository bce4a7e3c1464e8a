#include "requestcheck.h"

#include "accesskey.h"
#include "soapnames.h"
#include "soaprequest.h"
#include "xmltree.h"

namespace {

const TXmlElement *Expect(const TXmlElement *parent, const QString &name, const QString &ns, QString &failure)
{
    if (!failure.isEmpty() || !parent)
        return nullptr;
    const TXmlElement *child = parent->name == name ? parent : parent->Child(name);
    if (!child)
        failure = QStringLiteral("elemento %1 ausente").arg(name);
    else if (child->ns != ns)
        failure = QStringLiteral("elemento %1 no namespace \"%2\"").arg(name, child->ns);
    return failure.isEmpty() ? child : nullptr;
}

} // namespace

TReceivedQuery CheckQuery(const QByteArray &body)
{
    TReceivedQuery query;
    TXmlElement envelope;
    query.failure = ReadXmlTree(body, 1024 * 1024, envelope);
    const TXmlElement *root = Expect(&envelope, QStringLiteral("Envelope"), SefazNs::Soap, query.failure);
    const TXmlElement *soapBody = Expect(root, QStringLiteral("Body"), SefazNs::Soap, query.failure);
    const TXmlElement *dados = Expect(soapBody, QStringLiteral("nfeDadosMsg"), SefazNs::Wsdl, query.failure);
    const TXmlElement *cons = Expect(dados, QStringLiteral("consSitNFe"), SefazNs::Nfe, query.failure);
    const TXmlElement *tpAmb = Expect(cons, QStringLiteral("tpAmb"), SefazNs::Nfe, query.failure);
    const TXmlElement *xServ = Expect(cons, QStringLiteral("xServ"), SefazNs::Nfe, query.failure);
    const TXmlElement *chNFe = Expect(cons, QStringLiteral("chNFe"), SefazNs::Nfe, query.failure);
    if (!query.failure.isEmpty())
        return query;
    query.chave = chNFe->text;
    query.ambiente = tpAmb->text;
    if (cons->Attribute(QStringLiteral("versao")) != SefazNs::Versao)
        query.failure = QStringLiteral("versao \"%1\"").arg(cons->Attribute(QStringLiteral("versao")));
    else if (query.ambiente != QLatin1String("1") && query.ambiente != QLatin1String("2"))
        query.failure = QStringLiteral("tpAmb \"%1\"").arg(query.ambiente);
    else if (xServ->text != QLatin1String("CONSULTAR"))
        query.failure = QStringLiteral("xServ \"%1\"").arg(xServ->text);
    else if (!Nfe::IsKeyFormat(query.chave))
        query.failure = QStringLiteral("chNFe \"%1\"").arg(query.chave);
    return query;
}

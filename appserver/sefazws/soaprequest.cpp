#include "soaprequest.h"

#include <QXmlStreamWriter>

#include "soapnames.h"

QByteArray SoapRequest::ConsultaEnvelope(const QString &chave, const QString &ambiente)
{
    QByteArray body;
    QXmlStreamWriter xml(&body);
    xml.writeStartDocument();
    xml.writeNamespace(SefazNs::Soap, QStringLiteral("soap12"));
    xml.writeStartElement(SefazNs::Soap, QStringLiteral("Envelope"));
    xml.writeStartElement(SefazNs::Soap, QStringLiteral("Body"));
    // Each wrapper declares its own default namespace on itself, as the
    // service's examples do.
    xml.writeStartElement(QStringLiteral("nfeDadosMsg"));
    xml.writeDefaultNamespace(SefazNs::Wsdl);
    xml.writeStartElement(QStringLiteral("consSitNFe"));
    xml.writeDefaultNamespace(SefazNs::Nfe);
    xml.writeAttribute(QStringLiteral("versao"), SefazNs::Versao);
    xml.writeTextElement(QStringLiteral("tpAmb"), ambiente);
    xml.writeTextElement(QStringLiteral("xServ"), QStringLiteral("CONSULTAR"));
    xml.writeTextElement(QStringLiteral("chNFe"), chave);
    xml.writeEndDocument();
    return body;
}

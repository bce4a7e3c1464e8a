#include "soaprequest.h"

#include <QRegularExpression>
#include <QXmlStreamWriter>

#include "soapnames.h"

bool SoapRequest::IsKeyFormat(const QString &chave)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9A-Z]{44}$"));
    return pattern.match(chave).hasMatch();
}

QByteArray SoapRequest::ConsultaEnvelope(const QString &chave, const QString &ambiente)
{
    QByteArray body;
    QXmlStreamWriter xml(&body);
    xml.writeStartDocument();
    xml.writeNamespace(SefazNs::Soap, QStringLiteral("soap12"));
    xml.writeStartElement(SefazNs::Soap, QStringLiteral("Envelope"));
    xml.writeStartElement(SefazNs::Soap, QStringLiteral("Body"));
    xml.writeDefaultNamespace(SefazNs::Wsdl);
    xml.writeStartElement(SefazNs::Wsdl, QStringLiteral("nfeDadosMsg"));
    // consSitNFe carries its own default namespace, as the schema wants it.
    xml.writeStartElement(QStringLiteral("consSitNFe"));
    xml.writeDefaultNamespace(SefazNs::Nfe);
    xml.writeAttribute(QStringLiteral("versao"), SefazNs::Versao);
    xml.writeTextElement(QStringLiteral("tpAmb"), ambiente);
    xml.writeTextElement(QStringLiteral("xServ"), QStringLiteral("CONSULTAR"));
    xml.writeTextElement(QStringLiteral("chNFe"), chave);
    xml.writeEndDocument();
    return body;
}

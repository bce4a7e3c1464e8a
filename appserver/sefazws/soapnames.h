#pragma once

#include <QString>

// The names NFeConsultaProtocolo4 (layout 4.00) speaks: SOAP 1.2, the
// service's WSDL namespace for the body's wrapper, the NF-e namespace for
// the message itself.
namespace SefazNs {
inline const QString Soap = QStringLiteral("http://www.w3.org/2003/05/soap-envelope");
inline const QString Wsdl = QStringLiteral("http://www.portalfiscal.inf.br/nfe/wsdl/NFeConsultaProtocolo4");
inline const QString Nfe = QStringLiteral("http://www.portalfiscal.inf.br/nfe");
inline const QString XmlDsig = QStringLiteral("http://www.w3.org/2000/09/xmldsig#");
inline const QString Versao = QStringLiteral("4.00");
inline const QString Action = Wsdl + QStringLiteral("/nfeConsultaNF");
inline const QString ContentType =
    QStringLiteral("application/soap+xml; charset=utf-8; action=\"%1\"").arg(Action);
} // namespace SefazNs

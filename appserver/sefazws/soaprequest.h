#pragma once

#include <QByteArray>
#include <QString>

namespace SoapRequest {

// The SOAP 1.2 envelope of a consSitNFe for `chave` in `ambiente` ("1"
// or "2"). Both must be valid: the caller checks them first.
QByteArray ConsultaEnvelope(const QString &chave, const QString &ambiente);

} // namespace SoapRequest

#pragma once

#include <QByteArray>
#include <QString>

// A status query as the stand-in received it.
struct TReceivedQuery {
    QString chave;
    QString ambiente;
    QString failure; // empty when the envelope is as the service's WSDL wants it
};

// Checks the SOAP 1.2 envelope of a consSitNFe: the namespaces of Envelope,
// Body, nfeDadosMsg and consSitNFe and its children, versao 4.00, tpAmb 1
// or 2, xServ CONSULTAR and a 44-character key.
TReceivedQuery CheckQuery(const QByteArray &body);

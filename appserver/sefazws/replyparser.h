#pragma once

#include <QByteArray>
#include <QString>

#include "authority.h"

// Turns an NFeConsultaProtocolo4 reply into the status module's answer.
namespace ReplyParser {

struct TQuery {
    QString chave;    // the key asked for: the reply must be about it
    QString ambiente; // and from this environment
    QString who;      // the authority, for messages: "SP (homologação)"
};

// A SOAP envelope holding nfeResultMsg/retConsSitNFe: the packets of a
// held NF-e, or the authority's refusal. A SOAP Fault, XML that is not
// well formed or not in the expected namespaces, a body past `maxBytes`
// or a missing element is a Failed refusal naming what failed.
TSefazAnswer Parse(const QByteArray &body, qint64 maxBytes, const TQuery &query);

// The text of the SOAP 1.2 Fault in `body`, or empty when it holds none.
QString SoapFault(const QByteArray &body, qint64 maxBytes);

} // namespace ReplyParser

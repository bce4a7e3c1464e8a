#pragma once

#include <QList>
#include <QString>

#include "datapacket.h"

// What a status query names: the registration's environment and
// certificate, the access key and the authority's state.
struct TSefazRequest {
    QString ambiente;     // IDTPAMBIENTENFE: "1" production, "2" homologation
    QString certificado;  // NRSERIECERTIFIC
    QString chave;        // NRACESSONFE
    QString sgEstado;     // SGESTADO
    QString cdEstadoIbge; // CDESTADOIBGE, the key's cUF
    QString tipoEmissao;  // IDTIPOEMISNFE
    QString operador = {}; // the authenticated operator asking; empty for the server itself
    // A write's check: an answer the server got on this key moments before
    // will do (TRecentAnswers).
    bool recentWillDo = false;
};

// Who refused a query that is not held.
enum class TSefazRefusal {
    Authority, // the authority's own answer: 217 (not held) or another code in `cStat`
    NotSent,   // refused here before any connection: key, endpoint, certificate
    Failed,    // transport, TLS, HTTP, SOAP or the reply's XML failed
};

// The authority's answer to a status query.
struct TSefazAnswer {
    bool held = false;   // false: refused or not held; `message` says why
    QString message;     // "217 - Rejeição: ..." when not held
    QString cStat;       // held: the NF-e's current status ("100", "101", "110", ...)
    TDataPacket autorizacao;
    TDataPacket cartasCorrecao;
    TDataPacket cancelamento;
    // Not held: who refused. With Authority, `cStat` holds the authority's
    // code where the answer carries one.
    TSefazRefusal refusal = TSefazRefusal::Authority;
    // 656: the authority refuses this issuer's queries for a while.
    bool consumoIndevido = false;
};

// An NF-e status service: the simulator or the authority's web service.
// QueryStatus may be called from any thread, one call at a time per
// thread, and blocks until the answer is known.
class IAuthority {
public:
    virtual ~IAuthority() = default;
    virtual TSefazAnswer QueryStatus(const TSefazRequest &request) const = 0;
};

// The packets of a held answer, as the screen's client data sets define
// them; every authority builds its packets on these.
namespace SefazPacket {

inline TPacketField Str(const char *name, int size)
{
    return TPacketField{QString::fromLatin1(name), TFieldKind::String, size};
}

inline TPacketField Memo(const char *name, int size)
{
    return TPacketField{QString::fromLatin1(name), TFieldKind::Memo, size};
}

inline QList<TPacketField> AuthorizationFields()
{
    return {Str("CDAMBIENTE", 1), Str("CDPROTOCOLO", 15), Str("DTHRPROTOCOLO", 19),
            Str("CDSTATUS", 3), Memo("DSSTATUS", 255), Str("NRACESSONFE", 44)};
}

inline QList<TPacketField> CorrectionFields()
{
    return {Str("CDAMBIENTE", 1),   Str("NRSEQUENCIA", 2),     Str("DTHRPROTOCOLO", 19),
            Str("CDPROTOCOLO", 15), Memo("DSCORRECAO", 1000), Memo("DSCONDUSO", 1000),
            Str("CDSTATUS", 3),     Str("DSSTATUS", 255),      Str("NRACESSONFE", 44)};
}

inline QList<TPacketField> CancellationFields()
{
    return {Str("CDAMBIENTE", 1),    Str("DTHRPROTOCOLO", 19), Str("CDPROTOCOLO", 15),
            Memo("DSMOTCANCELA", 255), Str("CDSTATUS", 3),     Memo("DSSTATUS", 255),
            Str("NRACESSONFE", 44)};
}

// The refusal text of a key the authority does not hold (217).
inline QString NaoConstaText()
{
    return QStringLiteral("217 - Rejeição: NF-e não consta na base de dados da SEFAZ");
}

} // namespace SefazPacket

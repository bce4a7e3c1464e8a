#pragma once

#include <QHash>
#include <QString>

// Who answers a status query and where: the endpoint table shipped with the
// server (autorizadores.txt). Lines, blank and # comments aside:
//   url <autorizador> <ambiente 1|2> <https URL>
//   uf  <sigla> <código IBGE> <autorizador>
//   svc <tipo de emissão> <autorizador> <sigla> <sigla> ...
// A `svc` line names the contingency authority of an emission type and the
// states it serves; every other emission type goes to the state's own.
struct TEndpoint {
    QString autorizador; // "SP", "SVRS", "SVC-AN", ...
    QString sigla;       // the key's state
    QString ambiente;
    QString url;
};

class TEndpointTable {
public:
    // Empty on success; otherwise one line naming the file, the line and
    // what is wrong with it.
    QString Load(const QString &path);

    // The endpoint for the key's state (its first two characters), the
    // environment and the emission type. Empty on success; otherwise, in
    // Portuguese, which state, authority or environment has none.
    QString Find(const QString &chave, const QString &ambiente, const QString &tipoEmissao,
                 TEndpoint &endpoint) const;

    // "homologação" / "produção".
    static QString AmbienteName(const QString &ambiente);

private:
    QString ParseLine(const QStringList &words);

    QHash<QString, QString> m_siglaByIbge;
    QHash<QString, QString> m_authorityBySigla;
    QHash<QString, QHash<QString, QString>> m_contingency; // emission type → sigla → authority
    QHash<QString, QString> m_urls;                        // "authority|ambiente" → URL
};

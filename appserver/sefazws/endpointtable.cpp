#include "endpointtable.h"

#include <QRegularExpression>
#include <QUrl>

#include "tablefile.h"

namespace {

QString UrlKey(const QString &autorizador, const QString &ambiente)
{
    return autorizador + QLatin1Char('|') + ambiente;
}

bool IsSigla(const QString &word)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Z]{2}$"));
    return pattern.match(word).hasMatch();
}

} // namespace

QString TEndpointTable::AmbienteName(const QString &ambiente)
{
    return ambiente == QLatin1String("1") ? QStringLiteral("produção") : QStringLiteral("homologação");
}

QString TEndpointTable::Load(const QString &path)
{
    *this = TEndpointTable();
    if (const QString failure = ReadTableFile(path, QStringLiteral("Tabela de autorizadores"),
                                              [this](const QStringList &words) { return ParseLine(words); });
        !failure.isEmpty())
        return failure;
    for (auto it = m_authorityBySigla.cbegin(); it != m_authorityBySigla.cend(); ++it) {
        if (!m_siglaByIbge.values().contains(it.key()))
            return QStringLiteral("Tabela de autorizadores %1: estado %2 sem código IBGE").arg(path, it.key());
    }
    return {};
}

QString TEndpointTable::ParseLine(const QStringList &words)
{
    const QString kind = words.constFirst();
    if (kind == QLatin1String("url")) {
        if (words.size() != 4)
            return QStringLiteral("esperado \"url <autorizador> <ambiente> <endereço>\"");
        if (words.at(2) != QLatin1String("1") && words.at(2) != QLatin1String("2"))
            return QStringLiteral("ambiente \"%1\" inválido (1 produção, 2 homologação)").arg(words.at(2));
        const QUrl url(words.at(3), QUrl::StrictMode);
        if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
            return QStringLiteral("endereço \"%1\" não é uma URL https").arg(words.at(3));
        m_urls.insert(UrlKey(words.at(1), words.at(2)), words.at(3));
        return {};
    }
    if (kind == QLatin1String("uf")) {
        static const QRegularExpression ibge(QStringLiteral("^[1-5][0-9]$"));
        if (words.size() != 4 || !IsSigla(words.at(1)) || !ibge.match(words.at(2)).hasMatch())
            return QStringLiteral("esperado \"uf <sigla> <código IBGE> <autorizador>\"");
        m_siglaByIbge.insert(words.at(2), words.at(1));
        m_authorityBySigla.insert(words.at(1), words.at(3));
        return {};
    }
    if (kind == QLatin1String("svc")) {
        static const QRegularExpression tipo(QStringLiteral("^[0-9]$"));
        if (words.size() < 4 || !tipo.match(words.at(1)).hasMatch())
            return QStringLiteral("esperado \"svc <tipo de emissão> <autorizador> <sigla> ...\"");
        QHash<QString, QString> &served = m_contingency[words.at(1)];
        for (qsizetype i = 3; i < words.size(); ++i) {
            if (!IsSigla(words.at(i)))
                return QStringLiteral("sigla de estado \"%1\" inválida").arg(words.at(i));
            served.insert(words.at(i), words.at(2));
        }
        return {};
    }
    return QStringLiteral("tipo de linha \"%1\" desconhecido (url, uf ou svc)").arg(kind);
}

QString TEndpointTable::Find(const QString &chave, const QString &ambiente, const QString &tipoEmissao,
                             TEndpoint &endpoint) const
{
    const QString cUF = chave.left(2);
    const QString sigla = m_siglaByIbge.value(cUF);
    if (sigla.isEmpty())
        return QStringLiteral("Estado de código IBGE %1 (chave de acesso) sem autorizador na tabela").arg(cUF);
    QString autorizador = m_authorityBySigla.value(sigla);
    const auto contingency = m_contingency.constFind(tipoEmissao);
    if (contingency != m_contingency.cend()) {
        autorizador = contingency->value(sigla);
        if (autorizador.isEmpty())
            return QStringLiteral("Nenhum autorizador de contingência atende o estado %1 no tipo de emissão %2")
                .arg(sigla, tipoEmissao);
    }
    const QString url = m_urls.value(UrlKey(autorizador, ambiente));
    if (url.isEmpty())
        return QStringLiteral("Autorizador %1 (estado %2) sem endereço do serviço de consulta no ambiente de %3")
            .arg(autorizador, sigla, AmbienteName(ambiente));
    endpoint = TEndpoint{autorizador, sigla, ambiente, url};
    return {};
}

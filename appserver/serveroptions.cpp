#include "serveroptions.h"

namespace {

QHostAddress ListenAddress(const QString &text)
{
    if (text.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return QHostAddress(QHostAddress::LocalHost);
    return QHostAddress(text);
}

// Every option but --config; each one is a key of the file too.
QList<QCommandLineOption> ServerOptions()
{
    QList<QCommandLineOption> options = DbOptions::Options();
    // --db and --driver first in --help, as ever.
    options.insert(2, {"listen", QStringLiteral("Endereço de escuta (padrão 127.0.0.1)."), "ADDR", "127.0.0.1"});
    options.insert(3, {"port", QStringLiteral("Porta de escuta (padrão 8300; 0 escolhe uma livre)."), "N", "8300"});
    options += {
        {"tls-cert", QStringLiteral("Certificado do servidor (PEM) para TLS."), "FILE"},
        {"tls-key", QStringLiteral("Chave privada do certificado (PEM); a senha, se houver, vem de "
                                   "KV_TLS_KEY_PASSWORD."), "FILE"},
        {"tls-ca", QStringLiteral("Certificados intermediários (PEM) enviados com o do servidor."), "FILE"},
        {"tls-required", QStringLiteral("Recusa conexões sem TLS também desta máquina.")},
    };
    return options;
}

} // namespace

TServerOptions::TServerOptions()
{
    m_parser.setApplicationDescription(QStringLiteral("Servidor de aplicação do módulo de situação da NF-e."));
    m_parser.addHelpOption();
    m_parser.addVersionOption();
    m_parser.addOption({"config", QStringLiteral("Arquivo de configuração (INI, grupo [kvappserver]); as opções "
                                                 "da linha de comando valem sobre ele."), "FILE"});
    m_parser.addOptions(ServerOptions());
}

QStringList TServerOptions::FileKeys()
{
    QStringList keys;
    for (const QCommandLineOption &option : ServerOptions())
        keys += option.names().constFirst();
    return keys;
}

bool TServerOptions::Fail(const QString &error)
{
    m_error = error;
    return false;
}

bool TServerOptions::Load()
{
    m_error.clear();
    m_config = TServerConfig();
    TOptionValues values(m_parser);
    if (m_parser.isSet("config") && !values.LoadFile(m_parser.value("config"), QString::fromLatin1(Group), FileKeys()))
        return Fail(values.Error());

    if (!values.IsSet("db") && !values.IsSet("driver"))
        return Fail(QStringLiteral("informe o arquivo do banco de dados com --db."));
    const QString dbFailure = DbOptions::Read(values, &m_config.db);
    if (!dbFailure.isEmpty())
        return Fail(dbFailure);
    if (m_config.db.driver == QLatin1String("QSQLITE") && m_config.db.database.isEmpty())
        return Fail(QStringLiteral("informe o arquivo do banco de dados com --db."));

    bool portOk = false;
    const uint port = values.Value("port").toUInt(&portOk);
    if (!portOk || port > 65535)
        return Fail(QStringLiteral("porta inválida%1: %2").arg(values.Where("port"), values.Value("port")));
    m_config.port = quint16(port);
    m_config.address = ListenAddress(values.Value("listen").trimmed());
    if (m_config.address.isNull())
        return Fail(QStringLiteral("endereço de escuta inválido%1: %2")
                        .arg(values.Where("listen"), values.Value("listen")));

    if (!values.Flag("tls-required", &m_config.tlsRequired))
        return Fail(values.Error());
    m_config.tlsCert = values.Value("tls-cert");
    m_config.tlsKey = values.Value("tls-key");
    m_config.tlsCa = values.Value("tls-ca");
    const bool cert = !m_config.tlsCert.isEmpty();
    if (cert != !m_config.tlsKey.isEmpty())
        return Fail(QStringLiteral("informe o certificado e a chave juntos (--tls-cert e --tls-key)."));
    if (!cert && (m_config.tlsRequired || !m_config.tlsCa.isEmpty()))
        return Fail(QStringLiteral("--tls-required e --tls-ca exigem --tls-cert e --tls-key."));
    return true;
}

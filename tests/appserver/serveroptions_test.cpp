#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "serverlog.h"
#include "serveroptions.h"

namespace {

// One run of kvappserver's options: a configuration file (when `ini` is
// not null, passed with --config), a command line, and what comes of them.
struct TOptionsCase {
    const char *name;
    const char *ini;
    QStringList args;
    // Outcome: an empty `error` means accepted, with these values.
    QString error{}; // a part of the refusal; "%1" stands for the file's path
    QString db{};
    quint16 port = 0;
    QString listen{};
    bool tlsRequired = false;
};

void PrintTo(const TOptionsCase &c, std::ostream *os)
{
    *os << c.name;
}

class ServerOptionsTest : public ::testing::TestWithParam<TOptionsCase> {};

TEST_P(ServerOptionsTest, CommandLineOverFileOverDefault)
{
    const TOptionsCase &c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("kvappserver.ini");
    QStringList args{"kvappserver"};
    if (c.ini) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.ini);
        file.close();
        args += QStringList{"--config", path};
    }
    args += c.args;

    TServerOptions options;
    ASSERT_TRUE(options.Parser().parse(args)) << options.Parser().errorText().toStdString();
    const bool loaded = options.Load();
    if (!c.error.isEmpty()) {
        EXPECT_FALSE(loaded);
        const QString expected = c.error.contains("%1") ? c.error.arg(path) : c.error;
        EXPECT_TRUE(options.Error().contains(expected)) << options.Error().toStdString();
        EXPECT_FALSE(options.Error().contains('\n')) << "one line";
        return;
    }
    ASSERT_TRUE(loaded) << options.Error().toStdString();
    const TServerConfig &config = options.Config();
    EXPECT_EQ(config.db.database, c.db);
    EXPECT_EQ(config.port, c.port);
    EXPECT_EQ(config.address.toString(), c.listen);
    EXPECT_EQ(config.tlsRequired, c.tlsRequired);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerOptionsTest,
    ::testing::Values(
        TOptionsCase{"defaults_without_a_file", nullptr, {"--db", "erp.db"}, {}, "erp.db", 8300, "127.0.0.1"},
        TOptionsCase{"every_value_from_the_file",
                     "[kvappserver]\ndb=/srv/erp.db\nport=9300\nlisten=0.0.0.0\ntls-cert=c.pem\ntls-key=k.pem\n"
                     "tls-required=true\n",
                     {}, {}, "/srv/erp.db", 9300, "0.0.0.0", true},
        TOptionsCase{"the_command_line_wins",
                     "[kvappserver]\ndb=/srv/erp.db\nport=9300\nlisten=0.0.0.0\n",
                     {"--port", "0", "--db", "outro.db"}, {}, "outro.db", 0, "0.0.0.0"},
        TOptionsCase{"a_switch_on_the_command_line_wins_over_false",
                     "[kvappserver]\ndb=erp.db\ntls-cert=c.pem\ntls-key=k.pem\ntls-required=false\n",
                     {"--tls-required"}, {}, "erp.db", 8300, "127.0.0.1", true},
        TOptionsCase{"a_path_with_a_comma", "[kvappserver]\ndb=/srv/a,b.db\n", {}, {}, "/srv/a,b.db", 8300,
                     "127.0.0.1"},
        TOptionsCase{"wrong_port_in_the_file_names_the_key", "[kvappserver]\ndb=erp.db\nport=abc\n", {},
                     "porta inválida (chave port de %1): abc"},
        TOptionsCase{"wrong_port_on_the_command_line", "[kvappserver]\ndb=erp.db\n", {"--port", "70000"},
                     "porta inválida: 70000"},
        TOptionsCase{"a_good_command_line_value_hides_a_bad_file_one", "[kvappserver]\ndb=erp.db\nport=abc\n",
                     {"--port", "1"}, {}, "erp.db", 1, "127.0.0.1"},
        TOptionsCase{"wrong_address_names_the_key", "[kvappserver]\ndb=erp.db\nlisten=aqui\n", {},
                     "endereço de escuta inválido (chave listen de %1): aqui"},
        TOptionsCase{"wrong_database_port_names_the_key", "[kvappserver]\ndriver=QPSQL\ndb=erp\ndb-port=x\n", {},
                     "porta do banco de dados inválida (chave db-port de %1): x"},
        TOptionsCase{"wrong_switch_names_the_key",
                     "[kvappserver]\ndb=erp.db\ntls-cert=c.pem\ntls-key=k.pem\ntls-required=talvez\n", {},
                     "valor inválido (chave tls-required de %1): talvez"},
        TOptionsCase{"an_unknown_key_is_refused", "[kvappserver]\ndb=erp.db\nprot=1\n", {},
                     "chave desconhecida no arquivo de configuração %1: kvappserver/prot"},
        TOptionsCase{"a_key_outside_the_group_is_refused", "db=erp.db\n", {},
                     "chave desconhecida no arquivo de configuração %1: db"},
        TOptionsCase{"the_database_from_neither", "[kvappserver]\nport=1\n", {},
                     "informe o arquivo do banco de dados com --db."},
        TOptionsCase{"a_key_without_its_certificate", "[kvappserver]\ndb=erp.db\ntls-key=k.pem\n", {},
                     "informe o certificado e a chave juntos"},
        TOptionsCase{"an_input_budget_below_one_frame", "[kvappserver]\ndb=erp.db\nmax-buffered-input=1048576\n", {},
                     "--max-buffered-input (chave max-buffered-input de %1) deve caber um quadro de --max-frame "
                     "(ao menos 67108868 bytes)."},
        TOptionsCase{"more_before_login_than_in_all", nullptr,
                     {"--db", "erp.db", "--max-connections", "10", "--max-connections-before-login", "20"},
                     "--max-connections-before-login não pode passar de --max-connections."},
        TOptionsCase{"more_before_login_per_address_than_per_address", nullptr,
                     {"--db", "erp.db", "--max-connections-per-address", "4",
                      "--max-connections-before-login-per-address", "8"},
                     "--max-connections-before-login-per-address não pode passar de --max-connections-per-address."}),
    [](const ::testing::TestParamInfo<TOptionsCase> &info) { return std::string(info.param.name); });

// The status module's bounds: their defaults, from the file, and a wrong
// value named by its key.
TEST(ServerOptionsFile, TheStatusModulesBounds)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("kvappserver.ini");
    const auto load = [&](const char *ini, TServerOptions &options) {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(ini);
        file.close();
        EXPECT_TRUE(options.Parser().parse({"kvappserver", "--db", "erp.db", "--config", path}));
        return options.Load();
    };
    TServerOptions defaults;
    ASSERT_TRUE(load("[kvappserver]\n", defaults)) << defaults.Error().toStdString();
    EXPECT_EQ(defaults.Config().status.writesPerOperatorMinute, 120);
    EXPECT_EQ(defaults.Config().answers.maxAgeSeconds, 300);
    EXPECT_EQ(defaults.Config().answers.maxEntries, 10000);

    TServerOptions set;
    ASSERT_TRUE(load("[kvappserver]\nmax-writes-per-minute=7\nanswer-max-age=0\nanswer-cache-size=50\n", set))
        << set.Error().toStdString();
    EXPECT_EQ(set.Config().status.writesPerOperatorMinute, 7);
    EXPECT_EQ(set.Config().answers.maxAgeSeconds, 0);
    EXPECT_EQ(set.Config().answers.maxEntries, 50);

    TServerOptions wrong;
    EXPECT_FALSE(load("[kvappserver]\nanswer-max-age=-1\n", wrong));
    EXPECT_EQ(wrong.Error(), QStringLiteral("valor inválido de --answer-max-age (chave answer-max-age de %1) "
                                            "(de 0 a 3600): -1").arg(path));
}

// The shares of connections and input, from the file or their defaults.
TEST(ServerOptionsFile, TheSharesOfConnectionsAndInput)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("kvappserver.ini");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[kvappserver]\ndb=erp.db\nmax-connections-before-login=100\n"
               "max-connections-before-login-per-address=10\nmax-buffered-input=536870912\n"
               "new-connection-grace=250\n");
    file.close();
    for (const bool fromFile : {false, true}) {
        SCOPED_TRACE(fromFile);
        TServerOptions options;
        ASSERT_TRUE(options.Parser().parse(fromFile ? QStringList{"kvappserver", "--config", path}
                                                    : QStringList{"kvappserver", "--db", "erp.db"}));
        ASSERT_TRUE(options.Load()) << options.Error().toStdString();
        const TServerLimits &limits = options.Config().limits;
        EXPECT_EQ(limits.notLoggedIn, fromFile ? 100 : 256);
        EXPECT_EQ(limits.notLoggedInPerPeer, fromFile ? 10 : 64);
        EXPECT_EQ(limits.inputBudget, fromFile ? 536870912 : 268435456);
        EXPECT_EQ(limits.newConnectionGraceMs, fromFile ? 250 : 1000);
    }
}

TEST(ServerOptionsFile, AFileThatCannotBeReadIsNamed)
{
    TServerOptions options;
    ASSERT_TRUE(options.Parser().parse({"kvappserver", "--db", "erp.db", "--config", "/nao/existe.ini"}));
    EXPECT_FALSE(options.Load());
    EXPECT_EQ(options.Error(), "o arquivo de configuração /nao/existe.ini não pôde ser lido.");
}

// The journal reads the level from the line's start, and takes each line
// for an event of its own.
TEST(ServerLog, OneLineWithItsLevel)
{
    EXPECT_EQ(ServerLog::Line(QtInfoMsg, "kvappserver: escutando em 127.0.0.1:8300"),
              "<6>kvappserver: escutando em 127.0.0.1:8300\n");
    EXPECT_EQ(ServerLog::Line(QtWarningMsg, "aviso"), "<4>aviso\n");
    EXPECT_EQ(ServerLog::Line(QtCriticalMsg, "falha: linha 1\nlinha 2\r\n"), "<3>falha: linha 1 linha 2\n");
}

} // namespace

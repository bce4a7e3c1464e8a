// What the programs write about themselves: the roff of a manual page, and
// kvappserver's configuration file from its option table.

#include <QCommandLineParser>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "dboptions.h"
#include "programdoc.h"
#include "serveroptions.h"

namespace {

struct TRoffCase {
    const char *text;
    const char *roff;
};

TEST(ProgramDocTest, RoffTakesEveryCharacterLiterally)
{
    const TRoffCase cases[] = {
        {"--db-host", "\\-\\-db\\-host"},
        {"C:\\dados", "C:\\edados"},
        {".servidor.db", "\\&.servidor.db"},
        {"'aspas'", "\\&'aspas'"},
        {"linha\n.ponto", "linha\n\\&.ponto"},
        {"a.b 'c'", "a.b 'c'"},
        {"Situação", "Situação"},
    };
    for (const TRoffCase &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ProgramDoc::Roff(QString::fromUtf8(c.text)), QString::fromUtf8(c.roff));
    }
}

TEST(ProgramDocTest, APageNamesEveryShownOptionAndNoHiddenOne)
{
    QCommandLineOption hidden(QStringLiteral("escondida"), QStringLiteral("Não aparece."));
    hidden.setFlags(QCommandLineOption::HiddenFromHelp);
    TManPage page;
    page.program = QStringLiteral("kvteste");
    page.summary = QStringLiteral("um programa");
    page.synopsis = {QStringLiteral("--db BANCO")};
    page.description = {QStringLiteral("Primeiro."), QStringLiteral("Segundo.")};
    page.options = {{{QStringLiteral("d"), QStringLiteral("db")}, QStringLiteral("O banco."), QStringLiteral("banco")},
                    {QStringLiteral("force"), QStringLiteral("Substitui.")},
                    hidden};
    page.seeAlso = {QStringLiteral("kvdbinit(1)"), QStringLiteral("kvoperator(1)")};
    const QString roff = QString::fromUtf8(ProgramDoc::ManPage(page, QStringLiteral("1.0")));
    EXPECT_TRUE(roff.contains(".TH KVTESTE 1 \"\" \"kvteste 1.0\" \"kvt83000\"\n")) << roff.toStdString();
    EXPECT_TRUE(roff.contains("kvteste \\- um programa\n"));
    EXPECT_TRUE(roff.contains(".TP\n\\fB\\-d\\fR, \\fB\\-\\-db\\fR \\fIbanco\\fR\nO banco.\n"));
    EXPECT_TRUE(roff.contains(".TP\n\\fB\\-\\-force\\fR\nSubstitui.\n"));
    for (const char *standard : {"\\fB\\-\\-help\\fR", "\\fB\\-\\-help\\-all\\fR", "\\fB\\-\\-version\\fR"})
        EXPECT_TRUE(roff.contains(QString::fromLatin1(standard))) << standard;
    EXPECT_FALSE(roff.contains("escondida"));
    EXPECT_TRUE(roff.contains("Primeiro.\n.PP\nSegundo.\n"));
    EXPECT_TRUE(roff.contains(".BR kvdbinit (1),\n.BR kvoperator (1)\n"));
}

// Every key a configuration file may hold is in the generated one, under
// its comment; the options given are set, the rest commented out; and the
// file, as written, loads back.
TEST(ServerDocumentTest, TheConfigurationFileHoldsEveryOption)
{
    TServerOptions options;
    options.Parser().process(QStringList{"kvappserver", "--print-config", "--db", "/srv/erp.db", "--port", "8301",
                                         "--tls-required"});
    ASSERT_TRUE(options.WritesDocument());
    const QByteArray file = options.ConfigurationFile();
    EXPECT_EQ(options.Document(), file);
    const QStringList lines = QString::fromUtf8(file).split('\n');
    const QStringList keys = TServerOptions::FileKeys();
    ASSERT_FALSE(keys.isEmpty());
    for (const QString &key : keys) {
        SCOPED_TRACE(key.toStdString());
        qsizetype at = -1;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (lines.at(i).startsWith(key + '=') || lines.at(i).startsWith(';' + key + '=')) {
                at = i;
                break;
            }
        }
        ASSERT_GT(at, 0);
        EXPECT_TRUE(lines.at(at - 1).startsWith("; ")) << "no comment above";
        const bool given = key == "db" || key == "port" || key == "tls-required";
        EXPECT_EQ(lines.at(at).startsWith(';'), !given) << lines.at(at).toStdString();
    }
    EXPECT_TRUE(lines.contains("db=/srv/erp.db"));
    EXPECT_TRUE(lines.contains("port=8301"));
    EXPECT_TRUE(lines.contains("tls-required=true"));
    EXPECT_TRUE(lines.contains(";listen=127.0.0.1"));
    for (const QString &line : lines)
        EXPECT_LE(line.size(), 80) << line.toStdString();

    QTemporaryDir dir;
    const QString path = dir.filePath("kvappserver.conf");
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(file);
    out.close();
    QCommandLineParser parser;
    parser.addOptions(DbOptions::Options());
    parser.process(QStringList{"kvappserver"});
    TOptionValues values(parser);
    EXPECT_TRUE(values.LoadFile(path, QString::fromLatin1(TServerOptions::Group), keys)) << values.Error().toStdString();
    EXPECT_EQ(values.Value("db"), "/srv/erp.db");
}

TEST(ServerDocumentTest, TheManualPageNamesEveryOptionOfTheFile)
{
    const QString page = QString::fromUtf8(TServerOptions::ManPage());
    for (const QString &key : TServerOptions::FileKeys() + QStringList{"config"}) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_TRUE(page.contains("\\fB\\-\\-" + ProgramDoc::Roff(key) + "\\fR")) << "missing";
    }
    EXPECT_FALSE(page.contains("print\\-config"));
    EXPECT_FALSE(page.contains("manpage"));
}

} // namespace

// The message table's resource format and the code helpers.
#include "hostexceptions.h"
#include "hostutils.h"
#include "messages.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct ParseCase {
    const char *name;
    QByteArray resource;
    QStringList entries;
};

TEST(MessagesParse, ResourceLinesBecomeEntries)
{
    const QList<ParseCase> cases = {
        {"windows-1252 letters",
         QByteArray("Filial_Cad|Filial n\xE3o cadastrada.\r\nSerie_Inf|S\xE9rie deve ser informada.\r\n"),
         {QStringLiteral("Filial_Cad|Filial não cadastrada."), QStringLiteral("Serie_Inf|Série deve ser informada.")}},
        {"several lines joined by CR LF, empty ones kept",
         QByteArray("Atual_Situ|Situa\xE7\xE3o atual\r\n\r\nNo Sistema: %s\r\nNa SEFAZ: %s\r\n\r\nDeseja?\r\nA|ACEITA\r\n"),
         {QStringLiteral("Atual_Situ|Situação atual\r\n\r\nNo Sistema: %s\r\nNa SEFAZ: %s\r\n\r\nDeseja?"),
          QStringLiteral("A|ACEITA")}},
        {"LF line ends, no line end at the close",
         QByteArray("A|ACEITA\nC|CANCELADA"),
         {QStringLiteral("A|ACEITA"), QStringLiteral("C|CANCELADA")}},
        {"bars inside the text stay",
         QByteArray("Pipe|a|b||c\r\n"),
         {QStringLiteral("Pipe|a|b||c")}},
        {"a line that is no identifier and bar continues",
         QByteArray("X|um\r\n1abc|dois\r\n tres|x\r\n|quatro\r\n"),
         {QStringLiteral("X|um\r\n1abc|dois\r\n tres|x\r\n|quatro")}},
        {"lines before the first entry belong to none",
         QByteArray("\r\nsolto\r\nA|ACEITA\r\n"),
         {QStringLiteral("A|ACEITA")}},
        {"an empty resource", QByteArray(), {}},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TMessages::ParseResource(c.resource), c.entries);
    }
}

TEST(MessagesMsg, ExactKeyThenCaseThenTheKeyItself)
{
    TMessages messages;
    messages.SetMessages({QStringLiteral("abc|minúsculas"), QStringLiteral("ABC|maiúsculas"),
                          QStringLiteral("A|ACEITA"), QStringLiteral("Pipe|a|b"), QStringLiteral("Vazio|"),
                          QStringLiteral("Dt_ini_inv|Data inicial"), QStringLiteral("DtIni_Inv|Data do período")});
    const struct {
        const char *key;
        QString text;
    } cases[] = {
        {"ABC", QStringLiteral("maiúsculas")},       // exact beats an earlier case-insensitive match
        {"Abc", QStringLiteral("minúsculas")},       // first case-insensitive match
        {"a", QStringLiteral("ACEITA")},
        {"Pipe", QStringLiteral("a|b")},
        {"Vazio", QString()},
        {"DtIni_Inv", QStringLiteral("Data do período")},
        {"Dt_ini_inv", QStringLiteral("Data inicial")},
        {"Lote_Concluido", QStringLiteral("Lote_Concluido")}, // unknown: the key itself
        {"Pip", QStringLiteral("Pip")},                       // a key prefix is no key
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(messages.Msg(QString::fromLatin1(c.key)), c.text);
    }
}

// The screen reads its resource file and hands the bytes to ParseResource;
// the table they make replaces the one before.
TEST(MessagesLoad, FileBytesReplaceTheTable)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("msg.txt"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("T|TRANSMITIDA\r\nR|REJEITADA\r\nFilial_Cad|Filial n\xE3o cadastrada.\r\n");
    file.close();

    TMessages messages;
    messages.SetMessages({QStringLiteral("X|antes")});
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    messages.SetMessages(TMessages::ParseResource(file.readAll()));

    EXPECT_EQ(messages.Messages().size(), 3);
    EXPECT_EQ(messages.Msg(QStringLiteral("T")), QStringLiteral("TRANSMITIDA"));
    EXPECT_EQ(messages.Msg(QStringLiteral("Filial_Cad")), QStringLiteral("Filial não cadastrada."));
    EXPECT_EQ(messages.Msg(QStringLiteral("X")), QStringLiteral("X"));
}

TEST(HostUtils, AjustaPadsTrimmedCodes)
{
    const struct {
        const char *code;
        int width;
        const char *expected;
    } cases[] = {
        {"1", 4, "0001"},   {" 12 ", 4, "0012"}, {"0001", 4, "0001"}, {"12345", 4, "12345"},
        {" 123456 ", 4, "123456"}, {"", 4, ""}, {"   ", 4, ""}, {"7", 2, "07"},
        {"123", 9, "000000123"}, {"A", 2, "0A"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.code) + "/" + std::to_string(c.width));
        EXPECT_EQ(Ajusta(QString::fromLatin1(c.code), c.width), QString::fromLatin1(c.expected));
    }
}

TEST(HostUtils, EmptyStringMeansOnlyBlanks)
{
    for (const QString &text : {QString(), QStringLiteral(""), QStringLiteral("   "), QStringLiteral("\t\r\n")})
        EXPECT_TRUE(EmptyString(text)) << text.toStdString();
    for (const QString &text : {QStringLiteral("0"), QStringLiteral("  a "), QStringLiteral(".")})
        EXPECT_FALSE(EmptyString(text)) << text.toStdString();
}

TEST(HostErrors, WhatIsTheMessageInUtf8)
{
    const EDatabaseError error(QStringLiteral("Filial não cadastrada."));
    EXPECT_EQ(error.Message(), QStringLiteral("Filial não cadastrada."));
    EXPECT_STREQ(error.what(), "Filial n\xC3\xA3o cadastrada.");
}

} // namespace

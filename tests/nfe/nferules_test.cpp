// The NF-e rules the screen and the application server share: a fault here
// shows on both sides, so each rule is pinned by its cases.
#include <gtest/gtest.h>

#include <QString>

#include <cctype>
#include <ostream>
#include <string>
#include <utility>

#include "accesskey.h"
#include "nferules.h"

namespace {

// One row of the table below: the code as text, and the letter LetterForCode must give for it.
// Both are literals, so a row owns nothing.
struct TLetterCase {
    const char *code;
    const char *letter;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// TLetterCase. Without it a failing row would be printed as the raw bytes of two pointers.
void PrintTo(const TLetterCase &row, std::ostream *out)
{
    *out << '"' << row.code << "\" -> " << row.letter;
}

class LetterForCodeTest : public testing::TestWithParam<TLetterCase> {};

TEST_P(LetterForCodeTest, MapsTheAuthoritysCodeToTheStoredLetter)
{
    EXPECT_EQ(Nfe::LetterForCode(QString::fromLatin1(GetParam().code)), QString::fromLatin1(GetParam().letter));
}

// Each row becomes a test of its own, so one wrong code does not hide the others. The last rows
// pin that the whole text must be the code: "10O" ends in a letter, and "100 - Autorizado" is not
// cut down to 100.
INSTANTIATE_TEST_SUITE_P(Codes, LetterForCodeTest,
                         testing::Values(TLetterCase{"100", "A"}, TLetterCase{"150", "A"},
                                         TLetterCase{"101", "C"}, TLetterCase{"151", "C"},
                                         TLetterCase{"110", "D"}, TLetterCase{"301", "D"},
                                         TLetterCase{"302", "D"}, TLetterCase{"303", "D"},
                                         // codes that stand for no status
                                         TLetterCase{"135", "X"}, TLetterCase{"155", "X"},
                                         TLetterCase{"217", "X"}, TLetterCase{"656", "X"},
                                         TLetterCase{"304", "X"}, TLetterCase{"0", "X"},
                                         // texts that are no code
                                         TLetterCase{"", "X"}, TLetterCase{"abc", "X"},
                                         TLetterCase{"10O", "X"}, TLetterCase{"100 - Autorizado", "X"}),
                         [](const testing::TestParamInfo<TLetterCase> &info) {
                             // GoogleTest wants parameter names that are unique, not empty and
                             // made of letters, digits and underscores. "100 - Autorizado" becomes
                             // "code_100___Autorizado", and the row without text becomes "empty".
                             std::string name = "code_";
                             // isalnum is undefined for negative values, which a plain char may
                             // hold, hence the cast.
                             for (const char *c = info.param.code; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name == "code_" ? std::string("empty") : name;
                         });

TEST(TransitionOfferedTest, OffersOnlyTheReconciliationsChanges)
{
    // All 64 ordered pairs are tried, including a letter to itself, X and the empty status. Just
    // five may be offered: A to C, R to A, R to D, T to A and T to D.
    const QString letters[] = {"A", "C", "D", "R", "T", "P", "X", ""};
    for (const QString &from : letters) {
        for (const QString &to : letters) {
            const bool expected = (from == "A" && to == "C") || ((from == "R" || from == "T") && (to == "A" || to == "D"));
            EXPECT_EQ(Nfe::TransitionOffered(from, to), expected) << qPrintable(from) << " -> " << qPrintable(to);
        }
    }
}

TEST(StatusNameTest, NamesEachStoredLetterAsOperatorsReadIt)
{
    // The names hold accented letters, so both sides are read as UTF-8. The last two rows pin the
    // fallbacks: an empty status has a name of its own, and an unknown letter is shown in quotes.
    const std::pair<const char *, const char *> rows[] = {
        {"A", "aceita"},     {"C", "cancelada"}, {"D", "denegada"}, {"R", "rejeitada"},
        {"T", "transmitida"}, {"P", "pendente"},  {"", "sem situação"}, {"Z", "\"Z\""},
    };
    for (const auto &[letter, name] : rows)
        EXPECT_EQ(Nfe::StatusName(QString::fromUtf8(letter)), QString::fromUtf8(name)) << letter;
}

TEST(NotFoundTest, OnlyCode217MeansNotInTheAuthoritysDatabase)
{
    EXPECT_TRUE(Nfe::IsNotFoundCode(u"217"));
    // 2170 and 21 guard against matching by prefix in either direction.
    for (const char *code : {"100", "2170", "21", "", "656", "218"})
        EXPECT_FALSE(Nfe::IsNotFoundCode(QString::fromLatin1(code))) << code;
    // LeadingCode takes the code from the start of a message. Too few digits, a blank in front or
    // plain text give an empty string.
    EXPECT_EQ(Nfe::LeadingCode(u"217 - Rejeição: NF-e não consta na base de dados da SEFAZ"), "217");
    EXPECT_EQ(Nfe::LeadingCode(u"217"), "217");
    EXPECT_EQ(Nfe::LeadingCode(u"21"), "");
    EXPECT_EQ(Nfe::LeadingCode(u" 217 - texto"), "");
    EXPECT_EQ(Nfe::LeadingCode(u"Falha de comunicação"), "");
}

// One key with the two verdicts expected of it. The name also becomes the test's name, so it must
// be unique and hold just letters, digits and underscores.
struct TKeyCase {
    const char *name;
    const char *key;
    bool format;
    bool checkDigit;
};

void PrintTo(const TKeyCase &row, std::ostream *out)
{
    *out << row.name;
}

class AccessKeyTest : public testing::TestWithParam<TKeyCase> {};

// The two checks are asserted separately: a key may have the right format and a wrong digit, but a
// malformed key must fail both.
TEST_P(AccessKeyTest, ChecksFormatAndCheckDigit)
{
    const QString key = QString::fromLatin1(GetParam().key);
    EXPECT_EQ(Nfe::IsKeyFormat(key), GetParam().format);
    EXPECT_EQ(Nfe::HasValidCheckDigit(key), GetParam().checkDigit);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, AccessKeyTest,
    testing::Values(
        TKeyCase{"demo_sp", "35260345987321000160550010000010041583332083", true, true},
        TKeyCase{"demo_pr", "41260345987321000240550010000020011441217811", true, true},
        // the remainder 0 or 1 gives the digit 0
        TKeyCase{"remainder_zero", "35260345987321000160550010000010121846053920", true, true},
        TKeyCase{"remainder_one", "35260345987321000160550010000010061322216670", true, true},
        TKeyCase{"wrong_digit", "35260345987321000160550010000010041583332084", true, false},
        TKeyCase{"alphanumeric_cnpj", "3526031ABCD2EF000155550010000000011000000018", true, true},
        TKeyCase{"alphanumeric_wrong", "3526031ABCD2EF000155550010000000011000000017", true, false},
        TKeyCase{"short", "3526034598732100016055001000001004158333208", false, false},
        TKeyCase{"long", "352603459873210001605500100000100415833320830", false, false},
        TKeyCase{"lower_case", "3526031abcd2ef000155550010000000011000000018", false, false},
        TKeyCase{"blank", "35260345987321000160550010000010041583332 83", false, false},
        TKeyCase{"empty", "", false, false}),
    [](const testing::TestParamInfo<TKeyCase> &info) { return std::string(info.param.name); });

// Plain tests run as AccessKeyTest.*, while the parameterised ones run as Keys/AccessKeyTest.*; a
// test filter has to name both.
TEST(AccessKeyTest, CheckDigitOfTheFirst43)
{
    // Weights 2 to 9, repeated from the right, give the sum 580; 580 mod 11 is 8, and 11 - 8 is 3.
    EXPECT_EQ(Nfe::KeyCheckDigit(u"3526034598732100016055001000001004158333208"), 3);
    // With 42 characters, or a lower-case letter among the 43, the result is -1, since 0 is a real
    // check digit.
    EXPECT_EQ(Nfe::KeyCheckDigit(u"352603459873210001605500100000100415833320"), -1);
    EXPECT_EQ(Nfe::KeyCheckDigit(u"352603459873210001605500100000100415833320a"), -1);
}

TEST(AccessKeyTest, IssuerIsTheKeysCnpj)
{
    // The issuer is the 14 characters after the first six, here after "352603".
    EXPECT_EQ(Nfe::KeyIssuer(u"35260345987321000160550010000010041583332083"), "45987321000160");
    // This key ends in 7 where 8 would be right: the issuer is read from the format alone, without
    // checking the digit.
    EXPECT_EQ(Nfe::KeyIssuer(u"3526031ABCD2EF000155550010000000011000000017"), "1ABCD2EF000155");
    EXPECT_EQ(Nfe::KeyIssuer(u"not a key"), "");
}

} // namespace

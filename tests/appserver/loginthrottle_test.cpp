#include <gtest/gtest.h>

#include "loginthrottle.h"

namespace {

const QString Guessed = QStringLiteral("VITIMA");
const QString Own = QStringLiteral("PROPRIO");

// A throttle on a clock the test moves.
struct ThrottleFixture : ::testing::Test {
    qint64 now = 1000;
    TLoginThrottle throttle{[this] { return now; }};
    const QHostAddress peer{QStringLiteral("192.0.2.10")};
    const QHostAddress elsewhere{QStringLiteral("198.51.100.7")};

    ThrottleFixture() { throttle.SetDelays(100, 800); }

    // One login of `operador` from `from`, checked once its wait is over.
    void Login(const QString &operador, bool succeeded, const QHostAddress &from)
    {
        now += throttle.DelayMs(from, operador);
        throttle.Record(from, operador, succeeded);
    }
    void FailOnce() { Login(Guessed, false, peer); }
};

TEST_F(ThrottleFixture, EachFailureDoublesTheWaitUpToTheCap)
{
    EXPECT_EQ(throttle.DelayMs(peer, Guessed), 0) << "a first login waits for nothing";
    throttle.Record(peer, Guessed, false);
    for (int expected : {100, 200, 400, 800, 800, 800}) {
        EXPECT_EQ(throttle.DelayMs(peer, Guessed), expected);
        FailOnce();
    }
    // Many more failures never overflow past the cap.
    for (int i = 0; i < 70; ++i)
        FailOnce();
    EXPECT_EQ(throttle.DelayMs(peer, Guessed), 800);
}

TEST_F(ThrottleFixture, TheWaitCountsFromTheFailure)
{
    throttle.Record(peer, Guessed, false);
    throttle.Record(peer, Guessed, false);
    now += 150;
    EXPECT_EQ(throttle.DelayMs(peer, Guessed), 50);
    now += 100;
    EXPECT_EQ(throttle.DelayMs(peer, Guessed), 0);
}

// Waiting logins reserve nothing: asking again and again, for logins that
// are then abandoned, never moves anybody's turn.
TEST_F(ThrottleFixture, AskingForTheWaitReservesNothing)
{
    throttle.Record(peer, Guessed, false);
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(throttle.DelayMs(peer, Own), 100);
    now += 100;
    EXPECT_EQ(throttle.DelayMs(peer, Own), 0);
}

struct SuccessCase {
    const char *name;
    QString succeeding;  // who logs in successfully between the guesses
    bool samePeer;        // from the guessing machine
    int guessedElsewhere; // then a login as Guessed from another machine that has failed
};

void PrintTo(const SuccessCase &c, std::ostream *os) { *os << c.name; }

class SuccessTest : public ThrottleFixture, public ::testing::WithParamInterface<SuccessCase> {};

// Four failed guesses against Guessed, then a success: only Guessed's own
// success forgets Guessed's failures, and none forgets the machine's.
TEST_P(SuccessTest, ForgetsOnlyThatOperatorsFailures)
{
    const SuccessCase &c = GetParam();
    const QHostAddress accomplice(QStringLiteral("203.0.113.9"));
    throttle.Record(accomplice, QStringLiteral("CUMPLICE"), false);
    for (int i = 0; i < 4; ++i)
        FailOnce();
    Login(c.succeeding, true, c.samePeer ? peer : elsewhere);
    now += 800; // every wait so far is over
    throttle.Record(peer, Guessed, false);
    EXPECT_EQ(throttle.DelayMs(peer, Guessed), 800) << "the machine's five failures";
    EXPECT_EQ(throttle.DelayMs(peer, QStringLiteral("TERCEIRO")), 800);
    EXPECT_EQ(throttle.DelayMs(accomplice, Guessed), c.guessedElsewhere);
    EXPECT_EQ(throttle.DelayMs(elsewhere, Guessed), 0) << "a machine that guesses nothing";
    EXPECT_EQ(throttle.DelayMs(elsewhere, QStringLiteral("TERCEIRO")), 0) << "another machine, another operator";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SuccessTest,
    ::testing::Values(
        // The attacker's own account, logged in between its guesses.
        SuccessCase{"another_operator_from_the_guessing_machine", Own, true, 800},
        SuccessCase{"another_operator_elsewhere", Own, false, 800},
        // The victim logs in: its failures go, the guessing machine's stay.
        SuccessCase{"the_guessed_operator_elsewhere", Guessed, false, 100},
        SuccessCase{"the_guessed_operator_from_the_machine", Guessed, true, 100}),
    [](const auto &info) { return std::string(info.param.name); });

// Guesses against one operator from many machines wait for that operator;
// a login from a machine that has not failed waits for nobody's failures.
TEST_F(ThrottleFixture, AnOperatorsFailuresCountFromEveryMachineThatGuesses)
{
    const QHostAddress guessing(quint32(0xc0000200 + 20));
    for (int i = 0; i < 3; ++i)
        Login(Guessed, false, QHostAddress(quint32(0xc0000200 + 20 + i)));
    now += 100; // the first guessing machine's own wait is over
    EXPECT_EQ(throttle.DelayMs(guessing, Guessed), 300) << "the operator's third failure";
    EXPECT_EQ(throttle.DelayMs(guessing, Own), 0);
    EXPECT_EQ(throttle.DelayMs(elsewhere, Guessed), 0) << "a machine that guesses nothing";
    EXPECT_EQ(throttle.Failures(guessing), 1);
    EXPECT_EQ(throttle.Failures(elsewhere), 0);
    Login(Guessed, true, elsewhere);
    EXPECT_EQ(throttle.DelayMs(guessing, Guessed), 0) << "the operator's success forgets its failures";
}

TEST_F(ThrottleFixture, QuietRecordsAreForgotten)
{
    for (int i = 0; i < 4; ++i)
        FailOnce();
    EXPECT_TRUE(throttle.HasFailed(peer));
    now += TLoginThrottle::ForgetAfterMs + 1;
    EXPECT_EQ(throttle.DelayMs(peer, Guessed), 0);
    EXPECT_FALSE(throttle.HasFailed(peer));
    throttle.Record(peer, Guessed, false);
    EXPECT_EQ(throttle.DelayMs(peer, Guessed), 100) << "the doubling starts again";
}

TEST_F(ThrottleFixture, OneMachineIsOnePeerWhateverItsAddressForm)
{
    throttle.Record(peer, Guessed, false);
    EXPECT_EQ(throttle.DelayMs(QHostAddress(QStringLiteral("::ffff:192.0.2.10"))), 100);
    EXPECT_EQ(throttle.DelayMs(QHostAddress(QStringLiteral("192.0.2.11"))), 0) << "another machine";
}

// Failures from ever new machines or names keep the records bounded:
// the forgotten go first, then the oldest half.
TEST_F(ThrottleFixture, ManyRecordsStayBounded)
{
    for (int i = 0; i < TLoginThrottle::MaxRecords; ++i) {
        throttle.Record(QHostAddress(quint32(0x0a000000 + i)), QString(1000, QLatin1Char('x')) + QString::number(i),
                        false);
        ++now;
    }
    EXPECT_LE(throttle.RecordCount(), TLoginThrottle::MaxRecords);
    EXPECT_GT(throttle.DelayMs(QHostAddress(quint32(0x0a000000 + TLoginThrottle::MaxRecords - 1))), 0)
        << "the latest stay";
    now += TLoginThrottle::ForgetAfterMs + 1;
    throttle.Record(peer, Guessed, false);
    EXPECT_LE(throttle.RecordCount(), TLoginThrottle::MaxRecords);
}

TEST(LoginThrottle, DelaysAreNeverNegativeNorBelowTheFirst)
{
    TLoginThrottle throttle;
    throttle.SetDelays(-5, -10);
    EXPECT_EQ(throttle.FirstDelayMs(), 0);
    EXPECT_EQ(throttle.MaxDelayMs(), 0);
    throttle.SetDelays(300, 100);
    EXPECT_EQ(throttle.MaxDelayMs(), 300);
}

} // namespace

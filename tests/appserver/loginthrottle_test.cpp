#include <gtest/gtest.h>

#include "loginthrottle.h"

namespace {

// A throttle on a clock the test moves.
struct ThrottleFixture : ::testing::Test {
    qint64 now = 1000;
    TLoginThrottle throttle{[this] { return now; }};
    const QHostAddress peer{QStringLiteral("192.0.2.10")};

    ThrottleFixture() { throttle.SetDelays(100, 800); }

    // One failed login, checked when its slot came.
    void FailOnce()
    {
        now += throttle.Reserve(peer);
        throttle.Record(peer, false);
    }
};

TEST_F(ThrottleFixture, EachFailureDoublesTheWaitUpToTheCap)
{
    EXPECT_EQ(throttle.Reserve(peer), 0) << "a first login waits for nothing";
    throttle.Record(peer, false);
    for (int expected : {100, 200, 400, 800, 800, 800}) {
        EXPECT_EQ(throttle.DelayMs(peer), expected);
        FailOnce();
    }
    // Many more failures never overflow past the cap.
    for (int i = 0; i < 70; ++i)
        FailOnce();
    EXPECT_EQ(throttle.DelayMs(peer), 800);
}

TEST_F(ThrottleFixture, TheWaitCountsFromTheFailure)
{
    throttle.Record(peer, false);
    throttle.Record(peer, false);
    now += 150;
    EXPECT_EQ(throttle.DelayMs(peer), 50);
    now += 100;
    EXPECT_EQ(throttle.Reserve(peer), 0);
}

TEST_F(ThrottleFixture, ParallelLoginsTakeOneSlotEach)
{
    throttle.Record(peer, false);
    EXPECT_EQ(throttle.Reserve(peer), 100);
    EXPECT_EQ(throttle.Reserve(peer), 200);
    EXPECT_EQ(throttle.Reserve(peer), 300);
}

TEST_F(ThrottleFixture, ASuccessForgetsTheFailures)
{
    for (int i = 0; i < 4; ++i)
        FailOnce();
    ASSERT_GT(throttle.DelayMs(peer), 0);
    now += throttle.Reserve(peer);
    throttle.Record(peer, true);
    EXPECT_EQ(throttle.DelayMs(peer), 0);
    EXPECT_EQ(throttle.Reserve(peer), 0);
    throttle.Record(peer, false);
    EXPECT_EQ(throttle.DelayMs(peer), 100) << "the doubling starts again";
}

TEST_F(ThrottleFixture, QuietPeersAreForgotten)
{
    for (int i = 0; i < 4; ++i)
        FailOnce();
    now += TLoginThrottle::ForgetAfterMs + 1;
    EXPECT_EQ(throttle.DelayMs(peer), 0);
    EXPECT_EQ(throttle.Reserve(peer), 0);
    EXPECT_EQ(throttle.PeerCount(), 0);
}

TEST_F(ThrottleFixture, OneMachineIsOnePeerWhateverItsAddressForm)
{
    throttle.Record(peer, false);
    EXPECT_EQ(throttle.DelayMs(QHostAddress(QStringLiteral("::ffff:192.0.2.10"))), 100);
    EXPECT_EQ(throttle.DelayMs(QHostAddress(QStringLiteral("192.0.2.11"))), 0) << "another machine";
}

TEST_F(ThrottleFixture, ManyPeersDropTheForgottenOnes)
{
    for (int i = 0; i <= TLoginThrottle::MaxPeers; ++i)
        throttle.Record(QHostAddress(quint32(0x0a000000 + i)), false);
    ASSERT_EQ(throttle.PeerCount(), TLoginThrottle::MaxPeers + 1);
    now += TLoginThrottle::ForgetAfterMs + 1;
    throttle.Record(peer, false);
    EXPECT_EQ(throttle.PeerCount(), 1);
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

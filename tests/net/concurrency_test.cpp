// The server with workers: calls of different connections side by side, a
// slow call holding up only its own connection, each connection's calls in
// order, replies written whole.

#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QSemaphore>

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "net_support.h"
#include "rpcserver.h"

namespace {

constexpr int GenerousMs = 10000; // normal is a few milliseconds

// Methods that meet, wait or count, safe to call from several threads.
class TSideBySideModule : public IRemoteModule {
public:
    QString Name() const override { return QStringLiteral("Teste.rdmLado"); }
    bool HasMethod(const QString &method) const override
    {
        return method == QLatin1String("Echo") || method == QLatin1String("Meet") || method == QLatin1String("Wait")
               || method == QLatin1String("Count");
    }
    TRemoteReturn Invoke(const QString &method, const QJsonArray &args, const TCallContext &) override
    {
        TRemoteReturn result;
        if (method == QLatin1String("Meet")) {
            // Both callers arrive, or one gives up: only side by side can they meet.
            met.release();
            result.value = met.tryAcquire(1, GenerousMs) ? QStringLiteral("juntos") : QStringLiteral("sozinho");
            met.release();
        } else if (method == QLatin1String("Wait")) {
            waiting.release();
            result.value = released.tryAcquire(1, GenerousMs) ? QStringLiteral("liberado") : QStringLiteral("desistiu");
        } else if (method == QLatin1String("Count")) {
            // A connection's calls must come one at a time and in order.
            const QString who = args.at(0).toString();
            const int running = ++inFlight[who];
            const int previous = last[who].exchange(args.at(1).toInt());
            result.value = QJsonArray{running, previous};
            --inFlight[who];
        } else {
            result.value = args;
        }
        return result;
    }

    QSemaphore met;
    QSemaphore waiting;
    QSemaphore released;
    std::map<QString, std::atomic<int>> inFlight;
    std::map<QString, std::atomic<int>> last;
};

class ConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        module.inFlight["a"] = 0;
        module.inFlight["b"] = 0;
        module.last["a"] = 0;
        module.last["b"] = 0;
        server.SetWorkers(4);
        server.RegisterModule(&module);
        AcceptTestOperator(server);
        ASSERT_TRUE(server.Listen());
    }

    std::unique_ptr<TRawClient> Bound()
    {
        auto client = std::make_unique<TRawClient>(server.Port());
        const QJsonObject bind = client->Request(1, "rpc.bind", BindParams(module.Name()));
        EXPECT_FALSE(bind.contains("error")) << QJsonDocument(bind).toJson().toStdString();
        return client;
    }

    TSideBySideModule module;
    TRpcServer server;
};

TEST_F(ConcurrencyTest, CallsOfTwoConnectionsRunSideBySide)
{
    EXPECT_EQ(server.Workers(), 4);
    auto first = Bound();
    auto second = Bound();
    first->Send(EncodeFrame(MakeRequest(2, "Meet", QJsonArray())));
    second->Send(EncodeFrame(MakeRequest(2, "Meet", QJsonArray())));
    for (TRawClient *client : {first.get(), second.get()}) {
        const QJsonObject reply = client->Next(2 * GenerousMs).value_or(QJsonObject());
        EXPECT_EQ(reply.value("id").toInt(), 2);
        EXPECT_EQ(reply.value("result").toObject().value("return"), QJsonValue("juntos"));
    }
}

// A call waiting on something slow (the tax authority) holds up only its
// own connection: the others are answered meanwhile, and so is it after.
TEST_F(ConcurrencyTest, ASlowCallHoldsUpOnlyItsOwnConnection)
{
    auto slow = Bound();
    auto other = Bound();
    slow->Send(EncodeFrame(MakeRequest(2, "Wait", QJsonArray())) + EncodeFrame(MakeRequest(3, "Echo", QJsonArray{"depois"})));
    ASSERT_TRUE(WaitUntil([&] { return module.waiting.available() == 1; }, GenerousMs));

    for (int id = 2; id <= 4; ++id) {
        const QJsonObject reply = other->Request(id, "Echo", QJsonArray{id});
        EXPECT_EQ(reply.value("result").toObject().value("return"), QJsonValue(QJsonArray{id}));
    }
    auto late = Bound(); // a login goes through meanwhile too
    EXPECT_EQ(late->Request(2, "Echo", QJsonArray{"x"}).value("result").toObject().value("return"),
              QJsonValue(QJsonArray{"x"}));
    EXPECT_FALSE(slow->Next(0).has_value()) << "the slow call cannot have been answered yet";

    module.released.release();
    const QJsonObject waited = slow->Next(GenerousMs).value_or(QJsonObject());
    EXPECT_EQ(waited.value("id").toInt(), 2);
    EXPECT_EQ(waited.value("result").toObject().value("return"), QJsonValue("liberado"));
    const QJsonObject after = slow->Next(GenerousMs).value_or(QJsonObject());
    EXPECT_EQ(after.value("id").toInt(), 3);
}

// Pipelined calls on two connections: each connection's come one at a time,
// in the order sent, and every reply comes back whole and in that order.
TEST_F(ConcurrencyTest, EachConnectionsCallsKeepTheirOrder)
{
    constexpr int Calls = 200;
    auto a = Bound();
    auto b = Bound();
    QByteArray burstA;
    QByteArray burstB;
    for (int n = 1; n <= Calls; ++n) {
        burstA += EncodeFrame(MakeRequest(n + 1, "Count", QJsonArray{"a", n}));
        burstB += EncodeFrame(MakeRequest(n + 1, "Count", QJsonArray{"b", n}));
    }
    a->Send(burstA);
    b->Send(burstB);
    for (int n = 1; n <= Calls; ++n) {
        for (TRawClient *client : {a.get(), b.get()}) {
            const QJsonObject reply = client->Next(GenerousMs).value_or(QJsonObject());
            ASSERT_EQ(reply.value("id").toInt(), n + 1);
            EXPECT_EQ(reply.value("result").toObject().value("return"), QJsonValue(QJsonArray{1, n - 1}));
        }
    }
}

// A client gone while its call runs: the reply goes nowhere, the server
// serves on, and shuts down cleanly with a call still running.
TEST_F(ConcurrencyTest, AClientThatLeavesDuringItsCallLosesOnlyItsReply)
{
    {
        auto leaving = Bound();
        leaving->Send(EncodeFrame(MakeRequest(2, "Wait", QJsonArray())));
        ASSERT_TRUE(WaitUntil([&] { return module.waiting.available() == 1; }, GenerousMs));
    }
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 0; }, GenerousMs));
    module.released.release();
    auto next = Bound();
    EXPECT_EQ(next->Request(2, "Echo", QJsonArray{"ok"}).value("result").toObject().value("return"),
              QJsonValue(QJsonArray{"ok"}));

    next->Send(EncodeFrame(MakeRequest(3, "Wait", QJsonArray())));
    ASSERT_TRUE(WaitUntil([&] { return module.waiting.available() == 2; }, GenerousMs));
    module.released.release(); // lets the server's end wait for it
}

} // namespace

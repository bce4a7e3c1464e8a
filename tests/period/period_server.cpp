// kvperiodserver: kvappserver's network shell, status module and period
// runner, with kvappserver's options, on the simulator behind an authority
// that writes each key it is asked about to the file KV_PERIOD_LOG, then
// waits KV_PERIOD_DELAY_MS before answering. A server a test can kill in the
// middle of a run, start again, or run twice on one database. Its claims
// carry the name KV_PERIOD_SERVER.

#include <QCoreApplication>
#include <QFile>
#include <QSqlDatabase>

#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "auth.h"
#include "dbconnectionsetup.h"
#include "dboptions.h"
#include "hostexceptions.h"
#include "periodrunner.h"
#include "rpcserver.h"
#include "sefazsim.h"
#include "serveroptions.h"
#include "statusmodule.h"

namespace {

const QString ConnectionName = QStringLiteral("periodserver");

class TLoggingAuthority : public IAuthority {
public:
    TLoggingAuthority(const IAuthority &inner, const QString &log, int delayMs)
        : m_inner(inner)
        , m_fd(::open(QFile::encodeName(log).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600))
        , m_delayMs(delayMs)
    {
    }
    ~TLoggingAuthority() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    TSefazAnswer QueryStatus(const TSefazRequest &request) const override
    {
        // Written before the answer, so that a kill after it counts the key as asked.
        const QByteArray line = request.chave.toLatin1() + '\n';
        [[maybe_unused]] const ssize_t written = ::write(m_fd, line.constData(), size_t(line.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(m_delayMs));
        return m_inner.QueryStatus(request);
    }

private:
    const IAuthority &m_inner;
    int m_fd;
    int m_delayMs;
};

int Fail(const QString &text)
{
    std::fprintf(stderr, "kvperiodserver: %s\n", qPrintable(text));
    return 1;
}

int Serve(const TServerConfig &config)
{
    Db::SetServerDatabase(config.serverDb);
    if (const QString failure = DbOptions::Open(config.db, ConnectionName); !failure.isEmpty())
        return Fail(failure);
    try {
        QSqlDatabase db = QSqlDatabase::database(ConnectionName, false);
        Db::SetUpConnection(db);
    } catch (const EDatabaseError &error) {
        return Fail(error.Message());
    }
    TSefazSim sim(ConnectionName);
    TLoggingAuthority authority(sim, qEnvironmentVariable("KV_PERIOD_LOG"),
                                qEnvironmentVariableIntValue("KV_PERIOD_DELAY_MS"));
    TStatusModule module(ConnectionName, authority);
    TDbAuthenticator authenticator(ConnectionName);
    authenticator.SetIterationBounds(config.iterations);
    TRpcServer server;
    server.SetLimits(config.limits);
    server.SetWorkers(config.workers);
    server.RegisterModule(&module);
    server.SetAuthenticator(&authenticator);
    if (!server.Listen(config.address, config.port))
        return Fail(server.ErrorString());
    TPeriodRunner period(ConnectionName, authority, config.period, qEnvironmentVariable("KV_PERIOD_SERVER"));
    try {
        period.Start();
    } catch (const EDatabaseError &error) {
        return Fail(error.Message());
    }
    module.SetPeriodRunner(&period);
    std::printf("kvperiodserver: escutando em 127.0.0.1:%u\n", unsigned(server.Port()));
    std::fflush(stdout);
    const int code = QCoreApplication::exec();
    server.Close();
    period.Stop();
    return code;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    TServerOptions options;
    options.Parser().process(app);
    if (!options.Load())
        return Fail(options.Error());
    const int code = Serve(options.Config());
    QSqlDatabase::removeDatabase(ConnectionName);
    return code;
}

// The kvappserver processes of a load run.

#include "loadservers.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <algorithm>

namespace KvLoad {

// Launches the server processes of a run one after another and ends them again. Start and
// StartWithoutWork only build a command line; Launch does the work and reads each process's port
// from its output. An empty text means success, and `ports` then has one entry per process in
// start order. After a failure, processes already started keep running until Stop, Kill or the
// destructor. Stop and Kill leave `ports` as it is, so a further Start appends to it.
QString TServers::Start(const TOptions &o, const QString &dbName, const QStringList &extra, int count)
{
    QStringList args{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--driver"), o.driver,
                     QStringLiteral("--db"), dbName};
    if (!o.dbHost.isEmpty())
        args << QStringLiteral("--db-host") << o.dbHost;
    if (o.dbPort > 0)
        args << QStringLiteral("--db-port") << QString::number(o.dbPort);
    if (!o.dbUser.isEmpty())
        args << QStringLiteral("--db-user") << o.dbUser;
    // The run's operators have a quick hash (AddOperators).
    args << QStringLiteral("--min-iterations") << QStringLiteral("1000") << QStringLiteral("--max-iterations")
         << QStringLiteral("1000");
    // The clients stand for as many machines, all on one address here: the
    // per-address caps are sized for them (the totals too, when they go
    // past them); --server-arg still wins.
    const auto atLeast = [&](const char *option, int value) {
        // With 40 clients only the cap of 32 rises, to 40; with 2000 clients all four become 2000.
        args << QLatin1String(option) << QString::number(std::max(value, o.clients));
    };
    atLeast("--max-connections-per-address", 256);
    atLeast("--max-connections-before-login-per-address", 32);
    atLeast("--max-connections-before-login", 256);
    atLeast("--max-connections", 1024);
    args << extra;
    return Launch(o.server, args, count, QStringLiteral("%1 %2").arg(o.server, extra.join(QLatin1Char(' '))));
}

QString TServers::StartWithoutWork(const QString &samplesFile, int count)
{
    // This same program is run again; the line it prints once it listens matches the pattern in
    // Launch.
    return Launch(QCoreApplication::applicationFilePath(), {QStringLiteral("--answer-without-work"), samplesFile}, count,
                  QStringLiteral("servidor sem trabalho"));
}

QString TServers::Launch(const QString &program, const QStringList &args, int count, const QString &what)
{
    // The greedy part runs to the last colon, so "escutando em [::1]:40123" still gives 40123.
    static const QRegularExpression listening(QStringLiteral("escutando em [^\\s]*:(\\d+)"));
    for (int i = 0; i < count; ++i) {
        auto server = std::make_unique<QProcess>();
        server->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server->start(program, args);
        QString output;
        while (!listening.match(output).hasMatch()) {
            // The 20 s apply to each wait for output, not to the whole start. The wait also fails
            // when the process exits early.
            if (!server->waitForReadyRead(20000))
                return QStringLiteral("o servidor de aplicação %1 não iniciou (%2)").arg(i + 1).arg(what);
            output += QString::fromUtf8(server->readAllStandardOutput());
        }
        ports.push_back(quint16(listening.match(output).captured(1).toUInt()));
        m_processes.push_back(std::move(server));
    }
    return {};
}

void TServers::Stop()
{
    // All are asked to end before the first wait, so they finish side by side.
    for (auto &p : m_processes)
        p->terminate();
    for (auto &p : m_processes)
        if (!p->waitForFinished(20000))
            p->kill();
    m_processes.clear();
}

void TServers::Kill()
{
    for (auto &p : m_processes) {
        p->kill();
        // Lets the process end before clear() destroys its QProcess.
        p->waitForFinished();
    }
    m_processes.clear();
}

bool KnowsWorkers(const QString &server)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(server, {QStringLiteral("--workers"), QStringLiteral("1"), QStringLiteral("--help")});
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished();
        return false;
    }
    const QString text = QString::fromUtf8(p.readAll());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 && text.contains(QLatin1String("--workers"));
}

} // namespace KvLoad

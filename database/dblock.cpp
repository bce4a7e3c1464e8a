#include "dblock.h"

#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The advisory lock's key on PostgreSQL: one per database, any constant
// no other program of the ERP uses ("kvappsrv").
constexpr qint64 AdvisoryKey = 0x6b76617070737276;

QString InUse(const QString &what)
{
    return QStringLiteral("O banco de dados %1 está em uso por um servidor de aplicação (kvappserver; no pacote, o "
                          "serviço kvappserver.service). Pare-o antes com: sudo systemctl stop kvappserver")
        .arg(what);
}

} // namespace

TDatabaseLock::~TDatabaseLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QString TDatabaseLock::LockFile(const QString &database)
{
    return QFileInfo(database).absoluteFilePath() + QStringLiteral(".lock");
}

QString TDatabaseLock::Sqlite(const QString &database, bool exclusive)
{
    const QByteArray path = QFile::encodeName(LockFile(database));
    // Readable by all, whoever made it: the server's user and whoever runs
    // kvdbinit must both open it, and it holds nothing.
    m_fd = ::open(path.constData(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0 && errno == EACCES)
        m_fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0)
        return QStringLiteral("Não foi possível abrir %1: %2.").arg(QString::fromLocal8Bit(path),
                                                                    QString::fromLocal8Bit(std::strerror(errno)));
    struct stat info = {};
    if (::fstat(m_fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 0777) != 0644)
        ::fchmod(m_fd, 0644);
    if (::flock(m_fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0)
        return {};
    const int error = errno;
    ::close(m_fd);
    m_fd = -1;
    if (error != EWOULDBLOCK)
        return QStringLiteral("Não foi possível travar %1: %2.").arg(QString::fromLocal8Bit(path),
                                                                     QString::fromLocal8Bit(std::strerror(error)));
    return exclusive ? InUse(database)
                     : QStringLiteral("o banco de dados %1 está sendo recriado pelo kvdbinit; tente de novo quando ele "
                                      "terminar.")
                           .arg(database);
}

QString TDatabaseLock::HoldShared(const TDbSettings &settings, QSqlDatabase db)
{
    QSqlQuery query(db);
    if (settings.driver == QLatin1String("QSQLITE")) {
        if (const QString failure = Sqlite(settings.database, false); !failure.isEmpty())
            return failure;
        if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM main.sqlite_master")) || !query.next())
            return QStringLiteral("não foi possível ler o banco de dados: %1").arg(query.lastError().text());
        return {};
    }
    if (settings.driver != QLatin1String("QPSQL"))
        return {};
    if (!query.exec(QStringLiteral("SELECT pg_try_advisory_lock_shared(%1)").arg(AdvisoryKey)) || !query.next())
        return QStringLiteral("não foi possível travar o banco de dados: %1").arg(query.lastError().text());
    if (!query.value(0).toBool())
        return QStringLiteral("o banco de dados %1 está sendo recarregado pelo kvdbinit; tente de novo quando ele "
                              "terminar.")
            .arg(settings.Describe());
    return {};
}

QString TDatabaseLock::HoldExclusive(const TDbSettings &settings, QSqlDatabase db)
{
    if (settings.driver == QLatin1String("QSQLITE"))
        return Sqlite(settings.database, true);
    QSqlQuery query(db);
    if (settings.driver == QLatin1String("QPSQL")) {
        if (!query.exec(QStringLiteral("SELECT pg_try_advisory_lock(%1)").arg(AdvisoryKey)) || !query.next())
            return QStringLiteral("Não foi possível travar o banco de dados: %1.").arg(query.lastError().text());
        return query.value(0).toBool() ? QString() : InUse(settings.Describe());
    }
    if (settings.driver == QLatin1String("QIBASE")) {
        if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> "
                                       "CURRENT_CONNECTION AND (MON$REMOTE_PROCESS LIKE '%/kvappserver' OR "
                                       "MON$REMOTE_PROCESS = 'kvappserver')"))
            || !query.next())
            return QStringLiteral("Não foi possível ver as conexões do banco de dados: %1.")
                .arg(query.lastError().text());
        return query.value(0).toInt() == 0 ? QString() : InUse(settings.Describe());
    }
    return {};
}

#include "auth.h"

#include <QCryptographicHash>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QSqlQuery>

#include <array>

#include "dbexec.h"
#include "dbthreadconnections.h"
#include "writetransaction.h"

namespace {

QByteArray Derive(const QString &password, const QByteArray &salt, int iterations)
{
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(), salt, iterations,
                                              PasswordHash::HashBytes);
}

QByteArray RandomSalt()
{
    std::array<quint32, PasswordHash::SaltBytes / 4> words{};
    QRandomGenerator::system()->fillRange(words.data(), qsizetype(words.size()));
    return QByteArray(reinterpret_cast<const char *>(words.data()), PasswordHash::SaltBytes);
}

} // namespace

namespace PasswordHash {

TCredential Make(const QString &operador, const QString &password, int iterations)
{
    TCredential credential;
    credential.operador = operador;
    credential.algorithm = QString::fromLatin1(Algorithm);
    credential.salt = RandomSalt();
    credential.iterations = iterations;
    credential.hash = Derive(password, credential.salt, iterations);
    return credential;
}

bool Matches(const TCredential &credential, const QString &password)
{
    if (credential.algorithm != QLatin1String(Algorithm) || credential.iterations < 1 || credential.salt.isEmpty()
        || credential.hash.size() != HashBytes)
        return false;
    return ConstantTimeEqual(Derive(password, credential.salt, credential.iterations), credential.hash);
}

bool ConstantTimeEqual(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return difference == 0;
}

void Spend(const QString &password, int iterations)
{
    if (iterations > 0)
        Derive(password, QByteArray(SaltBytes, '\x5a'), iterations);
}

} // namespace PasswordHash

void TMemoryAuthenticator::Add(const QString &operador, const QString &password)
{
    m_credentials.insert(operador, PasswordHash::Make(operador, password, m_iterations));
}

void TMemoryAuthenticator::SetActive(const QString &operador, bool active)
{
    auto it = m_credentials.find(operador);
    if (it != m_credentials.end())
        it->active = active;
}

std::optional<TCredential> TMemoryAuthenticator::Find(const QString &operador)
{
    const auto it = m_credentials.constFind(operador);
    if (it == m_credentials.constEnd())
        return std::nullopt;
    return *it;
}

std::optional<TCredential> TDbAuthenticator::Find(const QString &operador)
{
    // Longer than the column: no such operator (and Firebird would fail on it).
    if (operador.size() > 20)
        return std::nullopt;
    QSqlQuery query(Db::Connection(m_connectionName));
    Db::Prepare(query, QStringLiteral("SELECT CDOPERADOR, DSALGORITMO, DSSALT, DSHASH, NRITERACOES, IDATIVO"
                                      "  FROM OPERADOR WHERE CDOPERADOR = :P_CDOPERADOR"));
    query.bindValue(QStringLiteral(":P_CDOPERADOR"), operador);
    Db::Exec(query);
    if (!Db::First(query))
        return std::nullopt;
    TCredential credential;
    credential.operador = query.value(0).toString().trimmed();
    credential.algorithm = query.value(1).toString().trimmed();
    credential.salt = QByteArray::fromHex(query.value(2).toString().trimmed().toLatin1());
    credential.hash = QByteArray::fromHex(query.value(3).toString().trimmed().toLatin1());
    credential.iterations = query.value(4).toInt();
    credential.active = query.value(5).toString().trimmed() == QLatin1String("S");
    return credential;
}

void TDbAuthenticator::Store(QSqlDatabase db, const TCredential &credential, const QString &nome)
{
    TWriteTransaction transaction(db);
    auto bind = [&](QSqlQuery &query) {
        query.bindValue(QStringLiteral(":P_CDOPERADOR"), credential.operador);
        query.bindValue(QStringLiteral(":P_NMOPERADOR"), nome);
        query.bindValue(QStringLiteral(":P_DSALGORITMO"), credential.algorithm);
        query.bindValue(QStringLiteral(":P_DSSALT"), QString::fromLatin1(credential.salt.toHex()));
        query.bindValue(QStringLiteral(":P_DSHASH"), QString::fromLatin1(credential.hash.toHex()));
        query.bindValue(QStringLiteral(":P_NRITERACOES"), credential.iterations);
        query.bindValue(QStringLiteral(":P_IDATIVO"), credential.active ? QStringLiteral("S") : QStringLiteral("N"));
    };
    QSqlQuery update(db);
    Db::Prepare(update, QStringLiteral(
        "UPDATE OPERADOR SET NMOPERADOR = :P_NMOPERADOR, DSALGORITMO = :P_DSALGORITMO, DSSALT = :P_DSSALT,"
        "       DSHASH = :P_DSHASH, NRITERACOES = :P_NRITERACOES, IDATIVO = :P_IDATIVO"
        " WHERE CDOPERADOR = :P_CDOPERADOR"));
    bind(update);
    Db::Exec(update);
    if (update.numRowsAffected() < 1) {
        QSqlQuery insert(db);
        Db::Prepare(insert, QStringLiteral(
            "INSERT INTO OPERADOR (CDOPERADOR, NMOPERADOR, DSALGORITMO, DSSALT, DSHASH, NRITERACOES, IDATIVO)"
            " VALUES (:P_CDOPERADOR, :P_NMOPERADOR, :P_DSALGORITMO, :P_DSSALT, :P_DSHASH, :P_NRITERACOES,"
            "         :P_IDATIVO)"));
        bind(insert);
        Db::Exec(insert);
    }
    transaction.Commit();
}

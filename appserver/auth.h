#pragma once

#include <QByteArray>
#include <QHash>
#include <QSqlDatabase>
#include <QString>

#include <optional>

// An operator's credential as the application server keeps it: never the
// password, only a salted slow hash of it (PBKDF2 with HMAC-SHA256).
struct TCredential {
    QString operador;
    QString algorithm;
    QByteArray salt;
    QByteArray hash;
    int iterations = 0;
    bool active = true;
};

namespace PasswordHash {

inline constexpr const char *Algorithm = "PBKDF2-SHA256";
// Each check costs about a second of one core with Qt's digestor: slow
// enough against guessing, short enough to open a screen.
inline constexpr int DefaultIterations = 200000;
inline constexpr int SaltBytes = 16;
inline constexpr int HashBytes = 32;

// A new credential for `password` with a fresh random salt from the
// system's generator.
TCredential Make(const QString &operador, const QString &password, int iterations = DefaultIterations);

// Whether `password` is the credential's. Slow by design (run it off the
// server's event loop); the final comparison takes constant time.
bool Matches(const TCredential &credential, const QString &password);

// Equal contents, in a time that depends on the length only.
bool ConstantTimeEqual(const QByteArray &a, const QByteArray &b);

} // namespace PasswordHash

// Where the server finds the operators it accepts at rpc.bind.
class IAuthenticator {
public:
    virtual ~IAuthenticator() = default;
    // The credential registered under `operador`; nothing when unknown.
    // Runs on the server's thread; may throw EDatabaseError.
    virtual std::optional<TCredential> Find(const QString &operador) = 0;
    // Work spent on an unknown operator, so that the time of the answer
    // does not tell a known operator from an unknown one.
    virtual int DecoyIterations() const { return PasswordHash::DefaultIterations; }
};

// Operators held in memory (tests, tools); the passwords are hashed at once.
class TMemoryAuthenticator : public IAuthenticator {
public:
    explicit TMemoryAuthenticator(int iterations = 1000) : m_iterations(iterations) {}

    void Add(const QString &operador, const QString &password);
    void SetActive(const QString &operador, bool active);

    std::optional<TCredential> Find(const QString &operador) override;
    int DecoyIterations() const override { return m_iterations; }

private:
    int m_iterations;
    QHash<QString, TCredential> m_credentials;
};

// Operators of the OPERADOR table, read on a connection that the caller
// has opened under `connectionName`.
class TDbAuthenticator : public IAuthenticator {
public:
    explicit TDbAuthenticator(QString connectionName) : m_connectionName(std::move(connectionName)) {}

    std::optional<TCredential> Find(const QString &operador) override;

    // Registers `credential`, or replaces the one of the same operator, in
    // one transaction. Throws EDatabaseError.
    static void Store(QSqlDatabase db, const TCredential &credential, const QString &nome);

private:
    QString m_connectionName;
};

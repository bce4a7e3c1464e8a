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
// The iteration counts a server accepts unless told otherwise: fewer would
// make a stolen table quick to crack; more, a login (and every refusal,
// which costs the largest) needlessly slow. The largest is the default's,
// so that a refusal costs what a login of a registered operator costs and
// stays well inside the client's bound for connecting and logging in.
inline constexpr int MinIterations = 100000;
inline constexpr int MaxIterations = DefaultIterations;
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

// Spends the work of `iterations` rounds on `password`, matching nothing:
// what a refused login costs beyond its own check.
void Spend(const QString &password, int iterations);

} // namespace PasswordHash

// The iteration counts accepted at login. A credential outside them is
// refused (it is re-registered with kvoperator); every refused login costs
// `max` rounds, so that its time tells nothing about the operator.
struct TIterationBounds {
    int min = PasswordHash::MinIterations;
    int max = PasswordHash::MaxIterations;
    bool Contains(int iterations) const { return iterations >= min && iterations <= max; }
};

// Where the server finds the operators it accepts at rpc.bind.
class IAuthenticator {
public:
    virtual ~IAuthenticator() = default;
    // The credential registered under `operador`; nothing when unknown.
    // Runs on the server's thread; may throw EDatabaseError.
    virtual std::optional<TCredential> Find(const QString &operador) = 0;
    // The iteration counts this store's credentials may have.
    virtual TIterationBounds IterationBounds() const { return {}; }
};

// Operators held in memory (tests, tools); the passwords are hashed at once.
class TMemoryAuthenticator : public IAuthenticator {
public:
    explicit TMemoryAuthenticator(int iterations = 1000) : m_iterations(iterations) {}

    void Add(const QString &operador, const QString &password);
    void SetActive(const QString &operador, bool active);

    std::optional<TCredential> Find(const QString &operador) override;
    // Exactly the count its credentials are made with.
    TIterationBounds IterationBounds() const override { return {m_iterations, m_iterations}; }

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
    TIterationBounds IterationBounds() const override { return m_bounds; }
    void SetIterationBounds(TIterationBounds bounds) { m_bounds = bounds; }

    // Registers `credential`, or replaces the one of the same operator, in
    // one transaction. Throws EDatabaseError.
    static void Store(QSqlDatabase db, const TCredential &credential, const QString &nome);

private:
    QString m_connectionName;
    TIterationBounds m_bounds;
};

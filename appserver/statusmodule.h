#pragma once

#include <QJsonArray>
#include <QString>
#include <QStringList>

#include "authority.h"
#include "remotemodule.h"
#include "statusmodulename.h"

class TPeriodRunner;
// The module's bounds (docs/PROTOCOL.md, "Limites").
struct TStatusLimits {
    // Write outcomes one operator may add to the ledger in a minute; past
    // it his writes are refused.
    int writesPerOperatorMinute = 120;
};

// The status module (StatusModule::Name): its methods, their arguments and
// the rules that decide each reply. It lists invoices, asks the authority
// it is given for an NF-e's status, and brings the stored NF-e status and
// transmission batch up to date; the SQL is StatusStorage's. Works on a
// read-write connection that the caller has opened under `connectionName`.
//
// Serves authenticated callers only, and writes only in the name of the
// operator the connection authenticated; every change leaves an audit row
// (AUDITSITUNFE) in the transaction of the change. A status change or a
// batch conclusion is made only when the authority's own answer on the
// invoice supports it, asked with the registration the database holds.
class TStatusModule : public IRemoteModule {
public:
    static constexpr const char *ModuleName = StatusModule::Name;

    // `authority` (not owned) must outlive the module.
    TStatusModule(const QString &connectionName, const IAuthority &authority, TStatusLimits limits = {});

    // The period reconciliation's runner (not owned, outliving the module);
    // without one its methods answer that this server runs none.
    void SetPeriodRunner(TPeriodRunner *runner) { m_period = runner; }

    QString Name() const override;
    bool HasMethod(const QString &method) const override;
    TRemoteReturn Invoke(const QString &method, const QJsonArray &args,
                         const TCallContext &context) override;

private:
    struct TMethod;
    static const TMethod Methods[];
    static const TMethod *Find(const QString &name);

    TRemoteReturn GetNotaFiscal(const QStringList &args, const TCallContext &context);
    TRemoteReturn GetSituacao(const QStringList &args, const TCallContext &context);
    TRemoteReturn GetAtual_Situ(const QStringList &args, const TCallContext &context);
    TRemoteReturn AtualizaLoteNFe(const QStringList &args, const TCallContext &context);
    // The period reconciliation (periodmethods.cpp).
    TRemoteReturn IniciaConciliacao(const QStringList &args, const TCallContext &context);
    TRemoteReturn ProgressoConciliacao(const QStringList &args, const TCallContext &context);
    TRemoteReturn LinhasConciliacao(const QStringList &args, const TCallContext &context);
    TRemoteReturn CancelaConciliacao(const QStringList &args, const TCallContext &context);
    TRemoteReturn AplicaConciliacao(const QStringList &args, const TCallContext &context);

    QString m_connectionName;
    const IAuthority &m_authority;
    TPeriodRunner *m_period = nullptr;
    TStatusLimits m_limits;
};

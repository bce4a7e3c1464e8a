#pragma once

#include <QJsonArray>
#include <QString>
#include <QStringList>

#include "authority.h"
#include "remotemodule.h"
#include "sefazsim.h"

// The status module "KVT83000.rdmSituacao": lists invoices, asks the tax
// authority (its web service or the simulator) for an NF-e's status, and brings the stored
// NF-e status and transmission batch up to date. Works on a read-write
// connection that the caller has opened under `connectionName`.
//
// Serves authenticated callers only, and writes only in the name of the
// operator the connection authenticated; every change leaves an audit row
// (AUDITSITUNFE) in the transaction of the change. A status change or a
// batch conclusion is made only when the authority's own answer on the
// invoice supports it, asked with the registration the database holds.
class TStatusModule : public IRemoteModule {
public:
    static constexpr const char *ModuleName = "KVT83000.rdmSituacao";

    // Without `authority` the module asks the simulator on its own
    // connection; otherwise `authority` (not owned) must outlive it.
    explicit TStatusModule(const QString &connectionName, const IAuthority *authority = nullptr);

    QString Name() const override;
    bool HasMethod(const QString &method) const override;
    TRemoteReturn Invoke(const QString &method, const QJsonArray &args,
                         const TCallContext &context) override;

private:
    TRemoteReturn GetNotaFiscal(const QStringList &args, const TCallContext &context);
    TRemoteReturn GetSituacao(const QStringList &args, const TCallContext &context);
    TRemoteReturn GetAtual_Situ(const QStringList &args, const TCallContext &context);
    TRemoteReturn AtualizaLoteNFe(const QStringList &args, const TCallContext &context);

    QString m_connectionName;
    TSefazSim m_sefaz;
    const IAuthority *m_authority; // m_sefaz unless another was given
};

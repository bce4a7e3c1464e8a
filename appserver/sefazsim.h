#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringView>
#include <QVariant>

#include <memory>
#include <vector>

#include "authority.h"
#include "datapacket.h"

class QSqlQuery;

// A stand-in for the state tax authority's NF-e status service, answering
// from the tables SEFAZ_NFE and SEFAZ_EVENTO of the server's database.
// Database failures throw EDatabaseError.
class TSefazSim : public IAuthority {
public:
    explicit TSefazSim(QString connectionName);
    ~TSefazSim();
    TSefazSim(const TSefazSim &) = delete;
    TSefazSim &operator=(const TSefazSim &) = delete;

    TSefazAnswer QueryStatus(const TSefazRequest &request) const override;
    // Whether the authority of `ambiente` holds an NF-e with this key.
    bool Holds(const QString &chave, const QString &ambiente) const;

    // 44 characters, [0-9A-Z] (the CNPJ part may carry letters), with a
    // correct check digit: the NF-e rules' own (nfe/accesskey.h).
    static bool IsValidKey(const QString &chave);
    // The check digit of 43 characters of [0-9A-Z] (nfe/accesskey.h).
    static QChar CheckDigit(QStringView first43);

private:
    TDataPacket Authorization(const QString &chave) const;
    TDataPacket Events(const QString &chave, const QString &tpEvento, bool cancellation) const;

    // Runs one of the statements, prepared once on the connection (a status
    // query runs four; preparing them cost more than running them), the
    // calling thread's own in a worker thread. The caller reads it and
    // finishes it.
    using TBinds = QList<QPair<QString, QVariant>>;
    QSqlQuery &Run(int statement, const QString &sql, const TBinds &binds) const;

    QString m_connectionName;
    mutable std::vector<std::unique_ptr<QSqlQuery>> m_prepared;
};

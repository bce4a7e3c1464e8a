#pragma once

#include <QDate>
#include <QList>
#include <QSqlDatabase>
#include <QString>

#include <functional>
#include <optional>

#include "authority.h"
#include "datapacket.h"
#include "remotemodule.h"

class QSqlQuery;

// The status module's SQL: the invoice listing, what the database holds on
// an invoice and its registration, the status and batch updates and the
// audit row of a change. Every function works on the connection it is
// given and throws EDatabaseError when the database fails.
namespace StatusStorage {

// What GetNotaFiscal lists: one series of a registration, a period, and a
// number or all of them, a key or all of them.
struct TInvoiceFilter {
    QDate from, to;
    QString empresa, inscEsta, inscMuni, serie;
    QString numero;            // ignored when allNumbers
    QString chave;             // ignored when allKeys
    bool allNumbers = false;
    bool allKeys = true;
};

// The listing's packet columns, in the order ListInvoices reads them.
const QList<TPacketField> &ListingFields();
// Calls `row` for each invoice of the filter, by number, branch and entry;
// its columns 0 .. ListingFields().size() - 1 are the packet's.
void ListInvoices(QSqlDatabase db, const TInvoiceFilter &filter, const std::function<void(const QSqlQuery &)> &row);

// The invoice's stored NF-e status (empty for none); nullopt when there is
// no such invoice.
std::optional<QString> StoredStatus(QSqlDatabase db, const QString &cdFilial, const QString &nrLancto);

// The status query for an invoice as the server makes it: the key and
// emission type the invoice holds, the environment, certificate and state
// of the registration it was issued under. nullopt for no such invoice.
std::optional<TSefazRequest> InvoiceRequest(QSqlDatabase db, const QString &cdFilial, const QString &nrLancto);
// The same for the invoice of company `cdEmpresa` and registration
// `cdInscEsta` that carries the key `chave`; nullopt when the ERP holds
// none (also for texts longer than their columns).
std::optional<TSefazRequest> KeyRequest(QSqlDatabase db, const QString &cdEmpresa, const QString &cdInscEsta,
                                        const QString &chave);

// An invoice with its transmission batch, as AtualizaLoteNFe reads it.
struct TInvoiceBatch {
    QString status; // IDSTATUSNFE
    QString chave;
    QString lote;   // blank: the invoice has no batch
};
std::optional<TInvoiceBatch> InvoiceBatch(QSqlDatabase db, const QString &cdFilial, const QString &nrLancto);
// The batch's situation (IDSITUACAO); nullopt when it is not registered.
std::optional<QString> BatchSituation(QSqlDatabase db, const QString &lote);

// Sets the NF-e status to `letra` if it still is `anterior`. Returns the
// rows changed; -1 with `failure` when the statement failed (a conflict on
// Firebird, or a real failure: the caller tells them apart).
int SetStatus(QSqlDatabase db, const QString &cdFilial, const QString &nrLancto, const QString &anterior,
              const QString &letra, const QString &operador, QString *failure);
// A transmitted invoice becomes rejected; false when it was not transmitted.
bool RejectTransmitted(QSqlDatabase db, const QString &cdFilial, const QString &nrLancto, const QString &operador);
// Concludes the batch today; false when it was concluded already.
bool ConcludeBatch(QSqlDatabase db, const QString &lote);

// One status change as the audit keeps it.
struct TAudit {
    QString method;
    QString cdFilial;
    QString nrLancto;
    QString before;
    QString after;
    QString lote;
    bool loteConcluido = false;
};
// Inside the transaction of the change: when it fails, the change goes too.
void WriteAudit(QSqlDatabase db, const TAudit &audit, const TCallContext &context);

} // namespace StatusStorage

#pragma once

// The work of a load run: the clients' operators, which invoices each
// one touches, the calls' arguments and the database's size.

#include <QJsonArray>
#include <QString>

#include <vector>

#include "erpgen.h"
#include "loadoptions.h"

namespace KvLoad {

QString OperatorOf(const TOptions &o, int client);

// Invoices of its own a client needs: two updates and one rejection in
// every ten calls.
int OwnPerClient(int calls);

// Invoices of the hot registration each client works on (n % 10 == 0: held
// and transmitted; n % 10 == 5: transmitted and not held), disjoint between
// clients; `contested` ones are raced for by everybody.
struct TPlan {
    int hotInvoices;
    std::vector<int> contested;
    int Own(int client, int k, int perClient) const { return 10 * (contested.size() + client * perClient + k + 1); }
    // The largest invoice number a client's own work reaches.
    int Highest(int clients, int perClient) const { return Own(clients - 1, perClient - 1, perClient); }
};

// Every call that commits a transaction.
bool Writes(const QString &method);

// The registration columns every call carries.
struct TRegistration {
    TErpHot hot = HotRegistration();
    QJsonArray Situacao(int n) const
    {
        return {hot.ambiente, hot.certificado, hot.Chave(n), hot.sgEstado, hot.empresa, hot.cdEstadoIbge, "1", hot.inscEsta};
    }
    QJsonArray Atualiza(const QString &op, int n) const
    {
        return {op, hot.filial, TErpHot::Lancto(n), "T", "A", hot.ambiente, hot.certificado, hot.Chave(n), hot.sgEstado,
                hot.cdEstadoIbge, "1", hot.empresa, hot.inscEsta};
    }
    QJsonArray Lote(const QString &op, int n) const
    {
        return {op, hot.filial, TErpHot::Lancto(n), hot.ambiente, hot.certificado, hot.sgEstado, hot.cdEstadoIbge,
                hot.empresa, hot.inscEsta};
    }
    QJsonArray Numero(int n) const
    {
        const QString day = hot.first.addDays(n % 10).toString(Qt::ISODate);
        return {day, day, hot.empresa, hot.inscEsta, hot.inscMuni, hot.serie, TErpHot::Numero(n), "S", "T"};
    }
    QJsonArray Periodo(int day) const
    {
        const QString d = hot.first.addDays(day % 10).toString(Qt::ISODate);
        return {d, d, hot.empresa, hot.inscEsta, hot.inscMuni, hot.serie, "", "N", ""};
    }
};

// A small registry and a fixed number of invoices: the load is on the
// server, and every run, whatever its clients, lists the same rows.
TErpScale ScaleOf(const TOptions &o);

TPlan PlanOf(const TOptions &o);

} // namespace KvLoad

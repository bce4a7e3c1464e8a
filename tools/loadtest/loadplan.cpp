// The work of a load run.

#include "loadplan.h"

namespace KvLoad {

// Derives the operators, the invoices and the database size from the options alone, so that
// clients, checks and generator agree without passing them around. Clients are named CARGA001
// onwards unless one operator serves all.
QString OperatorOf(const TOptions &o, int client)
{
    return o.operatorName.isEmpty() ? QStringLiteral("CARGA%1").arg(client + 1, 3, 10, QLatin1Char('0')) : o.operatorName;
}

int OwnPerClient(int calls)
{
    // Tens of calls are rounded up: 40 calls give 3 * 4 + 1 = 13, and 41 give 16.
    return 3 * ((calls + 9) / 10) + 1;
}

bool Writes(const QString &method)
{
    return method == QLatin1String("GetAtual_Situ") || method == QLatin1String("AtualizaLoteNFe");
}

TErpScale ScaleOf(const TOptions &o)
{
    TErpScale scale;
    scale.branches = 100;
    scale.companies = 10;
    scale.seriesRows = 1000;
    scale.periodInvoices = o.invoices;
    // 5000 invoices beyond the hot registration's own.
    scale.invoices = o.invoices + 5000;
    return scale;
}

TPlan PlanOf(const TOptions &o)
{
    TPlan plan;
    for (int i = 0; i < 10; ++i)
        plan.contested.push_back(10 * (i + 1));
    plan.hotInvoices = o.invoices;
    return plan;
}

} // namespace KvLoad

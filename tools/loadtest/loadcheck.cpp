// The check after a load run.

#include "loadcheck.h"

#include <QSqlQuery>

#include <map>

namespace {

using namespace KvLoad;

// Compares what the server told the clients with what the database holds once the run is over.
// Verify walks the accepted updates, the contested invoices, the concluded batches and the audit
// table, reading one value at a time through Column, and adds what disagrees to a TVerdict. A
// failed query and a missing row both come back as "<nenhum>", which matches no expected status
// and so counts as a loss where a status is required. TShared is read without its lock, so the
// client threads must have ended first.
QString Column(QSqlDatabase db, const QString &sql, const QString &key)
{
    QSqlQuery q(db);
    q.prepare(sql);
    q.addBindValue(key);
    if (!q.exec() || !q.next())
        return QStringLiteral("<nenhum>");
    return q.value(0).toString();
}

} // namespace

namespace KvLoad {

TVerdict Verify(QSqlDatabase db, const TOptions &o, const TShared &shared, const TPlan &plan)
{
    TVerdict v;
    // Accepted updates per invoice, contested ones included, because TClient::Update records both
    // kinds in shared.updates.
    std::map<int, int> updatesOf;
    for (const TDone &u : shared.updates)
        ++updatesOf[u.numero];
    for (const TDone &u : shared.updates) {
        ++v.checked;
        const QString lancto = TErpHot::Lancto(u.numero);
        const QString status = Column(db, QStringLiteral("SELECT IDSTATUSNFE FROM NOTAFISCAL WHERE NRLANCTONF = ?"), lancto);
        const QString who = Column(db, QStringLiteral("SELECT CDOPERULTATU FROM NOTAFISCAL WHERE NRLANCTONF = ?"), lancto);
        // The operator matters as well as the status: if two clients were told "S" for one
        // invoice, the row names only one of them. With --operator all clients share one name, so
        // only the status can differ.
        if (status != QLatin1String("A") || who != OperatorOf(o, u.client)) {
            ++v.lost;
            v.details << QStringLiteral("nota %1: situação %2 por %3, esperado A por %4")
                             .arg(u.numero).arg(status, who, OperatorOf(o, u.client));
        }
    }
    for (const auto &[n, count] : updatesOf) {
        if (count > 1) {
            // One acceptance is right and the rest are surplus: 3 accepted updates of one invoice
            // add 2.
            v.doubled += count - 1;
            v.details << QStringLiteral("nota %1: %2 atualizações aceitas para uma só mudança").arg(n).arg(count);
        }
    }
    for (int n : plan.contested) {
        ++v.checked;
        const QString status = Column(db, QStringLiteral("SELECT IDSTATUSNFE FROM NOTAFISCAL WHERE NRLANCTONF = ?"),
                                      TErpHot::Lancto(n));
        // An invoice no client got an answer for has no entry, and at() would throw on it. This
        // loop catches a change nobody was credited with; credited wins were checked above.
        const int wins = shared.contested.count(n) ? shared.contested.at(n) : 0;
        if (status == QLatin1String("A") && wins == 0) {
            ++v.lost;
            v.details << QStringLiteral("nota disputada %1: alterada sem nenhuma atualização aceita").arg(n);
        }
    }
    for (const TDone &b : shared.batches) {
        ++v.checked;
        const QString lancto = TErpHot::Lancto(b.numero);
        const QString lote = Column(db, QStringLiteral("SELECT IDSITUACAO FROM LOTENFE WHERE NRLOTENFE = ?"), TErpHot::Lote(b.numero));
        if (lote != QLatin1String("C")) {
            ++v.lost;
            v.details << QStringLiteral("lote %1: situação %2 depois de concluído").arg(TErpHot::Lote(b.numero), lote);
        }
        // Numbers ending in 5 come from the rejection half of TClient::Run, such as 110 - 5 = 105.
        // Concluding such a batch must also leave the invoice at R.
        if (b.numero % 10 == 5) {
            const QString status = Column(db, QStringLiteral("SELECT IDSTATUSNFE FROM NOTAFISCAL WHERE NRLANCTONF = ?"), lancto);
            if (status != QLatin1String("R")) {
                ++v.lost;
                v.details << QStringLiteral("nota %1 não recebida pela SEFAZ: situação %2, esperado R").arg(b.numero).arg(status);
            }
        }
    }
    // The audit keeps one row per accepted update: more would be doubled.
    QSqlQuery audit(db);
    if (audit.exec(QStringLiteral("SELECT COUNT(*) FROM AUDITSITUNFE WHERE NMMETODO = 'GetAtual_Situ'")) && audit.next()) {
        const int rows = audit.value(0).toInt();
        const int accepted = int(shared.updates.size());
        // 12 rows against 10 accepted updates add 2 to doubled; 8 rows would add 2 to lost.
        if (rows > accepted) {
            v.doubled += rows - accepted;
            v.details << QStringLiteral("auditoria: %1 atualizações registradas, %2 aceitas").arg(rows).arg(accepted);
        } else if (rows < accepted) {
            v.lost += accepted - rows;
            v.details << QStringLiteral("auditoria: %1 atualizações registradas, %2 aceitas").arg(rows).arg(accepted);
        }
    }
    return v;
}

} // namespace KvLoad

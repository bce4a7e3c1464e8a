/*
 * Gives a repeated write call its first result instead of carrying it out again, limits how many
 * writes an operator makes in a minute, and deletes old records. Recorded must run before the
 * change: it returns the stored result or reserves a row for the write's identification. Record
 * then puts the result in that row, within the same transaction. TLedgerPruner calls Purge from
 * its own thread at a fixed interval.
 */
#include "writeledger.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>

#include <chrono>
#include <utility>

#include "dbexec.h"
#include "dbthreadconnections.h"
#include "groupwriter.h"
#include "hostexceptions.h"
#include "storedtime.h"
#include "wireformat.h"
#include "writetransaction.h"

namespace {

// Binds the pair that identifies a ledger row. Lookup, insert and update all go through here, so
// the operator is cut to 20 characters the same way in each; otherwise a long name would be stored
// under one key and sought under another.
void BindKey(QSqlQuery &query, const TCallContext &context)
{
    query.bindValue(QStringLiteral(":P_NRESCRITA"), context.writeId);
    query.bindValue(QStringLiteral(":P_CDOPERADOR"), context.operador.left(20));
}

// The call's result object as the reply carries it.
QString ResultText(const TRemoteReturn &result)
{
    QJsonValue value = result.value;
    // A result that is already JSON text is parsed back into a value. The brackets let a bare
    // value through as well, as a document is an array or an object: 5 becomes [5], and element 0
    // is 5 again.
    if (!result.json.isEmpty())
        value = QJsonDocument::fromJson("[" + result.json + "]").array().at(0);
    return QString::fromUtf8(QJsonDocument(MakeCallResult(value, result.out)).toJson(QJsonDocument::Compact));
}

} // namespace

namespace WriteLedger {

QString CallDigest(const QString &method, const QStringList &args)
{
    // As a JSON array, so that no choice of arguments reads as another.
    QJsonArray call{method};
    for (const QString &arg : args)
        call.append(arg);
    // One argument "a,b" gives [method,"a,b"] and two arguments give [method,"a","b"], so their
    // digests differ. The result is 64 hexadecimal characters whatever the length of the
    // arguments.
    const QByteArray text = QJsonDocument(call).toJson(QJsonDocument::Compact);
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
}

std::optional<TRemoteReturn> Recorded(QSqlDatabase db, const TCallContext &context, const QString &method,
                                      const QStringList &args, int maxPerOperatorMinute)
{
    // A call without an identification goes through unrecorded and is not counted towards the
    // limit. For the caller nullopt means the same here as at the end: carry out the write.
    if (context.writeId.isEmpty())
        return std::nullopt;
    const QString digest = CallDigest(method, args);
    Db::TStatement find(db, QStringLiteral("SELECT NMMETODO, DSDIGESTO, DSRESULTADO FROM REGESCRITA"
                                     " WHERE NRESCRITA = :P_NRESCRITA AND CDOPERADOR = :P_CDOPERADOR"));
    BindKey(*find, context);
    Db::Exec(*find);
    if (Db::First(*find)) {
        const QString recordedMethod = find->value(0).toString();
        const QString recordedDigest = find->value(1).toString();
        const QString text = find->value(2).toString();
        // An identification stands for one exact call. Returning the stored result to a different
        // call would report as done something that was never written.
        if (recordedMethod != method || recordedDigest != digest)
            throw TRemoteError(Wire::WriteIdReused,
                               QStringLiteral("Escrita recusada: a identificação de escrita %1 já foi usada em outra "
                                              "chamada (%2 com outros argumentos) e nada foi gravado nesta (%3).")
                                   .arg(context.writeId, recordedMethod, method));
        TRemoteReturn result;
        QString fault;
        if (!ParseCallResult(QJsonDocument::fromJson(text.toUtf8()).object(), result.value, result.out, fault))
            throw EDatabaseError(QStringLiteral("o resultado registrado da escrita %1 é ilegível: %2")
                                     .arg(context.writeId, fault));
        return result;
    }
    find->finish();

    // One instant serves both the window and the new row. The stored texts have a fixed width from
    // year to second, so comparing them as text follows time: at 12:00:30 the rows from 11:59:30
    // on are counted.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    Db::TStatement recent(db, QStringLiteral("SELECT COUNT(*) FROM REGESCRITA"
                                       " WHERE CDOPERADOR = :P_CDOPERADOR AND DTHRESCRITA >= :P_DESDE"));
    recent->bindValue(QStringLiteral(":P_CDOPERADOR"), context.operador.left(20));
    recent->bindValue(QStringLiteral(":P_DESDE"), StoredTime::Utc(now.addSecs(-60)));
    Db::Exec(*recent);
    const int lastMinute = Db::First(*recent) ? recent->value(0).toInt() : 0;
    recent->finish();
    // The row of this call is not inserted yet, so with a limit of 120 the call that finds 119
    // passes and the one that finds 120 is refused. Repeats were answered above and are never
    // refused here.
    if (lastMinute >= maxPerOperatorMinute)
        throw TRemoteError(Wire::ApplicationError,
                           QStringLiteral("Escrita recusada: o operador %1 já gravou %2 alterações no último minuto, "
                                          "o limite deste servidor de aplicação. Aguarde um minuto e repita a "
                                          "operação.")
                               .arg(context.operador)
                               .arg(lastMinute));

    Db::TStatement take(db, QStringLiteral("INSERT INTO REGESCRITA (NRESCRITA, CDOPERADOR, NMMETODO, DSDIGESTO, DSRESULTADO,"
                                     "                        DTHRESCRITA)"
                                     " VALUES (:P_NRESCRITA, :P_CDOPERADOR, :P_NMMETODO, :P_DSDIGESTO, :P_DSRESULTADO,"
                                     "         :P_DTHRESCRITA)"));
    BindKey(*take, context);
    take->bindValue(QStringLiteral(":P_NMMETODO"), method.left(20));
    take->bindValue(QStringLiteral(":P_DSDIGESTO"), digest);
    take->bindValue(QStringLiteral(":P_DSRESULTADO"), QString(QLatin1String("")));
    take->bindValue(QStringLiteral(":P_DTHRESCRITA"), StoredTime::Utc(now));
    Db::Exec(*take);
    return std::nullopt;
}

void Record(QSqlDatabase db, const TCallContext &context, const TRemoteReturn &result)
{
    if (context.writeId.isEmpty())
        return;
    const QString text = ResultText(result);
    // A result that is too long is an error rather than being cut, because cut JSON could not be
    // read back when the call is repeated.
    if (text.size() > MaxResultChars)
        throw EDatabaseError(QStringLiteral("o resultado da escrita %1 tem %2 caracteres, mais que os %3 que o "
                                            "registro de escritas guarda")
                                 .arg(context.writeId)
                                 .arg(text.size())
                                 .arg(MaxResultChars));
    Db::TStatement keep(db, QStringLiteral("UPDATE REGESCRITA SET DSRESULTADO = :P_DSRESULTADO"
                                     " WHERE NRESCRITA = :P_NRESCRITA AND CDOPERADOR = :P_CDOPERADOR"));
    keep->bindValue(QStringLiteral(":P_DSRESULTADO"), text);
    BindKey(*keep, context);
    Db::Exec(*keep);
    // Anything but one row means that Recorded did not reserve this identification for this
    // operator, so the result would be lost without notice.
    if (keep->numRowsAffected() != 1)
        throw EDatabaseError(QStringLiteral("a identificação de escrita %1 não foi reservada nesta transação")
                                 .arg(context.writeId));
}

// Deletes the rows older than KeepSeconds in a transaction of its own. Once its row is gone an
// identification is unknown again, and a repeat of that call would be carried out as a new write.
void Purge(QSqlDatabase db, const QDateTime &nowUtc)
{
    TWriteTransaction transaction(db);
    Db::TStatement purge(db, QStringLiteral("DELETE FROM REGESCRITA WHERE DTHRESCRITA < :P_LIMITE"));
    purge->bindValue(QStringLiteral(":P_LIMITE"), StoredTime::Utc(nowUtc.addSecs(-KeepSeconds)));
    Db::Exec(*purge);
    purge->finish();
    transaction.Commit();
}

} // namespace WriteLedger

TLedgerPruner::TLedgerPruner(QString connectionName, int everyMs, TClock clock)
    : m_connectionName(std::move(connectionName))
    , m_everyMs(everyMs)
    , m_clock(clock ? std::move(clock) : TClock([] { return QDateTime::currentDateTimeUtc(); }))
    , m_thread([this] { Run(); })
{
}

// The flag is set under the mutex so that Run cannot miss it between testing it and going to
// sleep. A purge already under way is finished before the join returns.
TLedgerPruner::~TLedgerPruner()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

// Counts the rounds completed, including those whose purge failed.
int TLedgerPruner::Purges() const
{
    const std::lock_guard lock(m_mutex);
    return m_purges;
}

// The first purge comes at once, and the wait only after it. The mutex is released during the
// database work, so that Purges and the destructor's flag do not have to wait for it.
void TLedgerPruner::Run()
{
    Db::BeginThreadConnections();
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        lock.unlock();
        try {
            const QDateTime now = m_clock();
            Db::InWrite(m_connectionName, [&](QSqlDatabase db) { WriteLedger::Purge(db, now); });
        } catch (const EDatabaseError &error) {
            // A database failure is only logged; the rows stay and the next round tries them
            // again.
            qWarning("kvappserver: não foi possível apagar os registros de escrita vencidos: %s",
                     qPrintable(error.Message()));
        }
        lock.lock();
        ++m_purges;
        // Testing m_stop in the wait ends it early on destruction and ignores wakeups without a
        // cause.
        m_wake.wait_for(lock, std::chrono::milliseconds(m_everyMs), [this] { return m_stop; });
    }
    lock.unlock();
    Db::EndThreadConnections();
}

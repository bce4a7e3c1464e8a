#pragma once

#include <QDateTime>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <optional>

#include "remotemodule.h"

// The outcome of every write call that came with an identity (the
// request's kvWriteId, docs/PROTOCOL.md), kept in the server's table
// REGESCRITA in the transaction of the change. A client whose reply was
// lost asks again with the same identity and gets the outcome the change
// had, instead of having the change made twice. An identity stands for one
// call, its method and arguments (kept as a digest): with any other call it
// is refused. Identities are the operator's own: another operator's call
// with the same identity is a call of its own. Outcomes are kept a day.
//
// Both functions do nothing for a call without an identity, and throw
// EDatabaseError when the database fails.
namespace WriteLedger {

inline constexpr int KeepSeconds = 24 * 60 * 60;
// The longest result text kept; a write whose result is longer fails.
inline constexpr int MaxResultChars = 4000;

// The digest that binds an identity to its call: SHA-256, in hex, of the
// method and its arguments.
QString CallDigest(const QString &method, const QStringList &args);

// First thing inside the write transaction: the outcome recorded for the
// caller's identity, or nothing. In the second case the identity is taken
// by this transaction until it ends, so that the same call arriving
// meanwhile on another connection waits for it (and fails on the taken
// identity when it commits: run again, it finds the outcome). An identity
// recorded for another method or other arguments is refused with
// Wire::WriteIdReused (TRemoteError).
std::optional<TRemoteReturn> Recorded(QSqlDatabase db, const TCallContext &context, const QString &method,
                                      const QStringList &args);

// Inside the same transaction, right before its Commit: keeps `result`,
// the whole result the call is about to send, as the identity's outcome.
// Now and then also lets outcomes older than KeepSeconds go.
void Record(QSqlDatabase db, const TCallContext &context, const TRemoteReturn &result);

// Deletes the outcomes older than KeepSeconds before `nowUtc`. Record does
// it at most once an hour in each server process.
void Purge(QSqlDatabase db, const QDateTime &nowUtc);

} // namespace WriteLedger

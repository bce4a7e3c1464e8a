#pragma once

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QSqlDatabase>
#include <QString>

#include <functional>
#include <optional>

class QSqlQuery;

// The period reconciliation's SQL: its runs (CONCNFE), their invoices
// (CONCNFE_ITEM) and the issuers paused by a 656 (CONCNFE_PAUSA). Every
// function works on the connection it is given, binds every value it is
// given, and throws EDatabaseError when the database fails.
namespace PeriodStorage {

// What a run reconciles: one branch and company with its registrations,
// one series or all of them (empty), a period and the stored statuses to
// check.
struct TFilter {
    QString cdFilial, cdEmpresa, cdInscEsta, cdInscMuni, cdSerie;
    QDate from, to;
    QString situacoes; // distinct letters, in alphabetical order
};

// The issuer a run asks about: the registration's CNPJ and environment.
struct TIssuer {
    QString cnpj, ambiente;
    bool operator==(const TIssuer &) const = default;
};

// Why the filter cannot start a run (a text for the operator), or empty;
// on success `issuer` is the registration's.
QString CheckFilter(QSqlDatabase db, const TFilter &filter, TIssuer *issuer);
// The run going over exactly this filter, if any.
std::optional<QString> GoingRun(QSqlDatabase db, const TFilter &filter);
// The filter's invoices (those the status screen reconciles: IDSTATUS 'P').
int CountInvoices(QSqlDatabase db, const TFilter &filter);
// The run and one row per invoice of the filter, in the invoice listing's
// order; invoices without a key are marked so and never asked. Fails
// (EDatabaseError) when a run over the same filter was started meanwhile.
void CreateRun(QSqlDatabase db, const QString &run, const QString &operador, const TFilter &filter,
               const TIssuer &issuer, const QDateTime &nowUtc);

// A run as stored.
struct TRun {
    QString id;
    QString operador;
    QString situacao; // E, C or F
    TIssuer issuer;
};
std::optional<TRun> Run(QSqlDatabase db, const QString &run);
// The runs still going ('E').
QList<TRun> GoingRuns(QSqlDatabase db);
// Cancels a going run; false when it was not going.
bool CancelRun(QSqlDatabase db, const QString &run, const QString &operador, const QDateTime &nowUtc);
// Marks a going run finished when no invoice of it is left to ask.
bool FinishIfDone(QSqlDatabase db, const QString &run, const QDateTime &nowUtc);

// A run's rows by stage and kind.
struct TCounts {
    int total = 0;
    int asked = 0;       // answered, failures included
    int differences = 0; // kinds A, N, D and E
    int withoutKey = 0;
    int pending = 0;     // still to ask or being asked
};
TCounts Counts(QSqlDatabase db, const QString &run);

// An invoice of a run waiting to be asked.
struct TPending {
    int seq = 0;
    QString cdFilial, nrLancto, chave, status;
};
// Those with seq in [from, to), oldest first.
QList<TPending> PendingBetween(QSqlDatabase db, const QString &run, int from, int to);
// Takes the row for `server`; false when another took it first or the run
// is no longer going.
bool Claim(QSqlDatabase db, const QString &run, int seq, const QString &server, const QDateTime &nowUtc);
// Gives the row back to be asked again (the issuer was paused).
void Unclaim(QSqlDatabase db, const QString &run, int seq, const QString &server);
// Rows claimed by `server`, or by anyone before `staleBefore`, are asked
// again: their server died in the middle.
int ReleaseClaims(QSqlDatabase db, const QString &server, const QDateTime &staleBeforeUtc);

// What the authority said about a key, as a row keeps it.
struct TFinding {
    QString tipo;     // I, A, N, D, E (S: no key)
    QString letra;    // the authority's status letter; empty for none
    QString codigo;   // its code (cStat, 217, or the failure's leading code)
    QString protocolo;
    QString texto;    // DSALTERACAO
};
// Stores the answer of a row `server` claimed; false when the claim was
// taken back meanwhile.
bool StoreFinding(QSqlDatabase db, const QString &run, int seq, const QString &server, const TFinding &finding,
                  const QDateTime &nowUtc);
// The latest answer any run holds on `chave` since `sinceUtc` that is not a
// failure: letter, code and protocol (kind and text are the caller's).
std::optional<TFinding> RecentFinding(QSqlDatabase db, const QString &chave, const QDateTime &sinceUtc);

// A row as the listing and the apply read it.
struct TItem {
    int seq = 0;
    QString cdFilial, nrLancto, numero, serie;
    QDate emissao;
    QString status; // stored when the run started
    QString chave;
    QString etapa;
    TFinding finding;
    QDateTime answeredUtc;
    bool aplicada = false;
    QString operadorAplicacao;
    QDateTime aplicadaUtc;
};
std::optional<TItem> Item(QSqlDatabase db, const QString &run, int seq);
// Calls `row` for the listed rows (kind `tipo`, or every kind but I) in seq
// order, skipping the first `skip`, at most `count`; reads the run a slice
// at a time so that memory does not grow with its size.
void ListItems(QSqlDatabase db, const QString &run, const QString &tipo, int skip, int count,
               const std::function<void(const TItem &)> &row);
// A row's answer asked anew for the apply.
void UpdateFinding(QSqlDatabase db, const QString &run, int seq, const TFinding &finding, const QDateTime &nowUtc);
// Marks the row applied by `operador`; false when somebody did first.
bool MarkApplied(QSqlDatabase db, const QString &run, int seq, const QString &operador, const QDateTime &nowUtc);

// An issuer the authority refused for consumo indevido until `untilUtc`.
struct TPause {
    TIssuer issuer;
    QDateTime untilUtc;
    QString motivo;
};
void SetPause(QSqlDatabase db, const TPause &pause);
// The pauses not over at `nowUtc`.
QList<TPause> Pauses(QSqlDatabase db, const QDateTime &nowUtc);

} // namespace PeriodStorage

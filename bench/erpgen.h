#pragma once

#include <QDate>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>

// A large ERP database for benchmarks and the load test, generated on any
// of the engines through the portable schema.
//
// Layout: `companies` companies, each with `branches / companies` state
// registrations (one branch each) and `seriesRows / branches` series per
// registration. One registration is the hot one: company "01", branch
// "0000", series "1", with `periodInvoices` invoices numbered 1, 2, ...
// issued over the ten days up to Hot().last; the others share the rest,
// spread over the year before. Hot invoices by number n:
//   n % 10 == 0   transmitted (T), held by the authority (100), open batch
//   n % 10 == 5   transmitted (T), not held (217), open batch
//   n % 50 == 1   accepted (A), cancelled at the authority (101)
//   n % 20 == 2   accepted (A), authorised with two correction letters
//   otherwise     accepted (A), authorised (100)
// Batches hold 100 consecutive numbers each. Other invoices are accepted
// and unknown to the authority.
struct TErpScale {
    int branches = 10000;
    int companies = 1000;
    int seriesRows = 100000;
    int invoices = 1000000;
    int periodInvoices = 100000;

    QString Tag() const; // e.g. "b10000-c1000-s100000-n1000000-p100000"
};

// Where the hot registration is: the working context of the benchmarks.
struct TErpHot {
    QString filial = QStringLiteral("0000");
    QString empresa = QStringLiteral("01");
    QString inscEsta;
    QString inscMuni;
    QString serie = QStringLiteral("1");
    QString sgEstado = QStringLiteral("SP");
    QString cdEstadoIbge = QStringLiteral("35");
    QString ambiente = QStringLiteral("2");
    QString certificado;
    QDate first;
    QDate last;

    // Hot invoice n: its number (9 digits), entry number and access key.
    static QString Numero(int n);
    static QString Lancto(int n);
    QString Chave(int n) const;
    static QString Lote(int n);
};

TErpHot HotRegistration();

// Fills a database whose schema is already there. Progress lines go to
// `progress` when set. Throws std::runtime_error with the driver's text.
void GenerateErp(QSqlDatabase db, const TErpScale &scale,
                 const std::function<void(const QString &)> &progress = {});

// Registers operators with a quick password hash (`iterations` rounds):
// what benchmarks and the load test log in with.
void AddOperators(QSqlDatabase db, const QStringList &operators, const QString &password, int iterations);

// A generated SQLite file for `scale` under `cacheDir`, made on first use
// (schema from `schemaFile`) and kept for the next runs. Throws
// std::runtime_error.
QString CachedSqliteErp(const QString &cacheDir, const QString &schemaFile, const TErpScale &scale,
                        const std::function<void(const QString &)> &progress = {});

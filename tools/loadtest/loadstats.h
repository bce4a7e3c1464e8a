#pragma once

// The figures of one load run (calls per second, service times by
// method, errors, the check's verdict) and their printing.

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

#include "loadcheck.h"
#include "loadoptions.h"

namespace KvLoad {

double Percentile(std::vector<qint64> ns, double p);

double MeanMs(const std::vector<qint64> &ns);

// A figure the Brazilian way: decimal comma.
QString Num(double v, int decimals = 2);

QString Ms(double ms);

// A bound as written by hand: 5, 0,8, 1,6.
QString Short(double v);

// One line of the per-method table: the name left, the figures right.
QString Row(const QStringList &cells);

struct TMethodStats {
    QString method;
    size_t calls = 0;
    double perSecond = 0;
    double mean = 0;
    double p50 = 0;
    double p99 = 0;
};

struct TRunResult {
    QString label;
    QStringList serverArgs;
    int servers = 1;
    bool ran = false;
    QString failure;      // did not start or did not finish
    size_t calls = 0;
    size_t writes = 0;
    double seconds = 0;
    double loginSeconds = 0;
    double perSecond = 0;
    double writesPerSecond = 0;
    double mean = 0;
    double p50 = 0;
    double p99 = 0;
    std::vector<TMethodStats> methods;
    std::vector<QString> errors;
    TVerdict verdict;
    size_t updates = 0;
    size_t batches = 0;
    QString journalMode;  // SQLite: the file's journal mode after the run
    // The same clients against servers that answer without work (nullserver.h):
    // what the load generator itself reaches. None for a ceiling itself.
    std::shared_ptr<TRunResult> ceiling;

    bool Measured() const { return ran && failure.isEmpty(); }
    bool Clean() const { return Measured() && errors.empty() && verdict.lost == 0 && verdict.doubled == 0; }

    QJsonObject Json() const;};

void Print(const TOptions &o, const TRunResult &r);

} // namespace KvLoad

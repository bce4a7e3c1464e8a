#pragma once

// The figures of one load run (calls per second, service times by
// method, errors, the check's verdict) and their printing.

#include <QJsonObject>
#include <QString>
#include <QStringList>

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

    bool Measured() const { return ran && failure.isEmpty(); }
    bool Clean() const { return Measured() && errors.empty() && verdict.lost == 0 && verdict.doubled == 0; }

    QJsonObject Json() const
    {
        QJsonObject methodsJson;
        for (const TMethodStats &m : methods)
            methodsJson.insert(m.method, QJsonObject{{"calls", qint64(m.calls)}, {"calls_per_second", m.perSecond},
                                                     {"mean_ms", m.mean}, {"p50_ms", m.p50}, {"p99_ms", m.p99}});
        return QJsonObject{
            {"label", label}, {"server_args", QJsonArray::fromStringList(serverArgs)}, {"servers", servers},
            {"failure", failure}, {"calls", qint64(calls)}, {"writes", qint64(writes)}, {"seconds", seconds},
            {"calls_per_second", perSecond}, {"writes_per_second", writesPerSecond}, {"mean_ms", mean},
            {"p50_ms", p50}, {"p99_ms", p99}, {"errors", int(errors.size())}, {"lost", verdict.lost},
            {"doubled", verdict.doubled}, {"checked", verdict.checked}, {"journal_mode", journalMode},
            {"methods", methodsJson},
        };
    }
};

void Print(const TOptions &o, const TRunResult &r);

} // namespace KvLoad

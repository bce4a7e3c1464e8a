#pragma once

// One generated ERP database of the benchmarks with its application server.

#include <QDate>
#include <QString>

#include <memory>
#include <vector>

#include "benchnet.h"
#include "erpgen.h"

namespace KvBench {

struct TScaleEnv {
    TErpScale scale;
    QString dbPath;
    TErpHot hot = HotRegistration();
    std::unique_ptr<TServerThread> server;
    quint16 port = 0;

    // The hot invoice of the Confirm: accepted, cancelled at the authority
    // (the screen asks, the benchmark answers No), near the middle.
    int ConfirmInvoice() const { return (scale.periodInvoices / 2 / 50) * 50 + 1; }
    QDate ConfirmDate() const { return hot.first.addDays(ConfirmInvoice() % 10); }
};

QString SchemaFile();

std::unique_ptr<TScaleEnv> MakeEnv(const TErpScale &scale);

// By growing scale; the last is the large one.
extern std::vector<std::unique_ptr<TScaleEnv>> g_envs;

} // namespace KvBench

#pragma once

// A load run, and the runs of one invocation (one, or those --compare
// measures) with their goals.

#include <QString>
#include <QStringList>

#include "loaddatabase.h"
#include "loadoptions.h"
#include "loadstats.h"

namespace KvLoad {

// One load run: a fresh database, `servers` servers with `serverArgs`, the
// clients spread over them, the check afterwards.
TRunResult RunOnce(const TOptions &o, TDatabase &database, const QString &password, const QString &label,
                   const QStringList &serverArgs, int servers, int serial);

// Every run of the options; the exit code.
int Run(const TOptions &o);

} // namespace KvLoad

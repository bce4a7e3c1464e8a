#pragma once

// The check after a run: every invoice and batch the clients touched, as
// the database holds it, against what the server said it did.

#include <QSqlDatabase>
#include <QStringList>

#include "loadclient.h"
#include "loadoptions.h"
#include "loadplan.h"

namespace KvLoad {

// Lost: the server said it updated, the database does not show it (or shows
// another operator's update on an invoice nobody else touched). Doubled: two
// updates reported for one change, or more audit rows than updates.
struct TVerdict {
    int lost = 0;
    int doubled = 0;
    int checked = 0;
    QStringList details;
};

TVerdict Verify(QSqlDatabase db, const TOptions &o, const TShared &shared, const TPlan &plan);

} // namespace KvLoad

#pragma once

// The reopening of a connection a database server dropped.

#include <QString>

namespace Db {

// After a failure: a database server that went away and came back leaves
// the connection broken, so a dead one is opened again, once. True when it
// was. SQLite files never lose theirs.
bool ReconnectIfDead(const QString &connectionName);

} // namespace Db

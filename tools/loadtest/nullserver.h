#pragma once

// The server that answers without work, for the load generator's own
// ceiling: the same clients, the same replies, and nothing done between a
// request and its reply.

#include <QByteArray>
#include <QString>

#include <map>

namespace KvLoad {

// Writes the replies to answer with, by the name a call is reported under
// (TShared::samples), for ServeWithoutWork.
void WriteSamples(const QString &file, const std::map<QString, QByteArray> &samples);

// Listens on 127.0.0.1 at a free port, says so on standard output as
// kvappserver does, and answers every login as accepted and every call with
// the recorded reply of its kind, one thread per connection, until the
// process is ended. The exit code when it cannot start.
int ServeWithoutWork(const QString &samplesFile);

} // namespace KvLoad

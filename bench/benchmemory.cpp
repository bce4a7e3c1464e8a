// The process's resident memory around one operation.

#include "benchmemory.h"

#include <QByteArray>
#include <QFile>

#include <malloc.h>
#include <algorithm>
#include <cstdio>

namespace KvBench {

// For a line such as "VmRSS:  12345 kB" the rest after the prefix is trimmed and cut at the first
// space, giving 12345. The colon in the prefix keeps a key from matching a longer name.
qint64 StatusKilobytes(const char *key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray prefix = QByteArray(key) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

void TResidentGrowth::Start()
{
    malloc_trim(0);
    m_before = StatusKilobytes("VmRSS");
    // "5" sets the peak (VmHWM) back to the resident size of now.
    if (std::FILE *refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
    }
}

void TResidentGrowth::Stop()
{
    const qint64 peak = StatusKilobytes("VmHWM");
    malloc_trim(0);
    const qint64 held = StatusKilobytes("VmRSS");
    // The counters are in kB: 10000 before and 12500 at the peak make 2500 * 1024 = 2560000 bytes.
    // The maxima start at 0, so a process that shrank reports no growth.
    m_peak = std::max(m_peak, (peak - m_before) * 1024);
    m_held = std::max(m_held, (held - m_before) * 1024);
}

} // namespace KvBench

#pragma once

// The process's resident memory around one operation: how far it rose at
// its peak and what stayed, from Linux's own counters (VmRSS, VmHWM).

#include <QtGlobal>

namespace KvBench {

// Resident kilobytes of a line of /proc/self/status ("VmRSS", "VmHWM"); 0
// when it cannot be read.
qint64 StatusKilobytes(const char *key);

class TResidentGrowth {
public:
    // Gives freed memory back first, so that memory freed by earlier work
    // does not hide the growth, then starts the peak over from here.
    void Start();
    // Largest growths seen since construction, over every Start/Stop.
    void Stop();
    qint64 Peak() const { return m_peak; } // bytes
    qint64 Held() const { return m_held; } // bytes still resident after Stop, freed memory given back

private:
    qint64 m_before = 0;
    qint64 m_peak = 0;
    qint64 m_held = 0;
};

} // namespace KvBench

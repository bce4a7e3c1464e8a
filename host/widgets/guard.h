#pragma once

#include <functional>

#include "host_global.h"

// Runs one event handler at the boundary of Qt's event loop: EAbort ends it
// silently, any other failure is shown as an error naming what failed. No
// exception leaves this function.
HOST_EXPORT void HostGuard(const std::function<void()> &handler);

// Wraps a handler for connect(): connect(b, &QPushButton::clicked, this,
// Guarded([this] { sbtPrintClick(this); }));
template <class F>
auto Guarded(F f)
{
    return [f](auto &&...) { HostGuard(f); };
}

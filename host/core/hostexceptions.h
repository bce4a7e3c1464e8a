#pragma once

#include <QString>

#include <stdexcept>

#include "host_global.h"

// Failures of the host framework. What() carries the Portuguese text an
// operator reads; the boundary of each event handler shows it.
class HOST_EXPORT EHostError : public std::runtime_error {
public:
    explicit EHostError(const QString &message);
    QString Message() const { return m_message; }

private:
    QString m_message;
};

// Database layer failure (open, prepare, exec, fetch).
class HOST_EXPORT EDatabaseError : public EHostError {
public:
    using EHostError::EHostError;
};

// Transport failure talking to the application server.
class HOST_EXPORT ENetError : public EHostError {
public:
    using EHostError::EHostError;
};

// A data packet that does not fit the data set that should load it.
class HOST_EXPORT EPacketError : public EHostError {
public:
    using EHostError::EHostError;
};

// Ends the current user action silently: its message was already shown.
class HOST_EXPORT EAbort : public std::exception {
public:
    const char *what() const noexcept override { return "Operação abortada"; }
};

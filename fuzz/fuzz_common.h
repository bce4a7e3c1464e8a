#pragma once

#include <QCoreApplication>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

// A broken property of the code under test: report it as a crash.
inline void Require(bool holds, const char *what)
{
    if (!holds) {
        std::fprintf(stderr, "fuzz: property violated: %s\n", what);
        std::abort();
    }
}

// One application object for the whole run; Qt's warnings (the server
// logs internal failures) would only slow the fuzzer down.
inline void InitFuzzApplication(int *argc, char ***argv)
{
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type == QtFatalMsg) {
            std::fprintf(stderr, "qFatal: %s\n", qPrintable(text));
            std::abort();
        }
    });
    static QCoreApplication app(*argc, *argv);
}

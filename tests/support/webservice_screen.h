#pragma once

// A screen on the web-service path: the demo ERP in a database of its
// own, a real kvappserver process asking the real web-service client,
// kvsefazstandin answering the demo's replies over HTTPS, and the host's
// window on the demo context pointed at that server. Built into the tests
// that use it, with KV_APPSERVER_EXE naming the server's program.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include "authority_support.h"
#include "screen_fixture.h"

class TWebServiceScreenTest : public ::testing::Test {
protected:
    // connection: the name of the test's own connection to the ERP.
    explicit TWebServiceScreenTest(QString connection) : m_connection(std::move(connection)) {}

    // Everything up to the host's window shown; the caller opens its
    // screen unless this skipped or failed (IsSkipped, HasFatalFailure).
    void StartServerAndHost();
    // After the caller closed its screen: the window, the server, the ERP.
    void StopServerAndHost();

    // The first column of the first row the query gives, or "<none>".
    QString Stored(const QString &sql);

    TStandIn standIn{FixturePath("demo-respostas.txt")};
    QTemporaryDir dir;
    std::unique_ptr<TTestDatabase> erp;
    QProcess server;
    std::unique_ptr<TScriptedDialogs> dialogs;
    std::unique_ptr<THostMainWindow> window;

private:
    QString m_connection;
};

#pragma once

#include "Cli_kvt83010.h"
#include "auth.h"
#include "mainwindow.h"
#include "period_module.h"
#include "rpcserver.h"
#include "scripted_dialogs.h"
#include "screen_fixture.h"
#include "testengine.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>

// The period screen on the status screen's fixture database (Fx), the
// period methods scripted and served on loopback, scripted dialogs and the
// working context; the screen opens as the menu opens it.
class PeriodScreenTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    TfrmConciliacao *Open();
    // Closes the screen as its window's close button does.
    void CloseScreen();
    void Focus(QWidget *widget);
    // Iniciar, as the toolbar button is pressed.
    void Start();
    // Lets the timer look at the run until `done` holds (a bounded wait).
    bool WaitFor(const std::function<bool()> &done);
    // The grid's texts, one line per row, columns joined with " | ".
    QStringList Grid() const;

    static TScriptedPeriodModule::Linha Linha(const QString &seq, const QString &tipo,
                                              const QString &alteracao = {});

    QTemporaryDir dir;
    std::unique_ptr<TTestDatabase> erp;
    THostContext context;
    TScriptedPeriodModule module;
    TMemoryAuthenticator operators;
    std::unique_ptr<TRpcServer> server;
    std::unique_ptr<THostMainWindow> window;
    std::unique_ptr<TScriptedDialogs> dialogs;
    TfrmConciliacao *f = nullptr;
};

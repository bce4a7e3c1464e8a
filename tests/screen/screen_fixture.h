#pragma once

#include "Cli_kvt83000.h"
#include "auth.h"
#include "hostexceptions.h"
#include "mainwindow.h"
#include "rpcserver.h"
#include "hostsession.h"
#include "scripted_dialogs.h"
#include "scripted_module.h"
#include "screen_host.h"
#include "testengine.h"

#include <QApplication>
#include <QDate>
#include <QMdiSubWindow>
#include <QString>
#include <QToolButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

class QWidget;

// Codes of the fixture database (see screen_fixture.cpp).
namespace Fx {
inline const QString Filial = QStringLiteral("0001");        // company 01, own relation
inline const QString FilialFat = QStringLiteral("0002");     // company 02
inline const QString FilialRelac = QStringLiteral("0003");   // company 01 only through EMPRCNTRFIL
inline const QString Empresa = QStringLiteral("01");
inline const QString EmpresaOutra = QStringLiteral("02");
inline const QString EmpresaSolta = QStringLiteral("03");    // related to no branch
inline const QString IE = QStringLiteral("110000000001");
inline const QString IM = QStringLiteral("5000001");
inline const QString IE3 = QStringLiteral("110000000003");
inline const QString IM3 = QStringLiteral("5000003");
inline const QString Serie = QStringLiteral("1");
inline const QString Chave = QStringLiteral("35261211222333000181550010000001231000001235");
// The invoice OpenWithInvoice lists, and the registration row of Fx::IE.
inline const QString Lancto = QStringLiteral("0000000042");
inline const QString Numero = QStringLiteral("000000123");
inline const QString Ambiente = QStringLiteral("2");
inline const QString Certificado = QStringLiteral("CERT-SP-01");
inline const QString Uf = QStringLiteral("SP");
inline const QString UfIbge = QStringLiteral("35");
// OpenWithInvoice's period: two different dates, so that a swap shows.
inline const QDate DataIni = QDate(2026, 12, 1);
inline const QDate DataFin = QDate(2026, 12, 15);
inline const QString Operador = QStringLiteral("OPER01");
inline const QString Senha = QStringLiteral("senha-tela-91c2"); // the operator's password at the server
} // namespace Fx

// What the screen sends for OpenWithInvoice's invoice, as
// TScriptedStatusModule::Trace lines.
namespace Sent {
// Confirm's listing of the typed number; `chave` "T" while no key is shown.
QString NotaFiscal(const QString &chave = QStringLiteral("T"));
QString Situacao();
QString AtualSitu(const QString &armazenado, const QString &sefaz);
QString Lote();
} // namespace Sent

// A host main window, the ERP database as a fixture on the test engine
// (KV_TEST_ENGINE: SQLite, PostgreSQL or Firebird; read-only for the
// screen), the status module served on loopback, scripted dialogs and the
// working context; the screen opens as the menu opens it.
class ScreenTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    // Opens the screen through CriaSituacao with the context in `context`.
    TfrmSituacao *Open();
    void CloseScreen();
    // Moves the focus as a person would, so that exit events run.
    void Focus(QWidget *widget);
    // Types text into a field that first takes the focus, replacing its text.
    void Type(QWidget *widget, const QString &text);
    QString Focused() const;
    // A screen with a valid filter for invoice 123 in Fx::DataIni..Fx::DataFin,
    // ready for Confirm.
    TfrmSituacao *OpenWithInvoice(const QString &statusNfe, const QString &status = QStringLiteral("P"));

    static THostContext DefaultContext();

    QTemporaryDir dir;
    std::unique_ptr<TTestDatabase> erp; // the fixture database
    TDbSettings erpSettings;            // the screen's read-only way to it
    THostContext context;
    TScriptedStatusModule module;
    TMemoryAuthenticator operators; // Fx::Operador with Fx::Senha
    std::unique_ptr<TRpcServer> server;
    std::unique_ptr<THostMainWindow> window;
    std::unique_ptr<TScriptedDialogs> dialogs;
    TfrmSituacao *form = nullptr;
};

// The screen already open on the fixture's defaults, nothing shown or called yet.
class OpenScreenTest : public ScreenTest {
public:
    void SetUp() override;
    TfrmSituacao *f = nullptr;
};

// Closes the screen as its window's close button does and lets the
// deferred deletions run.
void CloseTheScreen();

// Fills the fixture database: the schema plus a few rows, readable by the
// screen's reader.
void CreateFixtureDatabase(const TTestDatabase &database);
QString SourcePath(const QString &relative);

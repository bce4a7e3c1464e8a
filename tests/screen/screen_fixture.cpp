/*
 * Builds the surroundings a screen test runs in: a small database, a scripted server on the
 * loopback address and a host window with recorded dialogs. SetUp raises them in the order of
 * their dependencies and TearDown takes them down again, screen first and database last. In
 * between, Open puts the context into the session and creates the form, while Focus and Type act
 * on it as an operator would. The functions in Sent spell out the calls the server should have
 * received, for comparison with its trace.
 */
#include "screen_fixture.h"

#include "dateeditplus.h"
#include "dbgeral.h"
#include "editplus.h"
#include "mainwindow.h"
#include "rpcserver.h"
#include "sqlscript.h"

#include <QApplication>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>

// The environment variable wins over the path fixed at build time, so the tests can run against
// sources that have been moved.
QString SourcePath(const QString &relative)
{
    return qEnvironmentVariable("KV_SOURCE_DIR", QStringLiteral(KV_SOURCE_DIR_DEFAULT)) + QLatin1Char('/') + relative;
}

// Creates the schema and a few companies, states, registrations, series and branches. It uses a
// connection of its own, gone again on return, so tests start with none of its handles open.
void CreateFixtureDatabase(const TTestDatabase &database)
{
    const QString name = QStringLiteral("fixture-build");
    {
        // The block ends the life of the connection handle and the query before removeDatabase,
        // which would otherwise warn that the connection is still in use.
        QSqlDatabase db = database.Connect(name);
        RunSqlScript(db, SourcePath(QStringLiteral("database/schema.sql")));
        // In the order of their references: the server engines check them.
        const char *rows[] = {
            "INSERT INTO EMPRESA (CDEMPRESA, NMRAZSOCEMPR) VALUES ('01', 'Comércio Exemplo Ltda')",
            "INSERT INTO EMPRESA (CDEMPRESA, NMRAZSOCEMPR) VALUES ('02', 'Indústria Modelo S.A.')",
            "INSERT INTO EMPRESA (CDEMPRESA, NMRAZSOCEMPR) VALUES ('03', 'Sem Relação Ltda')",
            "INSERT INTO ESTADO (CDPAIS, SGESTADO, NMESTADO, CDESTADOIBGE) VALUES ('105', 'SP', 'São Paulo', '35')",
            "INSERT INTO ESTADO (CDPAIS, SGESTADO, NMESTADO, CDESTADOIBGE) VALUES ('105', 'PR', 'Paraná', '41')",
            "INSERT INTO ESTADO (CDPAIS, SGESTADO, NMESTADO, CDESTADOIBGE) VALUES ('105', 'RS', 'Rio Grande do Sul', '43')",
            "INSERT INTO INSCRESTAD (CDEMPRESA, CDINSCESTA, NMREPRINSEST, NRSERIECERTIFIC, IDTPAMBIENTENFE, SGESTADO, CDPAIS) VALUES ('01', '110000000001', 'Representante SP', 'CERT-SP-01', '2', 'SP', '105')",
            "INSERT INTO INSCRESTAD (CDEMPRESA, CDINSCESTA, NMREPRINSEST, NRSERIECERTIFIC, IDTPAMBIENTENFE, SGESTADO, CDPAIS) VALUES ('01', '110000000003', 'Representante SP 2', 'CERT-SP-03', '1', 'SP', '105')",
            "INSERT INTO INSCRESTAD (CDEMPRESA, CDINSCESTA, NMREPRINSEST, NRSERIECERTIFIC, IDTPAMBIENTENFE, SGESTADO, CDPAIS) VALUES ('02', '410000000002', 'Representante PR', 'CERT-PR-02', '1', 'PR', '105')",
            "INSERT INTO INSCRESTAD (CDEMPRESA, CDINSCESTA, NMREPRINSEST, NRSERIECERTIFIC, IDTPAMBIENTENFE, SGESTADO, CDPAIS) VALUES ('02', '430000000003', 'Representante RS', 'CERT-RS-03', '1', 'RS', '105')",
            "INSERT INTO SERIENF (CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE, DSSERIE, CDEXPSERIENF, CDSERIENFE, CDSERIENFESCAN) VALUES ('01', '110000000001', '5000001', '1', 'Série 1 - Vendas', 'EXP1', '1', '900')",
            "INSERT INTO SERIENF (CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE, DSSERIE, CDEXPSERIENF, CDSERIENFE, CDSERIENFESCAN) VALUES ('01', '110000000001', '5000001', '2', 'Série 2 - Devoluções', 'EXP2', '2', '901')",
            "INSERT INTO SERIENF (CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE, DSSERIE, CDEXPSERIENF, CDSERIENFE, CDSERIENFESCAN) VALUES ('01', '110000000001', '5000001', 'b', 'Série b (minúscula)', 'EXPB', '4', '903')",
            "INSERT INTO SERIENF (CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE, DSSERIE, CDEXPSERIENF, CDSERIENFE, CDSERIENFESCAN) VALUES ('01', '110000000003', '5000003', 'U', 'Série única', 'EXPU', '3', '902')",
            "INSERT INTO SERIENF (CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE, DSSERIE, CDEXPSERIENF, CDSERIENFE, CDSERIENFESCAN) VALUES ('02', '410000000002', '6000002', '2', 'Série 2 PR', 'EXP2', '2', '900')",
            "INSERT INTO FILIAL (CDFILIAL, NMFILIAL, CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE) VALUES ('0001', 'Matriz São Paulo', '01', '110000000001', '5000001', '1')",
            "INSERT INTO FILIAL (CDFILIAL, NMFILIAL, CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE) VALUES ('0002', 'Filial Curitiba', '02', '410000000002', '6000002', '2')",
            "INSERT INTO FILIAL (CDFILIAL, NMFILIAL, CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE) VALUES ('0003', 'Filial Porto Alegre', '02', '430000000003', '7000003', NULL)",
            "INSERT INTO EMPRCNTRFIL (CDEMPRESA, CDFILIAL, CDINSCESTA, CDINSCMUNI, CDSERIE) VALUES ('01', '0003', '110000000003', '5000003', '3')",
        };
        QSqlQuery query(db);
        // Stops at the first row refused and throws with the database's own text; going on would
        // only add failures from rows that refer to the missing one. The literals are decoded as
        // UTF-8 because of their accents.
        for (const char *sql : rows)
            if (!query.exec(QString::fromUtf8(sql)))
                throw std::runtime_error(("fixture: " + query.lastError().text()).toStdString());
        // Releases the statement before rights are granted and the connection is closed, so no
        // open cursor stands in the way.
        query.finish();
        database.GrantReader(db);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

namespace Sent {
// The arguments follow the order of the server method, as the trace compares the whole call as one
// text. Only the key varies between tests; the dates and the "S" are fixed.
QString NotaFiscal(const QString &chave)
{
    return TScriptedStatusModule::CallText(
        QStringLiteral("GetNotaFiscal"),
        {QStringLiteral("2026-12-01"), QStringLiteral("2026-12-15"), Fx::Empresa, Fx::IE, Fx::IM,
         Fx::Serie, Fx::Numero, QStringLiteral("S"), chave});
}

QString Situacao()
{
    return TScriptedStatusModule::CallText(QStringLiteral("GetSituacao"),
                                           {Fx::Ambiente, Fx::Certificado, Fx::Chave, Fx::Uf, Fx::Empresa,
                                            Fx::UfIbge, QStringLiteral("1"), Fx::IE});
}

// The stored situation comes before the one from the authority. Swapping them would still give a
// well-formed text, but for the opposite update.
QString AtualSitu(const QString &armazenado, const QString &sefaz)
{
    return TScriptedStatusModule::CallText(
        QStringLiteral("GetAtual_Situ"),
        {Fx::Operador, Fx::Filial, Fx::Lancto, armazenado, sefaz, Fx::Ambiente, Fx::Certificado, Fx::Chave,
         Fx::Uf, Fx::UfIbge, QStringLiteral("1"), Fx::Empresa, Fx::IE});
}

QString Lote()
{
    return TScriptedStatusModule::CallText(QStringLiteral("AtualizaLoteNFe"),
                                           {Fx::Operador, Fx::Filial, Fx::Lancto, Fx::Ambiente, Fx::Certificado,
                                            Fx::Uf, Fx::UfIbge, Fx::Empresa, Fx::IE});
}
} // namespace Sent

// The port is left out because it is known only once the server listens; SetUp fills it in. Tests
// can change the member context before Open to run under other settings.
THostContext ScreenTest::DefaultContext()
{
    THostContext c;
    c.moduFili = false;
    c.moduloAtiv = 13;
    c.filiProc = Fx::Filial;
    c.filiProcFat = Fx::FilialFat;
    c.emprProc = Fx::Empresa;
    c.iEstProc = Fx::IE;
    c.iMunProc = Fx::IM;
    c.dataProcDefault = QDate(2026, 12, 15);
    c.operador = Fx::Operador;
    c.senha = Fx::Senha;
    c.webUrl = QStringLiteral("127.0.0.1");
    c.callTimeoutMs = 10000;
    return c;
}

void ScreenTest::SetUp()
{
    KV_SKIP_WITHOUT_ENGINE();
    ASSERT_TRUE(dir.isValid());
    erp = std::make_unique<TTestDatabase>();
    CreateFixtureDatabase(*erp);
    // The application's data module is opened with the reader's settings and not with the
    // connection that built the tables, so a screen works with the rights granted above.
    erpSettings = erp->Reader();
    dtmDBGeral::Open(erpSettings);

    operators.Add(Fx::Operador, Fx::Senha);
    // If the server does not come up, SetUp ends here, before server->Port() is called on a null
    // pointer.
    ASSERT_NO_FATAL_FAILURE(ServeOnLoopback(server, &module, &operators));

    context = DefaultContext();
    context.webPort = server->Port();
    ASSERT_NO_FATAL_FAILURE(ShowHostWindow(dialogs, window));
    Cli_kvt83000_Initialization();
}

// Goes backwards through SetUp: the screen leaves before its window, the server before the
// database. The events processed in between let deferred work of the window finish while the
// dialogs still exist. Resetting an empty pointer does nothing, so this also serves after a
// skipped SetUp.
void ScreenTest::TearDown()
{
    CloseScreen();
    window.reset();
    QApplication::processEvents();
    dialogs.reset();
    server.reset();
    dtmDBGeral::Close();
    erp.reset();
}

void OpenScreenTest::SetUp()
{
    ScreenTest::SetUp();
    // The base SetUp may have skipped or failed, and Open needs the window it creates.
    if (HasFatalFailure() || IsSkipped())
        return;
    f = Open();
    ASSERT_NE(f, nullptr);
    // Opening a screen may itself show messages and call the server; both records are emptied so
    // that tests see only what they cause.
    dialogs->Reset();
    module.calls.clear();
}

// The context is set at each opening, so a change made by the test takes effect. CriaSituacao
// leaves the form in the global frmSituacao, from where it is taken. The window is activated
// because Qt gives keyboard focus only within an active window.
TfrmSituacao *ScreenTest::Open()
{
    HostSession::Set(context);
    CriaSituacao();
    form = frmSituacao;
    window->activateWindow();
    QApplication::setActiveWindow(window.get());
    QApplication::processEvents();
    return form;
}

void CloseTheScreen()
{
    CloseScreenWindow(frmSituacao);
}

// Clears the fixture's pointer as well, since the form it named is gone after the close.
void ScreenTest::CloseScreen()
{
    CloseTheScreen();
    form = nullptr;
}

void ScreenTest::Focus(QWidget *widget)
{
    QApplication::setActiveWindow(widget->window());
    // The Tab reason makes the field behave as when the operator tabs into it; a line edit, for
    // example, then selects its text.
    widget->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
}

void ScreenTest::Type(QWidget *widget, const QString &text)
{
    // Focus moves first, so leaving the previous field triggers its exit handling before any key
    // arrives. In a line edit the old text is selected and the first key replaces it; other
    // widgets just receive the keys.
    Focus(widget);
    if (auto *edit = qobject_cast<QLineEdit *>(widget))
        edit->selectAll();
    QTest::keyClicks(widget, text);
}

// Gives an empty name when nothing has the focus, so a comparison fails with a readable text
// instead of a crash.
QString ScreenTest::Focused() const
{
    QWidget *w = QApplication::focusWidget();
    return w ? w->objectName() : QString();
}

TfrmSituacao *ScreenTest::OpenWithInvoice(const QString &statusNfe, const QString &status)
{
    // The one invoice the server will answer is scripted before the screen opens. The filter is
    // then filled in directly, without key events, and the search itself is left to the test.
    module.notas = {{Fx::Filial, Fx::Lancto, Fx::Numero, Fx::Chave, QStringLiteral("1"), statusNfe, status}};
    TfrmSituacao *f = Open();
    f->depDtInicial->SetDate(Fx::DataIni);
    f->depDtFinal->SetDate(Fx::DataFin);
    f->medNotaFiscal->SetText(QStringLiteral("123"));
    return f;
}

/*
 * Drives the reconciliation screen against a scripted module served on loopback, with its own
 * database and host window. SetUp builds these from the database upwards and TearDown takes them
 * down in reverse, screen first. A test scripts the module, then calls Open, Start and WaitFor,
 * and compares what Grid returns; these work through `f`, which is valid only between Open and
 * CloseScreen.
 */
#include "period_fixture.h"

#include "dbgeral.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QMdiSubWindow>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>

void PeriodScreenTest::SetUp()
{
    KV_SKIP_WITHOUT_ENGINE();
    ASSERT_TRUE(dir.isValid());
    erp = std::make_unique<TTestDatabase>();
    CreateFixtureDatabase(*erp);
    dtmDBGeral::Open(erp->Reader());

    operators.Add(Fx::Operador, Fx::Senha);
    // An ASSERT inside a helper leaves only the helper; the wrapper makes SetUp stop as well. The
    // port is known only after this, so the context is filled in below.
    ASSERT_NO_FATAL_FAILURE(ServeOnLoopback(server, &module, &operators));

    context = ScreenTest::DefaultContext();
    context.webPort = server->Port();
    ASSERT_NO_FATAL_FAILURE(ShowHostWindow(dialogs, window));
    Cli_kvt83010_Initialization();
}

void PeriodScreenTest::TearDown()
{
    // Pending events are processed while the dialogs and the server still exist, and the reader
    // connection is closed before its database goes.
    CloseScreen();
    window.reset();
    QApplication::processEvents();
    dialogs.reset();
    server.reset();
    dtmDBGeral::Close();
    erp.reset();
}

TfrmConciliacao *PeriodScreenTest::Open()
{
    HostSession::Set(context);
    CriaConciliacao();
    f = frmConciliacao;
    if (f)
        f->tmrProgresso->setInterval(5); // the tests wait on what they see, not on the clock
    window->activateWindow();
    QApplication::setActiveWindow(window.get());
    QApplication::processEvents();
    return f;
}

void PeriodScreenTest::CloseScreen()
{
    CloseScreenWindow(frmConciliacao);
    f = nullptr;
}

void PeriodScreenTest::Focus(QWidget *widget)
{
    QApplication::setActiveWindow(widget->window());
    widget->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
}

void PeriodScreenTest::Start()
{
    f->sbtPrint->click();
    QApplication::processEvents();
}

bool PeriodScreenTest::WaitFor(const std::function<bool()> &done)
{
    // qWaitFor keeps the event loop running, so the screen's timer fires while the test waits, for
    // 20 seconds at most.
    return QTest::qWaitFor(done, 20000);
}

QStringList PeriodScreenTest::Grid() const
{
    QStringList lines;
    const QAbstractItemModel *model = f->grdDiferencas->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        QStringList cells;
        for (int column = 0; column < model->columnCount(); ++column)
            cells << model->index(row, column).data().toString();
        lines << cells.join(QStringLiteral(" | "));
    }
    return lines;
}

TScriptedPeriodModule::Linha PeriodScreenTest::Linha(const QString &seq, const QString &tipo, const QString &alteracao)
{
    TScriptedPeriodModule::Linha l;
    l.seq = seq;
    // Pads to nine digits: "7" becomes "000000007".
    l.numero = QStringLiteral("00000") + seq.rightJustified(4, QLatin1Char('0'));
    l.serie = Fx::Serie;
    l.emissao = QStringLiteral("10/12/2026");
    l.statusNfe = QStringLiteral("T");
    l.nmStatusNfe = QStringLiteral("Transmitida");
    l.statusSefaz = tipo == QLatin1String("A") ? QStringLiteral("A") : QString();
    l.codigo = tipo == QLatin1String("A") ? QStringLiteral("100") : tipo == QLatin1String("N") ? QStringLiteral("217") : QString();
    l.protocolo = tipo == QLatin1String("A") ? QStringLiteral("135260000000") + seq : QString();
    l.tipo = tipo;
    // A given text wins; only kind "S" without one gets the default, and other kinds stay empty.
    l.alteracao = !alteracao.isEmpty() || tipo != QLatin1String("S")
        ? alteracao
        : QStringLiteral("Nota fiscal sem chave de acesso: não consultada.");
    return l;
}

/*
 * Creates the period reconciliation window, keeps track of the open one and wires its controls to
 * their handlers. CriaConciliacao makes the form or raises the one already open. The constructor
 * loads the messages, makes the connection and the timer, and builds the controls before it
 * connects their events. FormCreate then opens the connection, whose BeforeConnect handler
 * supplies host and port from the session. FormClose undoes this and clears the shared flag, so
 * that the next call makes a new window.
 */
#include "Cli_kvt83010.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include "adoibquery.h"
#include "btnpesquisa.h"
#include "dataset.h"
#include "dateeditplus.h"
#include "diferencasmodel.h"
#include "editplus.h"
#include "erpfilterevents.h"
#include "guard.h"
#include "hostsession.h"
#include "messages.h"
#include "netconnection.h"
#include "packageentry.h"
#include "statusmodulename.h"

// The pointer turns null by itself when the form is destroyed, while the flag is cleared as soon
// as the form closes. A form can be closed and not yet destroyed, so CriaConciliacao needs both to
// decide whether a window can be reused.
QPointer<TfrmConciliacao> frmConciliacao;
bool boIdCriadoConciliacao = false;

namespace {
bool g_unitInitialized = false;
TPackageLanguage g_language;
} // namespace

void Cli_kvt83010_Initialization()
{
    // A repeated call must not reset the flag below, or an open window would be forgotten and a
    // second one created beside it.
    if (g_unitInitialized)
        return;
    g_unitInitialized = true;
    boIdCriadoConciliacao = false;
}

// The unit table needs an entry for each unit; the language resource goes
// with the package's detach entry, so nothing is left to undo here.
void Cli_kvt83010_Finalization()
{
}

void Cli_kvt83010_SetLanguageResource(const QString &path)
{
    g_language.Set(path);
}

QStringList Cli_kvt83010_Messages()
{
    return g_language.Messages(QStringLiteral(":/kvt83010/msgConciliacao.txt"));
}

void CriaConciliacao()
{
    if (!boIdCriadoConciliacao || !frmConciliacao) {
        frmConciliacao = TfrmDadosRel::Create<TfrmConciliacao>(nullptr);
        boIdCriadoConciliacao = true;
    }
    frmConciliacao->RestoreAndRaise();
}

TfrmConciliacao::TfrmConciliacao(QWidget *owner) : TfrmDadosRel(owner)
{
    setObjectName(QStringLiteral("frmConciliacao"));
    SetCaption(QStringLiteral("Conciliação de NF-e do Período"));
    HelpFile = QStringLiteral("Kvthelp.hlp");
    HelpContext = 10914010;
    lblCodTela->setText(QStringLiteral("KVT83010"));
    LoadMessages();

    netConciliacao = new TNetConnection(this);
    netConciliacao->setObjectName(QStringLiteral("netConciliacao"));
    netConciliacao->ServerName = QString::fromLatin1(StatusModule::Name);
    // With this off, code that uses the connection has to look at the replies for failures, as the
    // apply does through CheckResultServ.
    netConciliacao->ThrowException = false;

    // Re-armed after each look, so that a slow answer never piles up ticks.
    tmrProgresso = new QTimer(this);
    tmrProgresso->setObjectName(QStringLiteral("tmrProgresso"));
    tmrProgresso->setSingleShot(true);
    tmrProgresso->setInterval(1000);

    // Context menu that carries the shortcuts.
    const TErpFilterShortcut shortcut = ErpFilter_DefineShortcut(this);
    pmnProcura = shortcut.pmnProcura;
    F121 = shortcut.F121;

    // The order matters: ConnectEvents dereferences the buttons, the combo box and the date field,
    // so the layout must exist by then, as must the timer and the F121 action made above.
    BuildLayout();
    DefineQueries();
    DefineFields();
    ConnectEvents();
    medCdFilial->setFocus(); // the initial active control, taken when shown
}

TfrmConciliacao::~TfrmConciliacao() = default;

void TfrmConciliacao::LoadMessages()
{
    msgPadrao->SetMessages(Cli_kvt83010_Messages());
}

QString TfrmConciliacao::Msg(const QString &key) const
{
    return msgPadrao->Msg(key);
}

// The table's text with its "%s" placeholders filled in order.
QString TfrmConciliacao::MsgS(const QString &key, const QStringList &values) const
{
    return TPackageLanguage::Fill(Msg(key), values);
}

QString TfrmConciliacao::Coluna(TDataSet *dataSet, const char *name)
{
    return dataSet->FieldByName(QString::fromLatin1(name))->AsString();
}

void TfrmConciliacao::ConnectEvents()
{
    OnCreate = [this](QObject *s) { FormCreate(s); };
    OnShow = [this](QObject *s) { FormShow(s); };
    OnClose = [this](QObject *s, TCloseAction &a) { FormClose(s, a); };
    // This has to be in place before FormCreate opens the connection, since host and port are set
    // nowhere else in the constructor.
    netConciliacao->BeforeConnect = [this](TNetConnection *s) { netConciliacaoBeforeConnect(s); };

    // The base form's print command serves as the start command of this screen.
    connect(this, &TfrmDadosRel::PrintClicked, this, Guarded([this] { sbtIniciarClick(sbtPrint); }));
    connect(sbtCancelar, &QToolButton::clicked, this, Guarded([this] { sbtCancelarClick(sbtCancelar); }));
    connect(tmrProgresso, &QTimer::timeout, this, Guarded([this] { tmrProgressoTimer(tmrProgresso); }));
    connect(F121, &QAction::triggered, this, Guarded([this] { F121Click(F121); }));
    connect(cmbTipo, &QComboBox::currentIndexChanged, this, Guarded([this] { cmbTipoChange(cmbTipo); }));
    connect(btnSelecionarAlteracoes, &QPushButton::clicked, this,
            Guarded([this] { btnSelecionarAlteracoesClick(btnSelecionarAlteracoes); }));
    connect(btnAtualizar, &QPushButton::clicked, this, Guarded([this] { btnAtualizarClick(btnAtualizar); }));
    connect(btnExportar, &QPushButton::clicked, this, Guarded([this] { btnExportarClick(btnExportar); }));

    ErpFilter_ConnectEvents(this);
    connect(depDtInicial, &TDateEditPlus::Exit, this, [this] { depDtInicial->CheckValidDate(); });
}

void TfrmConciliacao::FormCreate(QObject *Sender)
{
    TfrmDadosRel::FormCreate(Sender);
    // The base class goes first, then the connection opens. The list is emptied before
    // AtualizaBotoes, so that the buttons are set for a screen without a run.
    netConciliacao->Open();
    LimpaDiferencas();
    AtualizaBotoes();
}

void TfrmConciliacao::netConciliacaoBeforeConnect(QObject *)
{
    netConciliacao->Host = HostSession::WebURL();
    netConciliacao->Port = HostSession::WebPort();
}

// The run goes on at the server: the screen only stops looking at it.
void TfrmConciliacao::FormClose(QObject *Sender, TCloseAction &Action)
{
    // The timer stops before the connection closes, so that no further tick asks a closed
    // connection for progress.
    tmrProgresso->stop();
    netConciliacao->Close();
    boIdCriadoConciliacao = false;
    TfrmDadosRel::FormClose(Sender, Action);
}

void TfrmConciliacao::F121Click(QObject *)
{
    // A disabled field cannot take the focus, so the shortcut falls back to medCdEmpresa, and does
    // nothing when both are disabled.
    if (medCdFilial->isEnabled())
        medCdFilial->setFocus(Qt::ShortcutFocusReason);
    else if (medCdEmpresa->isEnabled())
        medCdEmpresa->setFocus(Qt::ShortcutFocusReason);
}

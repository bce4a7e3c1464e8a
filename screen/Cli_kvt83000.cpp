/*
 * Builds the invoice status screen, connects its handlers and manages its single current instance.
 * CriaSituacao creates the form or raises the open one, guided by boIdCriado. The constructor lays
 * out the content, prepares the connection, defines queries, data sets and fields, and connects
 * the events last. FormCreate then opens the connection, which takes its host and port from the
 * session in the BeforeConnect handler. FormClose closes the connection and clears the flag, so
 * the next call starts a new form.
 */
#include "Cli_kvt83000.h"

#include <QAction>
#include <QGroupBox>
#include <QMenu>
#include <QVBoxLayout>

#include "ui_Cli_kvt83000.h"
#include "adoibquery.h"
#include "btnpesquisa.h"
#include "dataset.h"
#include "dateeditplus.h"
#include "dbcontrols.h"
#include "editplus.h"
#include "erpfilterevents.h"
#include "guard.h"
#include "hostsession.h"
#include "messages.h"
#include "netconnection.h"
#include "packageentry.h"
#include "pagecontrol.h"
#include "statusmodulename.h"

QPointer<TfrmSituacao> frmSituacao;
bool boIdCriado = false;

namespace {
bool g_unitInitialized = false;
TPackageLanguage g_language;
}

void Cli_kvt83000_Initialization()
{
    // A repeated call must not reach the reset below: clearing boIdCriado while the form is open
    // would let CriaSituacao create a second one.
    if (g_unitInitialized)
        return;
    g_unitInitialized = true;
    boIdCriado = false;
}

// The unit table needs an entry for each unit; the screen unit holds nothing
// that unloading must undo (the language resource goes with the package's
// detach entry), so there is nothing to do here.
void Cli_kvt83000_Finalization()
{
}

void Cli_kvt83000_SetLanguageResource(const QString &path)
{
    g_language.Set(path);
}

QStringList Cli_kvt83000_Messages()
{
    return g_language.Messages(QStringLiteral(":/kvt83000/msgPadrao.txt"));
}

void CriaSituacao()
{
    // The flag decides, not the pointer: after FormClose has cleared it a new form is made, even
    // if the old object has not been deleted yet.
    if (!boIdCriado) {
        frmSituacao = TfrmDadosRel::Create<TfrmSituacao>(nullptr);
        boIdCriado = true;
    }
    frmSituacao->RestoreAndRaise();
}

TfrmSituacao::TfrmSituacao(QWidget *owner)
    : TfrmDadosRel(owner), ui(std::make_unique<Ui::frmSituacaoContent>())
{
    setObjectName(QStringLiteral("frmSituacao"));
    SetCaption(QStringLiteral("Consulta Situação Nota Fiscal Eletrônica"));
    HelpFile = QStringLiteral("Kvthelp.hlp");
    HelpContext = 10914000;
    lblCodTela->setText(QStringLiteral("KVT83000"));
    // Loaded before DefineFields, which hands Msg on to the shared filter code.
    LoadMessages();

    auto *content = new QWidget(grbDadosRel);
    ui->setupUi(content);
    // The group box may already have a layout from the base form; a widget can hold only one, so
    // it is reused when present.
    if (!grbDadosRel->layout())
        new QVBoxLayout(grbDadosRel);
    grbDadosRel->layout()->addWidget(content);
    // These members are copies of the pointers in ui; the widgets belong to their Qt parents. They
    // must be set before DefineFields and ConnectEvents, which use them.
    medCdFilial = ui->medCdFilial;
    edtNmFilial = ui->edtNmFilial;
    medCdEmpresa = ui->medCdEmpresa;
    edtNmEmpresa = ui->edtNmEmpresa;
    edtCdInscEsta = ui->edtCdInscEsta;
    edtInscMuni = ui->edtInscMuni;
    edtCdSerie = ui->edtCdSerie;
    medNotaFiscal = ui->medNotaFiscal;
    medChAcesso = ui->medChAcesso;
    depDtInicial = ui->depDtInicial;
    depDtFinal = ui->depDtFinal;
    btpFilial = ui->btpFilial;
    btpEmpresa = ui->btpEmpresa;
    btpSerie = ui->btpSerie;
    btnNotaFiscal = ui->btnNotaFiscal;

    netSituacao = new TNetConnection(this);
    netSituacao->setObjectName(QStringLiteral("netSituacao"));
    netSituacao->ServerName = QString::fromLatin1(StatusModule::Name);
    netSituacao->ThrowException = false;

    // Context menu that carries the shortcuts.
    const TErpFilterShortcut shortcut = ErpFilter_DefineShortcut(this);
    pmnProcura = shortcut.pmnProcura;
    F121 = shortcut.F121;

    // The order matters: DefineFields binds controls to the data sources that DefineDataSets
    // creates, and before that call those pointers are unset.
    DefineQueries();
    DefineDataSets();
    DefineFields();
    ConnectEvents();
    medCdFilial->setFocus(); // the initial active control, taken when shown
}

// Defined here because the header only forward-declares the Ui class, and unique_ptr needs the
// complete type to delete it.
TfrmSituacao::~TfrmSituacao() = default;

void TfrmSituacao::LoadMessages()
{
    msgPadrao->SetMessages(Cli_kvt83000_Messages());
}

QString TfrmSituacao::Msg(const QString &key) const
{
    return msgPadrao->Msg(key);
}

void TfrmSituacao::ConnectEvents()
{
    OnCreate = [this](QObject *s) { FormCreate(s); };
    OnShow = [this](QObject *s) { FormShow(s); };
    OnClose = [this](QObject *s, TCloseAction &a) { FormClose(s, a); };
    OnKeyDown = [this](QObject *s, quint16 &k, Qt::KeyboardModifiers m) { FormKeyDown(s, k, m); };
    netSituacao->BeforeConnect = [this](TNetConnection *s) { netSituacaoBeforeConnect(s); };

    connect(this, &TfrmDadosRel::PrintClicked, this, Guarded([this] { sbtPrintClick(sbtPrint); }));
    connect(F121, &QAction::triggered, this, Guarded([this] { F121Click(F121); }));

    ErpFilter_ConnectEvents(this);
    // Exit and change events of this screen's own fields and of the
    // initial date (exits run inside the base form's handler boundary).
    connect(depDtInicial, &TDateEditPlus::Exit, this, [this] { depDtInicialExit(depDtInicial); });
    connect(medNotaFiscal, &TEditPlus::Exit, this, [this] { medNotaFiscalExit(medNotaFiscal); });
    connect(edtCdSerie, &TEditPlus::Change, this, [this] { edtCdSerieChange(edtCdSerie); });
    connect(medNotaFiscal, &TEditPlus::Change, this, [this] { medNotaFiscalChange(medNotaFiscal); });
    btnNotaFiscal->OnClick = [this](QObject *s) { btnNotaFiscalClick(s); };
}

void TfrmSituacao::FormCreate(QObject *Sender)
{
    TfrmDadosRel::FormCreate(Sender);
    netSituacao->Open();
    ui->pgcPadrao->SetActivePage(ui->tshAutorizacao);
    // The three result pages start disabled; CarregaResultado enables a page once its data set has
    // rows.
    ui->pgcPadrao->SetPageEnabled(ui->tshAutorizacao, false);
    ui->pgcPadrao->SetPageEnabled(ui->tshCartaCorrecao, false);
    ui->pgcPadrao->SetPageEnabled(ui->tshCancelamento, false);
}

void TfrmSituacao::netSituacaoBeforeConnect(QObject *)
{
    // Read when connecting rather than in the constructor, so a reconnection uses the values the
    // session holds at that moment.
    netSituacao->Host = HostSession::WebURL();
    netSituacao->Port = HostSession::WebPort();
}

void TfrmSituacao::FormKeyDown(QObject *Sender, quint16 &Key, Qt::KeyboardModifiers Shift)
{
    // Keys reach the base form only while Confirm can be pressed.
    if (sbtPrint->isEnabled())
        TfrmDadosRel::FormKeyDown(Sender, Key, Shift);
}

void TfrmSituacao::FormClose(QObject *Sender, TCloseAction &Action)
{
    netSituacao->Close();
    // Cleared here rather than in the destructor, so the screen can be opened again as soon as it
    // closes.
    boIdCriado = false;
    TfrmDadosRel::FormClose(Sender, Action);
}

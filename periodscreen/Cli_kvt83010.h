#pragma once

#include <QHash>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <utility>

#include "baseform.h"
#include "datapacket.h"

class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QTableView;
class QTimer;
class QToolButton;
class TADOIBQuery;
class TBtnPesquisa;
class TClientDataSet;
class TDataSet;
class TDataSource;
class TDateEditPlus;
class TDiferencasModel;
class TEditPlus;
class TNetConnection;
struct TErpFilter;

// "Conciliação de NF-e do Período": the application server asks the tax
// authority about every invoice of a period and keeps the run; the screen
// starts or joins it, follows its progress, lists the differences found and
// applies the changes the operator accepts.
class TfrmConciliacao : public TfrmDadosRel {
    Q_OBJECT
public:
    explicit TfrmConciliacao(QWidget *owner = nullptr);
    ~TfrmConciliacao() override;

    // Shell
    void FormCreate(QObject *Sender);
    void FormShow(QObject *Sender);
    void FormClose(QObject *Sender, TCloseAction &Action);
    void netConciliacaoBeforeConnect(QObject *Sender);
    void F121Click(QObject *Sender);

    // Filter checks; true makes an empty field an error.
    void Vd_Filial(bool obrigatorio);
    void Vd_Empresa(bool obrigatorio);
    void Vd_Inscricao(bool obrigatorio);
    void Vd_Serie();
    void Vd_DataIni(bool obrigatorio);
    void Vd_DataFin(bool obrigatorio);
    void Vd_Situacoes();
    // The stored statuses checked, one letter each, in the boxes' order.
    QString Situacoes() const;

    void medCdFilialExit(QObject *Sender);
    void medCdEmpresaExit(QObject *Sender);
    void edtCdSerieExit(QObject *Sender);
    void depDtFinalExit(QObject *Sender);
    void edtCdSerieKeyPress(QObject *Sender, QChar &Key);
    void medCdFilialChange(QObject *Sender);
    void medCdEmpresaChange(QObject *Sender);
    void edtCdInscEstaChange(QObject *Sender);

    void btpFilialBeforePesq(QObject *Sender, bool &Proceed);
    void btpEmpresaBeforePesq(QObject *Sender, bool &Proceed);
    void btpSerieBeforePesq(QObject *Sender, bool &Proceed);
    void btpFilialAfterPesq(QObject *Sender);
    void btpEmpresaAfterPesq(QObject *Sender);
    void btpSerieAfterPesq(QObject *Sender);

    // The run
    void sbtIniciarClick(QObject *Sender);
    void sbtCancelarClick(QObject *Sender);
    void tmrProgressoTimer(QObject *Sender);
    // One look at the server: the run's progress and the rows found since.
    void Acompanha();
    QString NrConciliacao() const { return m_nrConciliacao; }
    bool EmAndamento() const { return m_emAndamento; }

    // The differences
    void cmbTipoChange(QObject *Sender);
    void btnSelecionarAlteracoesClick(QObject *Sender);
    void btnAtualizarClick(QObject *Sender);
    void btnExportarClick(QObject *Sender);
    // The CSV of the rows the grid shows, as the export writes it.
    QByteArray DiferencasCsv() const;

    // Components
    QWidget *pnlConteudo;
    QGroupBox *grbFiltro;
    QLabel *lblFilial, *lblEmpresa, *lblInscEsta, *lblInscMuni, *lblSerie, *lblSerieTodas, *lblPeriodo,
        *lblPeriodoAte, *lblSituacoes;
    TEditPlus *medCdFilial, *edtNmFilial, *medCdEmpresa, *edtNmEmpresa, *edtCdInscEsta, *edtInscMuni,
        *edtCdSerie;
    TDateEditPlus *depDtInicial, *depDtFinal;
    TBtnPesquisa *btpFilial, *btpEmpresa, *btpSerie;
    QCheckBox *chkTransmitida, *chkRejeitada, *chkPendente, *chkAceita, *chkDenegada, *chkCancelada;

    QToolButton *sbtCancelar;
    QProgressBar *pgbConsultas;
    QLabel *lblSituacao, *lblDiferencas, *lblSemChave, *lblTempoRestante, *lblAviso;

    QLabel *lblTipo, *lblExibidas;
    QComboBox *cmbTipo;
    QTableView *grdDiferencas;
    QPushButton *btnSelecionarAlteracoes, *btnAtualizar, *btnExportar;

    TNetConnection *netConciliacao;
    QTimer *tmrProgresso;
    QMenu *pmnProcura;
    QAction *F121;

    TADOIBQuery *qryVdFilial, *qryEmpresa, *qryValidEmpr, *qryInscrEstad, *qryVdSerieNF;
    TADOIBQuery *qryFilial, *qrySerieNF;
    TDataSource *dtsFilial, *dtsEmpresa, *dtsSerieNF;

    // Every row of the run read so far, NRSEQ order; DSRESULTADO is the
    // screen's own (what applying the row answered).
    TClientDataSet *cdsDiferencas;
    TDiferencasModel *mdlDiferencas;

    // Rows asked for in one LinhasConciliacao call.
    static constexpr int TamanhoPagina = 500;

private:
    void BuildLayout();
    void DefineQueries();
    // The filter's controls and queries for the checks both screens share.
    TErpFilter Filtro() const;
    void DefineFields();
    void ConnectEvents();
    void LoadMessages();
    QString Msg(const QString &key) const;
    QString MsgS(const QString &key, const QStringList &values) const;
    static QString Coluna(TDataSet *dataSet, const char *name);

    QString Campo(int linhaDados, const char *nome) const;
    bool Aplicavel(int linhaDados) const;
    int QuantidadeAplicaveis() const;
    void MostraQuantidades();
    void LimpaDiferencas();
    void MostraProgresso(const TDataPacket &progresso);
    // Reads a page of the run's rows from the cursor; false once the screen
    // holds every row the server lists.
    bool LeLinhas();
    void JuntaLinhas(const TDataPacket &pagina);
    void EncerraAcompanhamento();
    void HabilitaFiltro(bool habilitado);
    void AtualizaBotoes();
    // The apply's answers on their rows: how many were applied, how many not.
    std::pair<int, int> MarcaResultados(const TDataPacket &resultados);
    QString NomeArquivoSugerido() const;

    // Runs one exchange with the server. The connection carries one call
    // at a time: a look the timer asks for meanwhile waits for the next tick.
    template <class F>
    auto Chamada(F &&call)
    {
        struct Restaura {
            bool &flag;
            bool antes;
            ~Restaura() { flag = antes; }
        } restaura{m_ocupado, m_ocupado};
        m_ocupado = true;
        return call();
    }

    QString m_nrConciliacao;
    bool m_emAndamento = false;
    bool m_juntou = false;       // the server joined a run already going
    bool m_ocupado = false;      // an exchange with the server is under way
    TDataPacket m_linhas;        // cdsDiferencas' content, in NRSEQ order
    QHash<QString, int> m_porSeq; // NRSEQ -> row of m_linhas
    int m_cursor = 0;            // where the next page of the server's list starts
    int m_recuo = 1;             // pages to read again when rows came in behind the cursor
};

// Module-level state of the screen unit.
extern QPointer<TfrmConciliacao> frmConciliacao;
extern bool boIdCriadoConciliacao;

void CriaConciliacao();

// Unit table entries.
void Cli_kvt83010_Initialization();
void Cli_kvt83010_Finalization();

// A language resource file that replaces the built-in message table.
void Cli_kvt83010_SetLanguageResource(const QString &path);
QStringList Cli_kvt83010_Messages();

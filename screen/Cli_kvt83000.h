#pragma once

#include <QPointer>
#include <QString>

#include <memory>

#include "baseform.h"

class QAction;
class QMenu;
class TADOIBQuery;
class TBtnPesquisa;
class TClientDataSet;
class TDataSet;
class TDataSource;
class TDateEditPlus;
class TEditPlus;
class TField;
class TNetConnection;
class TReply;
struct TErpFilter;

namespace Ui {
class frmSituacaoContent;
}

// "Consulta Situação Nota Fiscal Eletrônica": asks the tax authority,
// through the application server, for the record of one NF-e and brings
// the status stored in the ERP up to date.
class TfrmSituacao : public TfrmDadosRel {
    Q_OBJECT
public:
    explicit TfrmSituacao(QWidget *owner = nullptr);
    ~TfrmSituacao() override;

    // Shell
    void FormCreate(QObject *Sender);
    void FormShow(QObject *Sender);
    void FormKeyDown(QObject *Sender, quint16 &Key, Qt::KeyboardModifiers Shift);
    void FormClose(QObject *Sender, TCloseAction &Action);
    void netSituacaoBeforeConnect(QObject *Sender);

    // Filter checks; true makes an empty field an error.
    void Vd_Filial(bool obrigatorio);
    void Vd_Empresa(bool obrigatorio);
    void Vd_Inscricao(bool obrigatorio);
    void Vd_Serie(bool obrigatorio);
    void Vd_DataIni(bool obrigatorio);
    void Vd_DataFin(bool obrigatorio);
    void Vd_NotaFiscal(bool obrigatorio);

    void medCdFilialExit(QObject *Sender);
    void medCdEmpresaExit(QObject *Sender);
    void edtCdSerieExit(QObject *Sender);
    void depDtInicialExit(QObject *Sender);
    void depDtFinalExit(QObject *Sender);
    void medNotaFiscalExit(QObject *Sender);
    void edtCdSerieKeyPress(QObject *Sender, QChar &Key);
    void medCdFilialChange(QObject *Sender);
    void medCdEmpresaChange(QObject *Sender);
    void edtCdInscEstaChange(QObject *Sender);
    void edtCdSerieChange(QObject *Sender);
    void medNotaFiscalChange(QObject *Sender);
    void F121Click(QObject *Sender);

    // Lookups
    void btpFilialBeforePesq(QObject *Sender, bool &Proceed);
    void btpEmpresaBeforePesq(QObject *Sender, bool &Proceed);
    void btpSerieBeforePesq(QObject *Sender, bool &Proceed);
    void btpFilialAfterPesq(QObject *Sender);
    void btpEmpresaAfterPesq(QObject *Sender);
    void btpSerieAfterPesq(QObject *Sender);
    void btnNotaFiscalClick(QObject *Sender);

    // Confirm and the result pages
    void sbtPrintClick(QObject *Sender);
    void cdsAutorizacaoCDAMBIENTEGetText(TField *Sender, QString &Text, bool DisplayText);
    void cdsCartaCorrecaoCDAMBIENTEGetText(TField *Sender, QString &Text, bool DisplayText);
    void cdsCancelamentoCDAMBIENTEGetText(TField *Sender, QString &Text, bool DisplayText);

    // Components
    std::unique_ptr<Ui::frmSituacaoContent> ui;
    TEditPlus *medCdFilial, *edtNmFilial, *medCdEmpresa, *edtNmEmpresa, *edtCdInscEsta,
        *edtInscMuni, *edtCdSerie, *medNotaFiscal, *medChAcesso;
    TDateEditPlus *depDtInicial, *depDtFinal;
    TBtnPesquisa *btpFilial, *btpEmpresa, *btpSerie, *btnNotaFiscal;

    TNetConnection *netSituacao;
    QMenu *pmnProcura;
    QAction *F121;

    TADOIBQuery *qryVdFilial, *qryEmpresa, *qryValidEmpr, *qryInscrEstad, *qryVdSerieNF;
    TADOIBQuery *qryFilial, *qrySerieNF, *qrySerieRelac;
    TDataSource *dtsFilial, *dtsEmpresa, *dtsSerieNF;

    TClientDataSet *cdsNotaFiscal, *cdsAutorizacao, *cdsCartaCorrecao, *cdsCancelamento;
    TDataSource *dtsNotaFiscal, *dtsAutorizacao, *dtsCartaCorrecao, *dtsCancelamento;

private:
    void DefineQueries();
    // The filter's controls and queries for the checks both screens share.
    TErpFilter Filtro() const;
    void DefineDataSets();
    void DefineFields();
    void ConnectEvents();
    void LoadMessages();
    QString Msg(const QString &key) const;
    // The named column of the data set's current row, as text.
    static QString Coluna(TDataSet *dataSet, const char *name);

    void ListaNotaFiscal(const QString &modo, QString &chave);
    void PreparaResultados();
    void CarregaResultado(TClientDataSet *dataSet, const TReply &packet, QWidget *page);
    TReply ConcluiLote();
    void ConcluiLoteNaoConsta();
    void ConcluiLoteAtualizado();
    void AtualizaSituacao(const TReply &situacao);
    void AmbienteGetText(TClientDataSet *dataSet, TField *Sender, QString &Text);
};

// Module-level state of the screen unit.
extern QPointer<TfrmSituacao> frmSituacao;
extern bool boIdCriado;

void CriaSituacao();

// Unit table entries.
void Cli_kvt83000_Initialization();
void Cli_kvt83000_Finalization();

// A language resource file that replaces the built-in message table.
void Cli_kvt83000_SetLanguageResource(const QString &path);
QStringList Cli_kvt83000_Messages();

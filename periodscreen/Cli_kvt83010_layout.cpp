// The screen's visual components: the filter, the run's progress and the
// grid of differences, with the settings of each.
#include "Cli_kvt83010.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "btnpesquisa.h"
#include "dataset.h"
#include "dateeditplus.h"
#include "diferencasmodel.h"
#include "editplus.h"
#include "erpfilter.h"

namespace {

// Returns the pointer it was given with its own type kept, so a widget can be created, named and
// assigned in one expression. The name is read as Latin-1, so plain ASCII names pass unchanged.
template <class W>
W *Named(W *widget, const char *name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

QLabel *NewLabel(QWidget *parent, const char *name, const QString &text)
{
    return Named(new QLabel(text, parent), name);
}

// The width comes from the font: chars digits plus two spare ones and 8 pixels of frame, so chars
// = 4 gives six digit widths plus 8. It sets only the width and does not limit what can be typed;
// a field that needs a limit sets its own maximum length. A read-only edit is also disabled, which
// keeps the focus out of it.
TEditPlus *NewEdit(QWidget *parent, const char *name, int chars, bool readOnly = false)
{
    auto *edit = Named(new TEditPlus(parent), name);
    edit->setFixedWidth(edit->fontMetrics().horizontalAdvance(QLatin1Char('0')) * (chars + 2) + 8);
    if (readOnly) {
        edit->setReadOnly(true);
        edit->setEnabled(false);
    }
    return edit;
}

TBtnPesquisa *NewLookup(QWidget *parent, const char *name)
{
    return Named(new TBtnPesquisa(parent), name);
}

QCheckBox *NewCheck(QWidget *parent, const char *name, const QString &text)
{
    return Named(new QCheckBox(text, parent), name);
}

// The icon is painted here, so the screen needs no image file for it. The pixmap must be filled
// with transparent first, since a new QPixmap starts with undefined contents.
QIcon CancelIcon()
{
    QPixmap pix(24, 24);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    // The strokes run from 6 to 18, and the round caps of a 3.5 pen add 1.75 at each end, so the
    // cross covers about 4.25 to 19.75 and stays inside the 24 pixels.
    p.setPen(QPen(QColor(180, 30, 30), 3.5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(6, 6), QPointF(18, 18));
    p.drawLine(QPointF(18, 6), QPointF(6, 18));
    return QIcon(pix);
}

// Puts the label in column 0 and an empty horizontal line in column 1, and returns the line for
// the caller to fill from left to right. The labels therefore align between rows while the fields
// inside the lines do not have to. The grid owns the line once it is added.
QHBoxLayout *Row(QGridLayout *grid, int row, QWidget *label)
{
    grid->addWidget(label, row, 0);
    auto *line = new QHBoxLayout;
    line->setSpacing(4);
    grid->addLayout(line, row, 1);
    return line;
}

} // namespace

// The toolbar, its buttons and grbDadosRel must exist before this runs. DefineFields comes after
// it, because it fills cmbTipo and gives grdDiferencas its model, and both are created here.
void TfrmConciliacao::BuildLayout()
{
    sbtPrint->setText(QStringLiteral("Iniciar"));
    sbtPrint->setToolTip(QStringLiteral("Iniciar a conciliação do período"));
    sbtCancelar = Named(new QToolButton(tlbPadrao), "sbtCancelar");
    sbtCancelar->setText(QStringLiteral("Cancelar"));
    sbtCancelar->setToolTip(QStringLiteral("Cancelar a conciliação em andamento"));
    sbtCancelar->setIcon(CancelIcon());
    sbtCancelar->setIconSize(QSize(24, 24));
    sbtCancelar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    // A click on the button leaves the focus in the field that has it.
    sbtCancelar->setFocusPolicy(Qt::NoFocus);
    sbtCancelar->setAutoRaise(true);
    // A toolbar places its widgets through actions, so the exit button is looked up by the action
    // that holds it and the cancel button goes in just before that one. If no action holds
    // sbtSair, the button stays a child of the toolbar without a place in its layout.
    for (QAction *action : tlbPadrao->actions()) {
        if (tlbPadrao->widgetForAction(action) == sbtSair) {
            tlbPadrao->insertWidget(action, sbtCancelar);
            break;
        }
    }

    pnlConteudo = Named(new QWidget(grbDadosRel), "pnlConteudo");
    // A widget takes only one layout and Qt refuses a second, so one is created only when the
    // group box has none. Passing the group box to the constructor installs it.
    if (!grbDadosRel->layout())
        new QVBoxLayout(grbDadosRel);
    grbDadosRel->layout()->addWidget(pnlConteudo);
    auto *conteudo = new QVBoxLayout(pnlConteudo);
    conteudo->setContentsMargins(4, 4, 4, 4);

    // The filter
    grbFiltro = Named(new QGroupBox(QStringLiteral("Filtro"), pnlConteudo), "grbFiltro");
    auto *filtro = new QGridLayout(grbFiltro);
    filtro->setColumnStretch(3, 1);

    lblFilial = NewLabel(grbFiltro, "lblFilial", QStringLiteral("Filial"));
    medCdFilial = NewEdit(grbFiltro, "medCdFilial", 4);
    btpFilial = NewLookup(grbFiltro, "btpFilial");
    edtNmFilial = Named(new TEditPlus(grbFiltro), "edtNmFilial");
    // The name is filled by code and not typed, so it is read-only and disabled. medCdFilialChange
    // clears it as soon as the code changes, so an old name does not stay beside a new code.
    edtNmFilial->setReadOnly(true);
    edtNmFilial->setEnabled(false);
    QHBoxLayout *line = Row(filtro, 0, lblFilial);
    line->addWidget(medCdFilial);
    line->addWidget(btpFilial);
    // The stretch of 1 gives the name whatever width the code and the lookup button leave over.
    line->addWidget(edtNmFilial, 1);

    lblEmpresa = NewLabel(grbFiltro, "lblEmpresa", QStringLiteral("Empresa"));
    medCdEmpresa = NewEdit(grbFiltro, "medCdEmpresa", 4);
    btpEmpresa = NewLookup(grbFiltro, "btpEmpresa");
    edtNmEmpresa = Named(new TEditPlus(grbFiltro), "edtNmEmpresa");
    edtNmEmpresa->setReadOnly(true);
    edtNmEmpresa->setEnabled(false);
    line = Row(filtro, 1, lblEmpresa);
    line->addWidget(medCdEmpresa);
    line->addWidget(btpEmpresa);
    line->addWidget(edtNmEmpresa, 1);

    lblInscEsta = NewLabel(grbFiltro, "lblInscEsta", QStringLiteral("Inscrição estadual"));
    // The registrations are shown but not typed. FormShow fills them, and a change of company
    // clears the state one, whose own change handler clears the municipal one and the series.
    edtCdInscEsta = NewEdit(grbFiltro, "edtCdInscEsta", 16, true);
    lblInscMuni = NewLabel(grbFiltro, "lblInscMuni", QStringLiteral("Inscrição municipal"));
    edtInscMuni = NewEdit(grbFiltro, "edtInscMuni", 16, true);
    line = Row(filtro, 2, lblInscEsta);
    line->addWidget(edtCdInscEsta);
    line->addSpacing(12);
    line->addWidget(lblInscMuni);
    line->addWidget(edtInscMuni);
    line->addStretch(1);

    lblSerie = NewLabel(grbFiltro, "lblSerie", QStringLiteral("Série"));
    edtCdSerie = NewEdit(grbFiltro, "edtCdSerie", 5);
    // The limit matches the size of CDSERIE in DefineFields. The 5 passed to NewEdit only sets the
    // width.
    edtCdSerie->setMaxLength(5);
    btpSerie = NewLookup(grbFiltro, "btpSerie");
    // States the rule that Vd_Serie applies: a blank series passes the check without a search.
    lblSerieTodas = NewLabel(grbFiltro, "lblSerieTodas", QStringLiteral("(em branco: todas as séries)"));
    lblPeriodo = NewLabel(grbFiltro, "lblPeriodo", QStringLiteral("Emissão de"));
    depDtInicial = Named(new TDateEditPlus(grbFiltro), "depDtInicial");
    lblPeriodoAte = NewLabel(grbFiltro, "lblPeriodoAte", QStringLiteral("até"));
    depDtFinal = Named(new TDateEditPlus(grbFiltro), "depDtFinal");
    line = Row(filtro, 3, lblSerie);
    line->addWidget(edtCdSerie);
    line->addWidget(btpSerie);
    line->addWidget(lblSerieTodas);
    line->addSpacing(24);
    line->addWidget(lblPeriodo);
    line->addWidget(depDtInicial);
    line->addWidget(lblPeriodoAte);
    line->addWidget(depDtFinal);
    // The stretch at the end takes the spare width, so the fields keep their size and stay at the
    // left.
    line->addStretch(1);

    lblSituacoes = NewLabel(grbFiltro, "lblSituacoes", QStringLiteral("Situações a conferir"));
    // The boxes carry only texts here. FormShow sets the initial marks, and Situacoes turns the
    // marked ones into the letters sent to the server; a new status needs an entry in both places.
    chkTransmitida = NewCheck(grbFiltro, "chkTransmitida", QStringLiteral("Transmitida"));
    chkRejeitada = NewCheck(grbFiltro, "chkRejeitada", QStringLiteral("Rejeitada"));
    chkPendente = NewCheck(grbFiltro, "chkPendente", QStringLiteral("Pendente"));
    chkAceita = NewCheck(grbFiltro, "chkAceita", QStringLiteral("Aceita"));
    chkDenegada = NewCheck(grbFiltro, "chkDenegada", QStringLiteral("Denegada"));
    chkCancelada = NewCheck(grbFiltro, "chkCancelada", QStringLiteral("Cancelada"));
    chkAceita->setToolTip(QStringLiteral("Aceitas no sistema: encontra as canceladas na SEFAZ"));
    line = Row(filtro, 4, lblSituacoes);
    for (QCheckBox *box : {chkTransmitida, chkRejeitada, chkPendente, chkAceita, chkDenegada, chkCancelada})
        line->addWidget(box);
    line->addStretch(1);
    conteudo->addWidget(grbFiltro);

    // The run's progress
    auto *grbAndamento = Named(new QGroupBox(QStringLiteral("Andamento"), pnlConteudo), "grbAndamento");
    auto *andamento = new QGridLayout(grbAndamento);
    pgbConsultas = Named(new QProgressBar(grbAndamento), "pgbConsultas");
    pgbConsultas->setTextVisible(true);
    pgbConsultas->setMinimumWidth(360);
    // The run's labels start empty. LimpaDiferencas and MostraProgresso write them, so a text set
    // here would be lost at the first start.
    lblSituacao = NewLabel(grbAndamento, "lblSituacao", QString());
    lblDiferencas = NewLabel(grbAndamento, "lblDiferencas", QString());
    lblSemChave = NewLabel(grbAndamento, "lblSemChave", QString());
    lblTempoRestante = NewLabel(grbAndamento, "lblTempoRestante", QString());
    lblAviso = NewLabel(grbAndamento, "lblAviso", QString());
    // The warning text comes from the server and its length is not known here. It wraps, and
    // further down it gets a row of its own across both columns.
    lblAviso->setWordWrap(true);
    // Takes a copy of the label's palette, changes one role and sets it back, so the other colours
    // stay those of the style. A label draws its text with WindowText.
    QPalette aviso = lblAviso->palette();
    aviso.setColor(QPalette::WindowText, QColor(170, 40, 20));
    lblAviso->setPalette(aviso);
    andamento->addWidget(pgbConsultas, 0, 0);
    andamento->addWidget(lblTempoRestante, 0, 1);
    andamento->addWidget(lblSituacao, 1, 0);
    auto *contagens = new QHBoxLayout;
    contagens->addWidget(lblDiferencas);
    contagens->addSpacing(16);
    contagens->addWidget(lblSemChave);
    contagens->addStretch(1);
    andamento->addLayout(contagens, 1, 1);
    andamento->addWidget(lblAviso, 2, 0, 1, 2);
    andamento->setColumnStretch(0, 1);
    andamento->setColumnStretch(1, 1);
    conteudo->addWidget(grbAndamento);

    // The differences
    auto *grbDiferencas = Named(new QGroupBox(QStringLiteral("Diferenças"), pnlConteudo), "grbDiferencas");
    auto *diferencas = new QVBoxLayout(grbDiferencas);
    auto *topo = new QHBoxLayout;
    lblTipo = NewLabel(grbDiferencas, "lblTipo", QStringLiteral("Mostrar"));
    cmbTipo = Named(new QComboBox(grbDiferencas), "cmbTipo");
    // The item texts carry counts that change while rows arrive. Sizing the box by a fixed number
    // of characters instead of by its contents keeps it from changing width during a run.
    cmbTipo->setMinimumContentsLength(28);
    cmbTipo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    lblExibidas = NewLabel(grbDiferencas, "lblExibidas", QString());
    lblExibidas->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Reserves room for a count of six digits, measured on a sample text, so the label does not
    // shift as the number grows. It is a minimum, so a longer text can still widen it.
    lblExibidas->setMinimumWidth(lblExibidas->fontMetrics().horizontalAdvance(QStringLiteral("999.999 diferença(s) na lista")) + 8);
    topo->addWidget(lblTipo);
    topo->addWidget(cmbTipo);
    topo->addStretch(1);
    topo->addWidget(lblExibidas);
    diferencas->addLayout(topo);

    grdDiferencas = Named(new QTableView(grbDiferencas), "grdDiferencas");
    grdDiferencas->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Several rows can be marked at once, which the update of the selected ones needs. Whole rows
    // are selected because a difference is one row.
    grdDiferencas->setSelectionMode(QAbstractItemView::ExtendedSelection);
    grdDiferencas->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grdDiferencas->setAlternatingRowColors(true);
    grdDiferencas->setWordWrap(false);
    // Wrapping is off and the row height is one text line plus 6 pixels, so a long text in the
    // change or result column does not make its row taller.
    grdDiferencas->verticalHeader()->setDefaultSectionSize(grdDiferencas->fontMetrics().height() + 6);
    grdDiferencas->horizontalHeader()->setStretchLastSection(true);
    grdDiferencas->setMinimumSize(940, 200);
    // The grid takes the spare height inside its group, and the group takes that of the panel
    // through the stretch given to it below. The filter and the progress keep their natural height
    // when the window grows.
    diferencas->addWidget(grdDiferencas, 1);

    auto *base = new QHBoxLayout;
    // The buttons are created enabled; AtualizaBotoes sets their state from the rows on the
    // screen.
    btnSelecionarAlteracoes = Named(new QPushButton(QStringLiteral("Selecionar alterações oferecidas"), grbDiferencas),
                                    "btnSelecionarAlteracoes");
    btnAtualizar = Named(new QPushButton(QStringLiteral("Atualizar selecionadas"), grbDiferencas), "btnAtualizar");
    btnExportar = Named(new QPushButton(QStringLiteral("Exportar CSV..."), grbDiferencas), "btnExportar");
    base->addWidget(btnSelecionarAlteracoes);
    base->addStretch(1);
    base->addWidget(btnAtualizar);
    base->addWidget(btnExportar);
    diferencas->addLayout(base);
    conteudo->addWidget(grbDiferencas, 1);

    // Each call places its second widget right after the first, so the pairs must be given in
    // chain order. The read-only registrations are left out because they cannot take the focus.
    setTabOrder(medCdFilial, medCdEmpresa);
    setTabOrder(medCdEmpresa, edtCdSerie);
    setTabOrder(edtCdSerie, depDtInicial);
    setTabOrder(depDtInicial, depDtFinal);
    setTabOrder(depDtFinal, chkTransmitida);
}

// The order matters: the data set gets its fields first, m_linhas copies them, and then the model
// is built on the data set and given to the grid.
void TfrmConciliacao::DefineFields()
{
    ErpFilter_DefineFields(Filtro());

    // The item with empty data stands for every type. All texts are left empty here because
    // MostraQuantidades builds them from the item data together with the counts.
    cmbTipo->addItem(QString(), QString());
    for (const char *tipo : {"A", "N", "D", "S", "E"})
        cmbTipo->addItem(QString(), QString::fromLatin1(tipo));

    const auto S = TFieldKind::String;
    const auto M = TFieldKind::Memo;
    cdsDiferencas = new TClientDataSet(this);
    cdsDiferencas->setObjectName(QStringLiteral("cdsDiferencas"));
    // The key by which JuntaLinhas recognises a row it already has. It is stored as text, so
    // sorting has to convert it to a number.
    cdsDiferencas->AddField(QStringLiteral("NRSEQ"), S, 10);
    cdsDiferencas->AddField(QStringLiteral("CDFILIAL"), S, 4);
    cdsDiferencas->AddField(QStringLiteral("NRLANCTONF"), S, 10);
    cdsDiferencas->AddField(QStringLiteral("NRNOTAFISCALELE"), S, 9);
    cdsDiferencas->AddField(QStringLiteral("CDSERIE"), S, 5);
    cdsDiferencas->AddField(QStringLiteral("DTEMISSAO"), S, 10);
    cdsDiferencas->AddField(QStringLiteral("IDSTATUSNFE"), S, 1);
    cdsDiferencas->AddField(QStringLiteral("NMSTATUSNFE"), S, 30);
    cdsDiferencas->AddField(QStringLiteral("IDSTATUSSEFAZ"), S, 1);
    cdsDiferencas->AddField(QStringLiteral("CDSTATUSSEFAZ"), S, 3);
    cdsDiferencas->AddField(QStringLiteral("CDPROTOCOLO"), S, 15);
    cdsDiferencas->AddField(QStringLiteral("IDTIPO"), S, 1);
    cdsDiferencas->AddField(QStringLiteral("DSALTERACAO"), M, 255);
    cdsDiferencas->AddField(QStringLiteral("IDAPLICADA"), S, 1);
    cdsDiferencas->AddField(QStringLiteral("DSRESULTADO"), M, 255);
    // m_linhas must have the same fields in the same order as the data set, since it is handed
    // over whole through SetData. Copying them from the data set keeps one list to maintain: a
    // field added above appears in both.
    for (TField *field : cdsDiferencas->Fields())
        m_linhas.fields.append({field->FieldName(), field->Kind(), field->Size()});

    // Makes a reader for one field. The name is captured as a QString of its own, so the reader
    // can outlive this method inside the model, and the field is looked up by name at each call,
    // so the order of the fields does not matter.
    const auto campo = [](const char *nome) {
        return [nome = QString::fromLatin1(nome)](const TDataSet &dataSet, int linha) {
            return dataSet.Value(linha, dataSet.FieldIndex(dataSet.FindField(nome)));
        };
    };
    // The stored status with the name the server read; the authority's
    // with the name of its letter in the message table.
    const auto armazenada = [letra = campo("IDSTATUSNFE"), nome = campo("NMSTATUSNFE")](const TDataSet &d, int linha) {
        const QString codigo = letra(d, linha);
        const QString descricao = nome(d, linha);
        // Code A with the name Aceita shows as "A - Aceita". When either is missing only the code
        // is shown, which is empty if there is no code.
        return codigo.isEmpty() || descricao.isEmpty() ? codigo : codigo + QStringLiteral(" - ") + descricao;
    };
    const auto sefaz = [this, letra = campo("IDSTATUSSEFAZ")](const TDataSet &d, int linha) {
        const QString codigo = letra(d, linha);
        const QString descricao = codigo.isEmpty() ? QString() : Msg(codigo);
        // A letter without a text of its own leaves the cell blank, including when the lookup
        // gives back the letter itself. This differs from the stored status, which falls back to
        // its bare code.
        return descricao.isEmpty() || descricao == codigo ? QString() : codigo + QStringLiteral(" - ") + descricao;
    };
    QList<TDiferencasModel::Coluna> colunas = {
        {QStringLiteral("Número"), campo("NRNOTAFISCALELE")},
        {QStringLiteral("Série"), campo("CDSERIE")},
        {QStringLiteral("Emissão"), campo("DTEMISSAO")},
        {QStringLiteral("Situação no sistema"), armazenada},
        {QStringLiteral("Situação na SEFAZ"), sefaz},
        {QStringLiteral("Cód. SEFAZ"), campo("CDSTATUSSEFAZ")},
        {QStringLiteral("Protocolo"), campo("CDPROTOCOLO")},
        {QStringLiteral("Diferença"),
         [this, tipo = campo("IDTIPO")](const TDataSet &d, int linha) {
             // The same message keys as in the cmbTipo items, so the type has one name in the grid
             // and in the list: type A reads Tipo_A in both.
             return Msg(QStringLiteral("Tipo_") + tipo(d, linha));
         }},
        {QStringLiteral("Alteração / observação"), campo("DSALTERACAO")},
        {QStringLiteral("Resultado"),
         [this, aplicada = campo("IDAPLICADA"), resultado = campo("DSRESULTADO")](const TDataSet &d, int linha) {
             // A result text takes precedence. Only when it is empty and the row is marked S does
             // the general text for an applied change appear; otherwise the cell stays empty.
             const QString texto = resultado(d, linha);
             if (texto.isEmpty() && aplicada(d, linha) == QLatin1String("S"))
                 return Msg(QStringLiteral("Aplicada"));
             return texto;
         }},
    };
    // The columns are moved into the call, so colunas must not be used after this line.
    mdlDiferencas = new TDiferencasModel(*cdsDiferencas, std::move(colunas), this);
    mdlDiferencas->setObjectName(QStringLiteral("mdlDiferencas"));
    // The model has to be set before the widths: without it the header has no sections and setting
    // a width does nothing.
    grdDiferencas->setModel(mdlDiferencas);
    const int digit = grdDiferencas->fontMetrics().horizontalAdvance(QLatin1Char('0'));
    // Widths in digits of the grid's font, in the order of the columns above, plus 12 pixels each;
    // with digits of 7 pixels the first column gets 82. The tenth column has no entry because the
    // last one stretches. A column inserted above needs its width at the same position.
    const int widths[] = {10, 5, 10, 18, 17, 9, 15, 18, 40};
    for (int column = 0; column < int(std::size(widths)); ++column)
        grdDiferencas->setColumnWidth(column, digit * widths[column] + 12);
}

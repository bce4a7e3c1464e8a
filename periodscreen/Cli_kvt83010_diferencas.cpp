// The grid of differences: its filter by kind, applying the selected rows'
// changes at the server and the export to CSV.
#include "Cli_kvt83010.h"

#include <QComboBox>
#include <QDir>
#include <QHash>
#include <QItemSelectionModel>
#include <QLocale>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTableView>

#include <algorithm>

#include "busy.h"
#include "checkresult.h"
#include "csvexport.h"
#include "dataset.h"
#include "dateeditplus.h"
#include "dialogs.h"
#include "diferencasmodel.h"
#include "editplus.h"
#include "hostsession.h"
#include "periodservice.h"

namespace {

// Formats with Brazilian digit grouping whatever the system's locale: 1234 becomes "1.234".
QString Numero(qint64 valor)
{
    return QLocale(QLocale::Portuguese, QLocale::Brazil).toString(valor);
}

} // namespace

// linhaDados is a row of cdsDiferencas, not of the filtered grid. An unknown column gives an empty
// text, so the comparisons in Aplicavel simply fail for it.
QString TfrmConciliacao::Campo(int linhaDados, const char *nome) const
{
    const TField *field = cdsDiferencas->FindField(QString::fromLatin1(nome));
    return field ? cdsDiferencas->Value(linhaDados, cdsDiferencas->FieldIndex(field)) : QString();
}

// A row with a change offered that nobody applied yet: the authority's
// status where the status screen would offer it, or a transmitted invoice
// the authority does not hold, which becomes rejected.
bool TfrmConciliacao::Aplicavel(int linhaDados) const
{
    // Tested first, so that a row already applied is never counted, selected or sent again,
    // whatever its kind. Of the rest, kind "N" qualifies with stored status "T" but not with "R".
    if (Campo(linhaDados, "IDAPLICADA") == QLatin1String("S"))
        return false;
    const QString tipo = Campo(linhaDados, "IDTIPO");
    return tipo == QLatin1String("A")
        || (tipo == QLatin1String("N") && Campo(linhaDados, "IDSTATUSNFE") == QLatin1String("T"));
}

// Counts over the whole data set, including rows the kind filter hides from the grid.
int TfrmConciliacao::QuantidadeAplicaveis() const
{
    int quantidade = 0;
    for (int linha = 0; linha < cdsDiferencas->RecordCount(); ++linha)
        if (Aplicavel(linha))
            ++quantidade;
    return quantidade;
}

void TfrmConciliacao::cmbTipoChange(QObject *)
{
    mdlDiferencas->SetTipo(cmbTipo->currentData().toString());
    MostraQuantidades();
}

void TfrmConciliacao::btnSelecionarAlteracoesClick(QObject *)
{
    QItemSelection selecao;
    // Walks the rows the filter shows and maps each to its data row for the test. Each range spans
    // all columns because selectedRows, which btnAtualizarClick reads, reports only rows selected
    // in every column.
    for (int row = 0; row < mdlDiferencas->rowCount(); ++row)
        if (Aplicavel(mdlDiferencas->LinhaDados(row)))
            selecao.select(mdlDiferencas->index(row, 0), mdlDiferencas->index(row, mdlDiferencas->columnCount() - 1));
    grdDiferencas->selectionModel()->select(selecao, QItemSelectionModel::ClearAndSelect);
    grdDiferencas->setFocus(Qt::OtherFocusReason);
}

void TfrmConciliacao::btnAtualizarClick(QObject *)
{
    QList<int> selecionadas;
    for (const QModelIndex &index : grdDiferencas->selectionModel()->selectedRows())
        selecionadas << index.row();
    if (selecionadas.isEmpty())
        MensErro(Msg(QStringLiteral("Sele_Nenhuma")), true);
    // The selection model promises no order, so sorting makes the keys go out in the order of the
    // grid.
    std::sort(selecionadas.begin(), selecionadas.end());
    QStringList seqs;
    for (int row : selecionadas) {
        const int linha = mdlDiferencas->LinhaDados(row);
        // The operator may select any rows; those without a change to apply are left out. With ten
        // selected and three applicable, the question below speaks of three.
        if (Aplicavel(linha))
            seqs << Campo(linha, "NRSEQ");
    }
    if (seqs.isEmpty())
        MensErro(Msg(QStringLiteral("Sele_SemAlteracao")), true);
    if (MessageDlg(MsgS(QStringLiteral("Conf_Atualiza"), {Numero(seqs.size())}), mtConfirmation, mbYes | mbNo, 0)
        != mrYes)
        return;

    TReply aplicacao;
    ActiveShowAvi(this, 6, Msg(QStringLiteral("Atualizando")));
    // The busy window must come down on both paths, and before the exception travels on, or it
    // would stay over the screen. Chamada restores its own flag in a destructor, so that part
    // needs no handling here.
    try {
        aplicacao = Chamada([&] {
            TConciliacaoService service(*netConciliacao);
            // The keys travel as one text, such as "3,7,12", together with the run's number.
            return CheckResultServ(
                service.AplicaConciliacao(HostSession::Operador(), m_nrConciliacao, seqs.join(QLatin1Char(','))),
                true, 0);
        });
        DeactiveShowAvi();
    } catch (...) {
        DeactiveShowAvi();
        throw;
    }
    // Item 0 tells how to read item 1: with "S" it is a packet with one answer per row, otherwise
    // the text of the error.
    if (aplicacao.Item(0).AsString() != QLatin1String("S"))
        MensErro(aplicacao.Item(1).AsString(), true);
    const auto [atualizadas, recusadas] = MarcaResultados(aplicacao.Item(1).AsPacket());

    QString texto = MsgS(QStringLiteral("Atualizadas"), {Numero(atualizadas)});
    if (recusadas > 0)
        texto += QStringLiteral("\r\n") + MsgS(QStringLiteral("NaoAtualizadas"), {Numero(recusadas)});
    MessageDlg(texto, recusadas > 0 ? mtWarning : mtInformation, mbOK, 0);
}

// Writes the server's answers into m_linhas, matching rows by NRSEQ, then reloads the data set
// from it. m_linhas must already have the IDAPLICADA and DSRESULTADO columns, with a value in
// every row, because both are assigned by position.
std::pair<int, int> TfrmConciliacao::MarcaResultados(const TDataPacket &resultados)
{
    const int seq = m_linhas.IndexOf(QStringLiteral("NRSEQ"));
    const int aplicada = m_linhas.IndexOf(QStringLiteral("IDAPLICADA"));
    const int texto = m_linhas.IndexOf(QStringLiteral("DSRESULTADO"));
    QHash<QString, int> porSeq;
    for (int linha = 0; linha < m_linhas.rows.size(); ++linha)
        porSeq.insert(m_linhas.rows[linha].value(seq), linha);

    const int rSeq = resultados.IndexOf(QStringLiteral("NRSEQ"));
    const int rResultado = resultados.IndexOf(QStringLiteral("IDRESULTADO"));
    const int rTexto = resultados.IndexOf(QStringLiteral("DSRESULTADO"));
    int atualizadas = 0;
    int recusadas = 0;
    for (const QStringList &resultado : resultados.rows) {
        const auto at = porSeq.constFind(resultado.value(rSeq));
        // An answer for a row the screen does not hold enters neither count, so the two may add up
        // to less than the number of answers.
        if (at == porSeq.constEnd())
            continue;
        QStringList &linha = m_linhas.rows[*at];
        const bool ok = resultado.value(rResultado) == QLatin1String("S");
        if (ok) {
            linha[aplicada] = QStringLiteral("S");
            ++atualizadas;
        } else {
            ++recusadas;
        }
        // Kept for applied and refused rows alike; an answer without the column clears any earlier
        // text.
        linha[texto] = rTexto >= 0 ? resultado.value(rTexto) : QString();
    }
    // Aplicavel reads cdsDiferencas, not m_linhas, so the marks count only after this reload. The
    // model and the buttons are refreshed after it for that reason.
    cdsDiferencas->SetData(m_linhas);
    mdlDiferencas->Atualiza();
    AtualizaBotoes();
    return {atualizadas, recusadas};
}

QByteArray TfrmConciliacao::DiferencasCsv() const
{
    QList<QStringList> linhas;
    linhas.reserve(mdlDiferencas->rowCount());
    for (int row = 0; row < mdlDiferencas->rowCount(); ++row) {
        QStringList campos;
        // Taking the texts from the model rather than the data set gives the file the grid's
        // filter, row order and columns.
        for (int column = 0; column < mdlDiferencas->columnCount(); ++column)
            campos << mdlDiferencas->Texto(row, column);
        linhas << campos;
    }
    return Csv::Planilha(mdlDiferencas->Titulos(), linhas);
}

QString TfrmConciliacao::NomeArquivoSugerido() const
{
    // Dashes in the dates keep the name valid as a file name, where slashes would read as folders.
    // Filling all three places in one call also keeps a "%" in the field's text from being taken
    // for a placeholder.
    const QString nome = QStringLiteral("conciliacao-nfe-%1-%2-a-%3.csv")
                             .arg(medCdFilial->Text(),
                                  depDtInicial->GetDate().toString(QStringLiteral("dd-MM-yyyy")),
                                  depDtFinal->GetDate().toString(QStringLiteral("dd-MM-yyyy")));
    const QString pasta = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // Without a documents folder the bare name is suggested.
    return pasta.isEmpty() ? nome : QDir(pasta).filePath(nome);
}

void TfrmConciliacao::btnExportarClick(QObject *)
{
    // The filtered rows decide: a kind without rows counts as nothing to export even when the run
    // has other differences.
    if (mdlDiferencas->rowCount() == 0)
        MensErro(Msg(QStringLiteral("Exporta_Vazio")), true);
    const QString arquivo = HostDialogs().SaveFileName(Msg(QStringLiteral("Exporta_Titulo")), NomeArquivoSugerido(),
                                                       Msg(QStringLiteral("Exporta_Filtro")));
    // An empty name means the operator gave up the dialog, so it ends without a message.
    if (arquivo.isEmpty())
        return;
    // QSaveFile writes to a temporary file and replaces the target only in commit, so a failed
    // export leaves an existing file as it was. The chain stops at the first failure, and commit
    // is reached only after a successful write.
    QSaveFile file(arquivo);
    if (!file.open(QIODevice::WriteOnly) || file.write(DiferencasCsv()) < 0 || !file.commit())
        MensErro(MsgS(QStringLiteral("Exporta_Erro"), {QDir::toNativeSeparators(arquivo), file.errorString()}), true);
    MessageDlg(MsgS(QStringLiteral("Exportado"), {Numero(mdlDiferencas->rowCount()), QDir::toNativeSeparators(arquivo)}),
               mtInformation, mbOK, 0);
}

// The run at the application server: Start (or join), following its
// progress with the timer, reading its rows, Cancel.
#include "Cli_kvt83010.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

#include "busy.h"
#include "checkresult.h"
#include "dataset.h"
#include "dateeditplus.h"
#include "dialogs.h"
#include "diferencasmodel.h"
#include "editplus.h"
#include "hostsession.h"
#include "periodservice.h"

namespace {

// Groups digits the Brazilian way whatever the locale of the machine: 12345 becomes 12.345.
QString Numero(qint64 valor)
{
    return QLocale(QLocale::Portuguese, QLocale::Brazil).toString(valor);
}

// Shows the two largest units and drops the rest, the second padded to two digits: 3725 seconds
// give "1 h 02 min", 125 give "2 min 05 s" and 59 give "59 s". Exactly 60 already counts as a
// minute and 3600 as an hour.
QString Duracao(qint64 segundos)
{
    if (segundos >= 3600)
        return QStringLiteral("%1 h %2 min").arg(segundos / 3600).arg((segundos % 3600) / 60, 2, 10, QLatin1Char('0'));
    if (segundos >= 60)
        return QStringLiteral("%1 min %2 s").arg(segundos / 60).arg(segundos % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1 s").arg(segundos);
}

// Reads from the first row only. A field the packet lacks, a packet without rows or a row that is
// too short all give an empty string, which the numeric callers then turn into 0.
QString Valor(const TDataPacket &packet, const char *campo)
{
    const int indice = packet.IndexOf(QString::fromLatin1(campo));
    return indice < 0 || packet.rows.isEmpty() ? QString() : packet.rows.first().value(indice);
}

// Pages of rows read in one look: the rest waits for the next one, so that
// a long list never holds the screen.
constexpr int PaginasPorVez = 4;

} // namespace

void TfrmConciliacao::sbtIniciarClick(QObject *)
{
    // A second start would clear the list and the number of the run being followed, so it is
    // ignored.
    if (m_emAndamento)
        return;
    depDtInicial->CheckValidDate();
    depDtFinal->CheckValidDate();
    // The checks go from branch to company, registrations and series, because a change in one
    // field clears those that depend on it.
    Vd_Filial(true);
    Vd_Empresa(true);
    Vd_Inscricao(true);
    Vd_Serie();
    Vd_DataIni(true);
    Vd_DataFin(true);
    Vd_Situacoes();

    TReply inicio;
    ActiveShowAvi(this, 6, Msg(QStringLiteral("Iniciando")));
    try {
        inicio = Chamada([&] {
            TConciliacaoService service(*netConciliacao);
            return CheckResultServ(
                service.IniciaConciliacao(HostSession::Operador(), medCdFilial->Text(), medCdEmpresa->Text(),
                                          edtCdInscEsta->Text(), edtInscMuni->Text(), edtCdSerie->Text().trimmed(),
                                          depDtInicial->GetDate(), depDtFinal->GetDate(), Situacoes()),
                true, 0);
        });
        // The animation is closed on both paths: here before any refusal is shown, and in the
        // handler before the error travels on.
        DeactiveShowAvi();
    } catch (...) {
        DeactiveShowAvi();
        throw;
    }
    // The first item decides what the second one is: with S it holds the run's number, otherwise
    // the message to show.
    if (inicio.Item(0).AsString() != QLatin1String("S"))
        MensErro(inicio.Item(1).AsString(), true);

    // Clearing waits until the server has accepted, so a refused start leaves the previous list on
    // the screen. It must also come before the next lines, because it empties m_nrConciliacao and
    // m_juntou.
    LimpaDiferencas();
    m_nrConciliacao = inicio.Item(1).AsString();
    // The third item is optional; a reply with only two counts as a run that was not joined.
    m_juntou = inicio.Count() > 2 && inicio.Item(2).AsString() == QLatin1String("S");
    m_emAndamento = true;
    HabilitaFiltro(false);
    AtualizaBotoes();
    // The first look is made at once. From then on Acompanha starts the timer itself for as long
    // as there is more to follow.
    Acompanha();
}

void TfrmConciliacao::tmrProgressoTimer(QObject *)
{
    Acompanha();
}

// One look at the run: shows the progress, reads a few pages of rows, then either ends the
// following or starts the timer for the next look.
void TfrmConciliacao::Acompanha()
{
    if (m_nrConciliacao.isEmpty())
        return;
    // While m_ocupado is set no call is made; the look is put off to the next tick instead of
    // being dropped, otherwise the following would stop here.
    if (m_ocupado) {
        tmrProgresso->start();
        return;
    }
    try {
        const bool terminou = Chamada([this] {
            TConciliacaoService service(*netConciliacao);
            const TReply progresso = CheckResultServ(service.ProgressoConciliacao(m_nrConciliacao), true, 0);
            if (progresso.Item(0).AsString() != QLatin1String("S"))
                MensErro(progresso.Item(1).AsString(), true);
            // The status is taken before the rows are read. The other way round, rows written
            // between the two calls could be missed just as the status turned final.
            const TDataPacket estado = progresso.Item(1).AsPacket();
            MostraProgresso(estado);

            bool restam = true;
            for (int pagina = 0; pagina < PaginasPorVez && restam; ++pagina)
                restam = LeLinhas();
            const QString situacao = Valor(estado, "IDSITUACAO");
            // A final status alone is not enough: if the four pages did not reach the end of the
            // list, the following goes on until the remaining rows are read.
            return !restam && (situacao == QLatin1String("C") || situacao == QLatin1String("F"));
        });
        if (terminou)
            EncerraAcompanhamento();
        else
            tmrProgresso->start();
    } catch (...) {
        // A look that failed stops the looking: one message, not one a
        // second. Start again joins the run where it is.
        if (m_emAndamento) {
            // Ending comes first because it frees the filter and the start button; the warning
            // then replaces whatever MostraProgresso had written in the label.
            EncerraAcompanhamento();
            lblAviso->setText(Msg(QStringLiteral("Acompanha_Falhou")));
        } else {
            tmrProgresso->stop();
        }
        throw;
    }
}

void TfrmConciliacao::MostraProgresso(const TDataPacket &progresso)
{
    const QString situacao = Valor(progresso, "IDSITUACAO");
    // Invoices without a key are never asked: they count apart, not as
    // queries still to come.
    const qint64 semChave = Valor(progresso, "QTSEMCHAVE").toLongLong();
    // With 120 invoices, 20 of them without a key, the total is 100. The lower bound keeps it from
    // going negative if the counts do not match.
    const qint64 total = qMax<qint64>(0, Valor(progresso, "QTTOTAL").toLongLong() - semChave);
    const qint64 consultadas = Valor(progresso, "QTCONSULTADAS").toLongLong();
    // QProgressBar shows a busy animation for a range of 0 to 0, so the maximum is at least 1. It
    // also ignores values outside its range, so the value is clamped: 130 of 100 fills the bar
    // while the text still says 130.
    pgbConsultas->setRange(0, int(qMax<qint64>(total, 1)));
    pgbConsultas->setValue(int(qBound<qint64>(0, consultadas, qMax<qint64>(total, 1))));
    pgbConsultas->setFormat(MsgS(QStringLiteral("Progresso"), {Numero(consultadas), Numero(total)}));

    QString texto = Msg(QStringLiteral("Sit_") + situacao);
    if (m_juntou)
        texto += QLatin1Char(' ') + Msg(QStringLiteral("Juntada"));
    lblSituacao->setText(texto);
    const bool encerrada = situacao == QLatin1String("F") || situacao == QLatin1String("C");
    lblDiferencas->setText(MsgS(encerrada ? QStringLiteral("Diferencas_Fim") : QStringLiteral("Diferencas"),
                                {Numero(Valor(progresso, "QTDIFERENCAS").toLongLong())}));
    lblSemChave->setText(MsgS(QStringLiteral("SemChave"), {Numero(semChave)}));

    bool conhecido = false;
    // An empty or non-numeric value leaves conhecido false. A remaining time of 0 is shown only
    // when all queries are done; 0 with 10 of 100 answered counts as not yet known.
    const qint64 restante = Valor(progresso, "QTSEGRESTANTES").toLongLong(&conhecido);
    // Before the first answers the server has no pace to estimate from.
    if (encerrada)
        lblTempoRestante->clear();
    else if (conhecido && (restante > 0 || consultadas >= total))
        lblTempoRestante->setText(MsgS(QStringLiteral("Tempo"), {Duracao(restante)}));
    else
        lblTempoRestante->setText(Msg(QStringLiteral("Tempo_Nd")));
    // Written at every look, so a warning the server no longer sends disappears.
    lblAviso->setText(Valor(progresso, "DSAVISO"));
}

// Reads one page at m_cursor and merges it. True means there is more to read now; false means the
// screen has caught up with the server's list for the moment, not that the run is over.
bool TfrmConciliacao::LeLinhas()
{
    TConciliacaoService service(*netConciliacao);
    const TReply linhas =
        CheckResultServ(service.LinhasConciliacao(m_nrConciliacao, m_cursor, TamanhoPagina, QString()), true, 0);
    if (linhas.Item(0).AsString() != QLatin1String("S"))
        MensErro(linhas.Item(1).AsString(), true);
    const TDataPacket pagina = linhas.Item(1).AsPacket();
    JuntaLinhas(pagina);
    if (pagina.rows.size() >= TamanhoPagina) {
        m_cursor += int(pagina.rows.size());
        return true;
    }
    // The end of the server's list, in invoice order. Invoices are answered
    // out of order, so a row may have come in behind the cursor: while the
    // list holds more rows than the screen, read again further back.
    const int tamanho = m_cursor + int(pagina.rows.size());
    if (tamanho > m_linhas.rows.size()) {
        // With pages of 100, cursor 300 and a last page of 40, the list holds 340. If the screen
        // has 338, reading resumes at 240 and m_recuo becomes 2; if rows are still missing at the
        // next end, it resumes at 140, then at 0. The step is capped at the number of pages, here
        // 4.
        m_cursor = qMax(0, tamanho - m_recuo * TamanhoPagina);
        m_recuo = qMin(m_recuo * 2, qMax(1, tamanho / TamanhoPagina + 1));
        return true;
    }
    // Everything is on the screen: the next look starts at the end of the list, and a later gap is
    // again searched from one page back.
    m_cursor = tamanho;
    m_recuo = 1;
    return false;
}

void TfrmConciliacao::JuntaLinhas(const TDataPacket &pagina)
{
    if (pagina.rows.isEmpty())
        return;
    // By name: the screen's own columns stay as they are, and the server may
    // add columns the screen does not know. A row read again replaces its
    // old values.
    QList<int> origem;
    // For each column of the screen, its position in the packet, or -1 when the packet lacks it.
    for (const TPacketField &field : m_linhas.fields)
        origem << pagina.IndexOf(field.name);
    const int seq = m_linhas.IndexOf(QStringLiteral("NRSEQ"));
    bool novas = false;
    for (const QStringList &row : pagina.rows) {
        const QString chave = origem[seq] >= 0 ? row.value(origem[seq]) : QString();
        const auto conhecida = m_porSeq.constFind(chave);
        // A known row starts from its stored values, so columns the packet does not bring survive
        // the merge. A new one starts with every column empty.
        QStringList linha = conhecida != m_porSeq.constEnd() ? m_linhas.rows[*conhecida]
                                                             : QStringList(m_linhas.fields.size(), QString());
        for (int campo = 0; campo < origem.size(); ++campo)
            if (origem[campo] >= 0)
                linha[campo] = row.value(origem[campo]);
        if (conhecida != m_porSeq.constEnd()) {
            m_linhas.rows[*conhecida] = linha;
        } else {
            // The size before the append is the index the new row will get, so these two lines
            // must stay in this order.
            m_porSeq.insert(chave, int(m_linhas.rows.size()));
            m_linhas.rows.append(linha);
            novas = true;
        }
    }
    if (novas) {
        // In the run's order, whatever order they came in.
        std::stable_sort(m_linhas.rows.begin(), m_linhas.rows.end(), [seq](const QStringList &a, const QStringList &b) {
            // Compared as numbers, since as text 10 would come before 9.
            return a.value(seq).toLongLong() < b.value(seq).toLongLong();
        });
        // Sorting moves the rows, so the positions kept by key are no longer right and are
        // rebuilt.
        m_porSeq.clear();
        for (int linha = 0; linha < m_linhas.rows.size(); ++linha)
            m_porSeq.insert(m_linhas.rows[linha].value(seq), linha);
    }
    // The model is refreshed after the data set has the new rows, and the counts are read from the
    // model only after that.
    cdsDiferencas->SetData(m_linhas);
    mdlDiferencas->Atualiza();
    MostraQuantidades();
    AtualizaBotoes();
}

// Forgets the run and its rows but keeps the field list of m_linhas, which DefineFields sets. The
// buttons are not updated here; sbtIniciarClick does that afterwards.
void TfrmConciliacao::LimpaDiferencas()
{
    m_linhas.rows.clear();
    m_porSeq.clear();
    m_cursor = 0;
    m_recuo = 1;
    m_nrConciliacao.clear();
    m_juntou = false;
    cdsDiferencas->SetData(m_linhas);
    mdlDiferencas->Atualiza();
    pgbConsultas->setRange(0, 1);
    pgbConsultas->setValue(0);
    pgbConsultas->setFormat(MsgS(QStringLiteral("Progresso"), {Numero(0), Numero(0)}));
    for (QLabel *label : {lblSituacao, lblDiferencas, lblSemChave, lblTempoRestante, lblAviso})
        label->clear();
    lblSituacao->setText(Msg(QStringLiteral("Nenhuma")));
    MostraQuantidades();
}

// Rewrites only the texts of the items, so the chosen type stays selected while the counts change.
void TfrmConciliacao::MostraQuantidades()
{
    for (int item = 0; item < cmbTipo->count(); ++item) {
        const QString tipo = cmbTipo->itemData(item).toString();
        const QString nome = tipo.isEmpty() ? Msg(QStringLiteral("Tipo_Todas")) : Msg(QStringLiteral("Tipo_") + tipo);
        cmbTipo->setItemText(item, QStringLiteral("%1 (%2)").arg(nome, Numero(mdlDiferencas->Quantidade(tipo))));
    }
    lblExibidas->setText(MsgS(QStringLiteral("Exibidas"), {Numero(mdlDiferencas->rowCount())}));
}

// Keeps the run's number and rows, so the list can still be used after the following ends. The
// flag must change before AtualizaBotoes reads it.
void TfrmConciliacao::EncerraAcompanhamento()
{
    tmrProgresso->stop();
    m_emAndamento = false;
    HabilitaFiltro(true);
    AtualizaBotoes();
}

void TfrmConciliacao::HabilitaFiltro(bool habilitado)
{
    grbFiltro->setEnabled(habilitado);
}

void TfrmConciliacao::AtualizaBotoes()
{
    sbtPrint->setEnabled(!m_emAndamento);
    sbtCancelar->setEnabled(m_emAndamento);
    const bool aplicaveis = QuantidadeAplicaveis() > 0;
    btnSelecionarAlteracoes->setEnabled(aplicaveis);
    btnAtualizar->setEnabled(aplicaveis);
    // Depends on the rows in the data set, not on how many the chosen type shows.
    btnExportar->setEnabled(cdsDiferencas->RecordCount() > 0);
}

void TfrmConciliacao::sbtCancelarClick(QObject *)
{
    if (!m_emAndamento || m_nrConciliacao.isEmpty())
        return;
    if (MessageDlg(Msg(QStringLiteral("Conf_Cancela")), mtConfirmation, mbYes | mbNo, 0) != mrYes)
        return;
    ActiveShowAvi(this, 6);
    TReply cancela;
    try {
        cancela = Chamada([this] {
            TConciliacaoService service(*netConciliacao);
            return CheckResultServ(service.CancelaConciliacao(HostSession::Operador(), m_nrConciliacao), true, 0);
        });
        DeactiveShowAvi();
    } catch (...) {
        DeactiveShowAvi();
        throw;
    }
    if (cancela.Item(0).AsString() != QLatin1String("S"))
        MensErro(cancela.Item(1).AsString(), true);
    // The run is not taken as over yet: m_emAndamento stays set, and this look starts the timer
    // again unless it finds a final status with all rows read.
    tmrProgresso->stop();
    Acompanha();
}

/*
 * Shows the rows of a data set, held by reference, as a flat read-only table that can be narrowed
 * to one kind. Two parallel vectors carry the state, one entry per grid row: the data set row
 * behind it and its key, so they must change together. Cell text is not stored: data goes through
 * Texto and LinhaDados to the column's function at each call. SetTipo rebuilds both vectors in a
 * reset, while Atualiza matches old keys against new ones and resets only when that fails.
 */
#include "diferencasmodel.h"

#include <QColor>

#include <algorithm>

#include "dataset.h"

TDiferencasModel::TDiferencasModel(TDataSet &dataSet, QList<Coluna> colunas, QObject *parent)
    : QAbstractTableModel(parent), m_dataSet(dataSet), m_colunas(std::move(colunas))
{
    m_linhas = Visiveis();
    for (int linha : m_linhas)
        m_chaves.push_back(Chave(linha));
}

int TDiferencasModel::rowCount(const QModelIndex &parent) const
{
    // A valid parent is a cell, and cells of a flat table have no children.
    return parent.isValid() ? 0 : int(m_linhas.size());
}

int TDiferencasModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_colunas.size());
}

QVariant TDiferencasModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount())
        return {};
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
        return Texto(index.row(), index.column());
    return {};
}

QVariant TDiferencasModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Horizontal)
        return section >= 0 && section < columnCount() ? QVariant(m_colunas.at(section).titulo) : QVariant();
    return section + 1;
}

void TDiferencasModel::SetTipo(const QString &tipo)
{
    if (tipo == m_tipo)
        return;
    beginResetModel();
    m_tipo = tipo;
    m_linhas = Visiveis();
    m_chaves.clear();
    for (int linha : m_linhas)
        m_chaves.push_back(Chave(linha));
    endResetModel();
}

void TDiferencasModel::Atualiza()
{
    const std::vector<int> novas = Visiveis();
    std::vector<QString> chaves;
    chaves.reserve(novas.size());
    for (int linha : novas)
        chaves.push_back(Chave(linha));

    // The rows shown must all still be there, in the same order; then the
    // new ones are inserted between them. Anything else starts over.
    std::vector<int> atuais;
    atuais.reserve(m_chaves.size());
    // velha moves on only at a match, so atuais comes out shorter than m_chaves when a shown row
    // is gone or out of order. An empty grid matches trivially (0 and 0), and its first rows then
    // arrive as an insertion.
    for (size_t nova = 0, velha = 0; nova < chaves.size() && velha < m_chaves.size(); ++nova)
        if (chaves[nova] == m_chaves[velha]) {
            atuais.push_back(novas[nova]);
            ++velha;
        }
    if (atuais.size() != m_chaves.size()) {
        beginResetModel();
        m_linhas = novas;
        m_chaves = std::move(chaves);
        endResetModel();
        return;
    }
    m_linhas = std::move(atuais); // the same rows, where the data set now holds them
    size_t pos = 0;
    // With keys 1, 3 shown and 1, 2, 3, 4 now present, key 1 is skipped, 2 is inserted at grid row
    // 1, 3 is skipped and 4 is inserted at row 3.
    for (size_t nova = 0; nova < novas.size();) {
        if (pos < m_chaves.size() && m_chaves[pos] == chaves[nova]) {
            ++pos;
            ++nova;
            continue;
        }
        size_t fim = nova;
        while (fim < novas.size() && !(pos < m_chaves.size() && chaves[fim] == m_chaves[pos]))
            ++fim;
        // The last row is inclusive, hence the -1: one new row at position 1 is announced as 1 to
        // 1.
        beginInsertRows({}, int(pos), int(pos + (fim - nova)) - 1);
        m_linhas.insert(m_linhas.begin() + qsizetype(pos), novas.begin() + qsizetype(nova), novas.begin() + qsizetype(fim));
        m_chaves.insert(m_chaves.begin() + qsizetype(pos), chaves.begin() + qsizetype(nova), chaves.begin() + qsizetype(fim));
        endInsertRows();
        // Stepping over the inserted run puts pos back on the next row that was already shown.
        pos += fim - nova;
        nova = fim;
    }
    // Rows that stayed may hold new values, which the insertions do not announce, so the whole
    // grid is refreshed.
    if (!m_linhas.empty())
        emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

int TDiferencasModel::LinhaDados(int row) const
{
    return row >= 0 && row < rowCount() ? m_linhas[size_t(row)] : -1;
}

QString TDiferencasModel::Texto(int row, int column) const
{
    const int linha = LinhaDados(row);
    if (linha < 0 || column < 0 || column >= columnCount())
        return {};
    return m_colunas.at(column).texto(m_dataSet, linha);
}

QStringList TDiferencasModel::Titulos() const
{
    QStringList titulos;
    for (const Coluna &coluna : m_colunas)
        titulos << coluna.titulo;
    return titulos;
}

int TDiferencasModel::Quantidade(const QString &tipo) const
{
    if (tipo.isEmpty())
        return m_dataSet.RecordCount();
    const TField *campo = m_dataSet.FindField(QStringLiteral("IDTIPO"));
    if (!campo)
        return 0;
    const int indice = m_dataSet.FieldIndex(campo);
    int quantidade = 0;
    for (int linha = 0; linha < m_dataSet.RecordCount(); ++linha)
        if (m_dataSet.Value(linha, indice) == tipo)
            ++quantidade;
    return quantidade;
}

QString TDiferencasModel::Chave(int linhaDados) const
{
    const TField *campo = m_dataSet.FindField(QStringLiteral("NRSEQ"));
    // Without an NRSEQ field the row number serves as key, so rows are then matched by position
    // alone.
    return campo ? m_dataSet.Value(linhaDados, m_dataSet.FieldIndex(campo)) : QString::number(linhaDados);
}

bool TDiferencasModel::DoTipo(int linhaDados) const
{
    if (m_tipo.isEmpty())
        return true;
    const TField *campo = m_dataSet.FindField(QStringLiteral("IDTIPO"));
    // Without an IDTIPO field no row passes a non-empty filter, in line with Quantidade returning
    // 0.
    return campo && m_dataSet.Value(linhaDados, m_dataSet.FieldIndex(campo)) == m_tipo;
}

std::vector<int> TDiferencasModel::Visiveis() const
{
    std::vector<int> linhas;
    linhas.reserve(size_t(m_dataSet.RecordCount()));
    for (int linha = 0; linha < m_dataSet.RecordCount(); ++linha)
        if (DoTipo(linha))
            linhas.push_back(linha);
    return linhas;
}

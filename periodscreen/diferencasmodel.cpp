#include "diferencasmodel.h"

#include <QColor>

#include <algorithm>

#include "dataset.h"

TDiferencasModel::TDiferencasModel(TDataSet &dataSet, QList<Coluna> colunas, QObject *parent)
    : QAbstractTableModel(parent), m_dataSet(dataSet), m_colunas(std::move(colunas))
{
    m_linhas = Visiveis();
}

int TDiferencasModel::rowCount(const QModelIndex &parent) const
{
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
    endResetModel();
}

void TDiferencasModel::Atualiza()
{
    std::vector<int> novas = Visiveis();
    const bool acrescidas = novas.size() >= m_linhas.size()
        && std::equal(m_linhas.begin(), m_linhas.end(), novas.begin());
    if (!acrescidas) {
        beginResetModel();
        m_linhas = std::move(novas);
        endResetModel();
        return;
    }
    const int antes = int(m_linhas.size());
    if (antes > 0)
        emit dataChanged(index(0, 0), index(antes - 1, columnCount() - 1));
    if (novas.size() > m_linhas.size()) {
        beginInsertRows({}, antes, int(novas.size()) - 1);
        m_linhas = std::move(novas);
        endInsertRows();
    }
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

bool TDiferencasModel::DoTipo(int linhaDados) const
{
    if (m_tipo.isEmpty())
        return true;
    const TField *campo = m_dataSet.FindField(QStringLiteral("IDTIPO"));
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

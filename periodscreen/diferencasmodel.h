#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

class TDataSet;

// The grid's view of the run's rows: the columns the screen names, over the
// rows of one kind (IDTIPO) or of all. Rows are known by their NRSEQ: new
// rows of the data set come in where they belong without disturbing the
// selection of those already shown.
class TDiferencasModel : public QAbstractTableModel {
    Q_OBJECT
public:
    struct Coluna {
        QString titulo;
        // The text of the data set's row `row` in this column.
        std::function<QString(const TDataSet &dataSet, int row)> texto;
    };

    TDiferencasModel(TDataSet &dataSet, QList<Coluna> colunas, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // "" shows every kind.
    void SetTipo(const QString &tipo);
    QString Tipo() const { return m_tipo; }
    // The data set changed: its old rows may have new values, new rows may
    // follow them.
    void Atualiza();

    int LinhaDados(int row) const; // the data set's row behind a grid row
    QString Texto(int row, int column) const;
    QStringList Titulos() const;
    // Rows of the data set of that kind ("" all), shown or not.
    int Quantidade(const QString &tipo) const;

private:
    std::vector<int> Visiveis() const;
    bool DoTipo(int linhaDados) const;
    QString Chave(int linhaDados) const;

    TDataSet &m_dataSet;
    QList<Coluna> m_colunas;
    QString m_tipo;
    std::vector<int> m_linhas;     // the data set's row behind each grid row
    std::vector<QString> m_chaves; // and its NRSEQ
};

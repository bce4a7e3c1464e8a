#pragma once

#include <QAbstractTableModel>
#include <QDialog>
#include <QList>

#include "host_global.h"

class QTableView;
class TDataSet;
class TField;

// Read-only view of a data set's visible fields, in field order, headed by
// their labels.
class HOST_EXPORT TLookupModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit TLookupModel(TDataSet &dataSet, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    TField *ColumnField(int column) const;

private:
    TDataSet &m_dataSet;
    QList<TField *> m_fields;
    QList<int> m_fieldIndexes;
};

// The modal lookup list (frmPesquisa): opens on the data set's current row;
// double-click, Enter or "Selecionar" picks, Esc or "Cancelar" cancels.
class HOST_EXPORT TLookupDialog : public QDialog {
    Q_OBJECT
public:
    TLookupDialog(const QString &title, TDataSet &dataSet, QWidget *parent = nullptr);

    TLookupModel *Model() const { return m_model; }
    QTableView *Grid() const { return m_grid; }
    // The picked row after acceptance, -1 otherwise.
    int PickedRow() const { return m_picked; }

    void accept() override;

private:
    TLookupModel *m_model;
    QTableView *m_grid;
    int m_picked = -1;
};

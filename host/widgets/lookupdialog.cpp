#include "lookupdialog.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "dataset.h"

TLookupModel::TLookupModel(TDataSet &dataSet, QObject *parent)
    : QAbstractTableModel(parent), m_dataSet(dataSet)
{
    for (TField *field : dataSet.Fields()) {
        if (!field->Visible)
            continue;
        m_fields << field;
        m_fieldIndexes << dataSet.FieldIndex(field);
    }
}

int TLookupModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_dataSet.RecordCount();
}

int TLookupModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_fields.size());
}

QVariant TLookupModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_dataSet.RecordCount()
        || index.column() >= m_fields.size())
        return {};
    if (role == Qt::DisplayRole)
        return m_dataSet.Value(index.row(), m_fieldIndexes.at(index.column()));
    if (role == Qt::TextAlignmentRole)
        return int(Qt::AlignLeft | Qt::AlignVCenter);
    return {};
}

QVariant TLookupModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0
        && section < m_fields.size())
        return m_fields.at(section)->Label();
    return QAbstractTableModel::headerData(section, orientation, role);
}

TField *TLookupModel::ColumnField(int column) const
{
    return column >= 0 && column < m_fields.size() ? m_fields.at(column) : nullptr;
}

TLookupDialog::TLookupDialog(const QString &title, TDataSet &dataSet, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("frmPesquisa"));
    setWindowTitle(title);

    m_model = new TLookupModel(dataSet, this);
    m_grid = new QTableView(this);
    m_grid->setObjectName(QStringLiteral("grdPesquisa"));
    m_grid->setModel(m_model);
    m_grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_grid->setSelectionMode(QAbstractItemView::SingleSelection);
    m_grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_grid->setTabKeyNavigation(false);
    m_grid->verticalHeader()->hide();
    m_grid->horizontalHeader()->setHighlightSections(false);
    m_grid->horizontalHeader()->setStretchLastSection(true);

    // Widths are given in characters of the list's font.
    const int charWidth = m_grid->fontMetrics().averageCharWidth();
    const int padding = 2 * m_grid->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, m_grid) + 8;
    int total = 0;
    for (int c = 0; c < m_model->columnCount(); ++c) {
        const int width = m_model->ColumnField(c)->Width() * charWidth + padding;
        m_grid->setColumnWidth(c, width);
        total += width;
    }

    auto *buttons = new QDialogButtonBox(this);
    QPushButton *select = buttons->addButton(QStringLiteral("Selecionar"), QDialogButtonBox::AcceptRole);
    select->setObjectName(QStringLiteral("btnSelecionar"));
    select->setDefault(true);
    QPushButton *cancel = buttons->addButton(QStringLiteral("Cancelar"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("btnCancelar"));
    connect(buttons, &QDialogButtonBox::accepted, this, &TLookupDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &TLookupDialog::reject);
    // Enter reaches the default button: the view passes it on when it does
    // not edit.
    connect(m_grid, &QAbstractItemView::doubleClicked, this, &TLookupDialog::accept);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_grid);
    layout->addWidget(buttons);

    const int frame = 2 * m_grid->frameWidth() + 2 * layout->contentsMargins().left();
    const int rowHeight = m_grid->verticalHeader()->defaultSectionSize();
    resize(qBound(360, total + frame + 24, 960), 14 * rowHeight + 80);

    const int current = dataSet.RecNo();
    if (m_model->rowCount() > 0 && m_model->columnCount() > 0) {
        const QModelIndex start = m_model->index(qBound(0, current, m_model->rowCount() - 1), 0);
        m_grid->setCurrentIndex(start);
        m_grid->scrollTo(start);
    }
    m_grid->setFocus();
}

void TLookupDialog::accept()
{
    const QModelIndex current = m_grid->currentIndex();
    m_picked = current.isValid() ? current.row() : -1;
    if (m_picked < 0) {
        reject();
        return;
    }
    QDialog::accept();
}

#include "btnpesquisa.h"

#include <QLineEdit>
#include <QPainter>
#include <QPixmap>

#include "dataset.h"
#include "dbcontrols.h"
#include "dialogs.h"
#include "guard.h"
#include "hosttexts.h"

namespace {

QPixmap Magnifier(const QColor &glass, const QColor &handle)
{
    QPixmap pix(16, 16);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(handle, 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(10.5, 10.5), QPointF(14.5, 14.5));
    p.setPen(QPen(glass.darker(160), 1.6));
    p.setBrush(glass);
    p.drawEllipse(QRectF(1.5, 1.5, 9, 9));
    return pix;
}

QIcon MagnifierIcon()
{
    QIcon icon;
    icon.addPixmap(Magnifier(QColor(170, 210, 245), QColor(110, 70, 30)), QIcon::Normal);
    icon.addPixmap(Magnifier(QColor(220, 220, 220), QColor(150, 150, 150)), QIcon::Disabled);
    return icon;
}

} // namespace

TBtnPesquisa::TBtnPesquisa(QWidget *parent) : QToolButton(parent)
{
    setFocusPolicy(Qt::NoFocus);
    setAutoRaise(true);
    setFixedSize(21, 21);
    setIcon(MagnifierIcon());
    setIconSize(QSize(16, 16));
    setToolTip(QString::fromUtf8(HostTexts::Pesquisar));
    connect(this, &QToolButton::clicked, this, [this] { HostGuard([this] { Execute(); }); });
}

void TBtnPesquisa::Execute()
{
    if (OnClick) {
        OnClick(this);
        return;
    }
    bool proceed = true;
    if (OnBeforePesq)
        OnBeforePesq(this, proceed);
    if (!proceed)
        return;
    TDataSet *dataSet = DataSource ? DataSource->DataSet() : nullptr;
    if (!dataSet || dataSet->IsEmpty())
        MensErro(EmptyError, true);
    if (!Pesquisar(DataSource, Title, false, true, InitialRow()))
        return;
    if (OnAfterPesq)
        OnAfterPesq(this);
    if (Associate && Associate->isEnabled() && Associate->isVisible()
        && Associate->focusPolicy() != Qt::NoFocus)
        Associate->setFocus(Qt::OtherFocusReason);
}

int TBtnPesquisa::InitialRow() const
{
    TDataSet *dataSet = DataSource ? DataSource->DataSet() : nullptr;
    if (!PesqChave || !dataSet)
        return 0;
    auto *edit = qobject_cast<QLineEdit *>(Associate.data());
    if (!edit)
        return 0;
    const QString key = edit->text().trimmed();
    if (key.isEmpty())
        return 0;
    int firstShown = -1;
    for (TField *field : dataSet->Fields()) {
        if (field->Visible) {
            firstShown = dataSet->FieldIndex(field);
            break;
        }
    }
    if (firstShown < 0)
        return 0;
    for (int row = 0; row < dataSet->RecordCount(); ++row)
        if (dataSet->Value(row, firstShown).trimmed() == key)
            return row;
    return 0;
}

bool Pesquisar(TDataSource *source, const QString &title, bool multiSelect, bool closeOnPick,
               int initialRow)
{
    Q_UNUSED(multiSelect);
    Q_UNUSED(closeOnPick);
    TDataSet *dataSet = source ? source->DataSet() : nullptr;
    if (!dataSet || dataSet->IsEmpty())
        return false;
    // The list opens on the data set's current row.
    const int before = dataSet->RecNo();
    if (initialRow >= 0 && initialRow < dataSet->RecordCount() && initialRow != before)
        dataSet->SetRecNo(initialRow);
    const int row = HostDialogs().Pick(title, *dataSet);
    if (row < 0 || row >= dataSet->RecordCount()) {
        if (dataSet->RecNo() != before && before >= 0 && before < dataSet->RecordCount())
            dataSet->SetRecNo(before);
        return false;
    }
    dataSet->SetRecNo(row);
    return true;
}

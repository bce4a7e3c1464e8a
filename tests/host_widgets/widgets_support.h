#pragma once

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <vector>

#include "baseform.h"
#include "dataset.h"
#include "editplus.h"

// A data set filled straight from rows, for lookups and bound controls.
class TRowsDataSet : public TDataSet {
public:
    using TDataSet::TDataSet;
    void Fill(std::vector<QStringList> rows)
    {
        SetContent(std::move(rows));
        SetActive(true);
    }
};

// The branch list: code and name shown, registration hidden between them.
inline void DeclareBranchFields(TDataSet &ds)
{
    ds.AddField(QStringLiteral("CDFILIAL"), TFieldKind::String, 4, QStringLiteral("Código"));
    ds.AddField(QStringLiteral("CDINSCESTA"), TFieldKind::String, 16, {}, 0, false);
    ds.AddField(QStringLiteral("NMFILIAL"), TFieldKind::String, 30, QStringLiteral("Nome"));
}

inline std::vector<QStringList> BranchRows()
{
    return {{"0001", "111", "Matriz"}, {"0002", "222", "Filial Centro"}, {"0003", "333", "Filial Norte"}};
}

// A base form with three edits in its group box.
class TTestForm : public TfrmDadosRel {
public:
    explicit TTestForm(QWidget *owner = nullptr) : TfrmDadosRel(owner)
    {
        auto *layout = new QVBoxLayout(grbDadosRel);
        for (int i = 0; i < 3; ++i) {
            auto *edit = new TEditPlus(grbDadosRel);
            edit->setObjectName(QStringLiteral("edt%1").arg(i + 1));
            layout->addWidget(edit);
            edits.push_back(edit);
            QObject::connect(edit, &TEditPlus::Exit, edit, [this, i] { exits.push_back(i + 1); });
        }
        SetCaption(QStringLiteral("Tela de Teste"));
    }
    std::vector<TEditPlus *> edits;
    std::vector<int> exits; // numbers of the edits whose exit ran, in order
};

// Shows a window and makes it active: offscreen has no window manager to
// do it.
inline bool ShowActive(QWidget *w)
{
    w->show();
    w->activateWindow();
    return QTest::qWaitForWindowActive(w);
}

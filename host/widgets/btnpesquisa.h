#pragma once

#include <QPointer>
#include <QToolButton>

#include <functional>

#include "host_global.h"

class TDataSource;

// Lookup button beside a filter field. It takes no focus. A press runs the
// click handler when one is set and nothing else; otherwise it runs
// OnBeforePesq, shows EmptyError as an error when the data set has no row,
// else the lookup list titled Title; after a pick it runs OnAfterPesq with
// the data set on the picked row and puts the focus into Associate.
// With PesqChave the list opens on the row whose first shown column equals
// the associated field's text.
class HOST_EXPORT TBtnPesquisa : public QToolButton {
    Q_OBJECT
public:
    explicit TBtnPesquisa(QWidget *parent = nullptr);

    QPointer<QWidget> Associate;
    QString Title;
    TDataSource *DataSource = nullptr;
    QString EmptyError;
    bool PesqChave = false;

    std::function<void(QObject *sender, bool &proceed)> OnBeforePesq;
    std::function<void(QObject *sender)> OnAfterPesq;
    std::function<void(QObject *sender)> OnClick;

    // What a press does, callable from code; failures pass on.
    void Execute();

private:
    int InitialRow() const;
};

// Shows the source's data set as a modal lookup list. True when a row was
// picked; the data set then stands on it.
HOST_EXPORT bool Pesquisar(TDataSource *source, const QString &title,
                           bool multiSelect, bool closeOnPick, int initialRow = 0);

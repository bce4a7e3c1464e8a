#pragma once

#include <QLineEdit>
#include <QWidget>

// Runs one check so that any failure first puts the focus back into the
// check's own field (when it can take the focus) and then passes on.
template <class F>
void FailureScope(QWidget *field, F &&body, bool selectAll = false)
{
    try {
        body();
    } catch (...) {
        if (field && field->isEnabled() && field->isVisible() && field->focusPolicy() != Qt::NoFocus) {
            field->setFocus(Qt::OtherFocusReason);
            if (auto *edit = qobject_cast<QLineEdit *>(field); edit && selectAll)
                edit->selectAll();
        }
        throw;
    }
}

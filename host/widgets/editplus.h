#pragma once

#include <QLineEdit>

#include "host_global.h"

// Implemented by controls whose exit event the base form raises when the
// focus moves from them to another control of the same form.
class HOST_EXPORT IExitControl {
public:
    virtual ~IExitControl() = default;
    virtual void DoExit() = 0;
};

// Edit and masked edit of the ERP's forms.
//
// Change rule: a change of the text (a key stroke or a write by code) emits
// Change(); writing the text the field already holds emits nothing; Clear()
// always emits Change(), also on an empty field.
//
// Masks use the ERP's notation "mask;save;blank": 9 optional digit,
// 0 required digit, L/l letter, A/a letter or digit, C/c any character;
// e.g. "999999999;0; " is nine optional digits shown as blanks.
class HOST_EXPORT TEditPlus : public QLineEdit, public IExitControl {
    Q_OBJECT
public:
    explicit TEditPlus(QWidget *parent = nullptr);

    QString Text() const { return text(); }
    void SetText(const QString &text);
    void Clear();

    void SetEditMask(const QString &erpMask);
    QString EditMask() const { return m_erpMask; }

    // Maps an ERP mask to Qt's input-mask notation.
    static QString ToQtMask(const QString &erpMask);

    void DoExit() override { emit Exit(); }

signals:
    void Change();
    void Exit();
    // A typed character, before it reaches the field; the handler may
    // replace it (or set it to 0 to drop it).
    void KeyPress(QChar &key);

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    QString m_erpMask;
    QString m_lastText; // the text the last Change() was about
    bool m_changed = false;
};

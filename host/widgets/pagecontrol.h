#pragma once

#include <QTabWidget>

#include "host_global.h"

// Page control whose pages are addressed by their widget.
class HOST_EXPORT TPageControl : public QTabWidget {
    Q_OBJECT
public:
    explicit TPageControl(QWidget *parent = nullptr);

    void SetActivePage(QWidget *page);
    QWidget *ActivePage() const { return currentWidget(); }
    // A disabled page's tab cannot be chosen and its controls are disabled.
    void SetPageEnabled(QWidget *page, bool enabled);
    bool PageEnabled(QWidget *page) const;
    void SetPageCaption(QWidget *page, const QString &caption);
    QString PageCaption(QWidget *page) const;
};

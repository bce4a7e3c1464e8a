#include "pagecontrol.h"

TPageControl::TPageControl(QWidget *parent) : QTabWidget(parent) {}

void TPageControl::SetActivePage(QWidget *page)
{
    if (indexOf(page) >= 0)
        setCurrentWidget(page);
}

void TPageControl::SetPageEnabled(QWidget *page, bool enabled)
{
    const int index = indexOf(page);
    if (index < 0)
        return;
    // Qt moves the current tab off a tab it disables; the active page stays.
    const int current = currentIndex();
    setTabEnabled(index, enabled);
    page->setEnabled(enabled);
    if (currentIndex() != current)
        setCurrentIndex(current);
}

bool TPageControl::PageEnabled(QWidget *page) const
{
    const int index = indexOf(page);
    return index >= 0 && isTabEnabled(index);
}

void TPageControl::SetPageCaption(QWidget *page, const QString &caption)
{
    const int index = indexOf(page);
    if (index >= 0)
        setTabText(index, caption);
}

QString TPageControl::PageCaption(QWidget *page) const
{
    const int index = indexOf(page);
    return index >= 0 ? tabText(index) : QString();
}

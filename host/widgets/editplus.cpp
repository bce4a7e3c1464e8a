#include "editplus.h"

#include <QKeyEvent>
#include <QSignalBlocker>

TEditPlus::TEditPlus(QWidget *parent) : QLineEdit(parent)
{
    // textChanged also comes without a real change (clear() of an empty
    // masked field, a key stroke a full mask refuses): compare the text.
    connect(this, &QLineEdit::textChanged, this, [this] {
        const QString now = text();
        if (now == m_lastText)
            return;
        m_lastText = now;
        m_changed = true;
        emit Change();
    });
}

void TEditPlus::SetText(const QString &text)
{
    setText(text);
}

void TEditPlus::Clear()
{
    m_changed = false;
    clear();
    m_lastText = text();
    // Clearing is a change even when the field was empty.
    if (!m_changed)
        emit Change();
}

void TEditPlus::SetEditMask(const QString &erpMask)
{
    m_erpMask = erpMask;
    // Setting the mask is configuration, not a change of the value.
    const QSignalBlocker quiet(this);
    setInputMask(ToQtMask(erpMask));
    m_lastText = text();
}

QString TEditPlus::ToQtMask(const QString &erpMask)
{
    if (erpMask.isEmpty())
        return {};

    // The mask runs to the first unescaped ';'; then come the save flag and
    // the blank character.
    int end = 0;
    while (end < erpMask.size() && erpMask.at(end) != QLatin1Char(';')) {
        if (erpMask.at(end) == QLatin1Char('\\'))
            ++end;
        ++end;
    }
    const QString mask = erpMask.left(end);
    const QStringList tail = erpMask.mid(end + 1).split(QLatin1Char(';'));
    QChar blank = QLatin1Char('_');
    if (end < erpMask.size() && tail.size() >= 2 && !tail.at(1).isEmpty())
        blank = tail.at(1).at(0);

    static const QString qtMeta = QStringLiteral("AaNnXx90DdHhBb#><!\\[]{}");
    QString out;
    for (int i = 0; i < mask.size(); ++i) {
        const QChar c = mask.at(i);
        switch (c.unicode()) {
        case '9': out += QLatin1Char('0'); break;
        case '0': out += QLatin1Char('9'); break;
        case 'L': case 'l': case 'A': case 'a': case '#':
            out += c;
            break;
        case 'C': out += QLatin1Char('X'); break;
        case 'c': out += QLatin1Char('x'); break;
        case '>': case '<':
            if (c == QLatin1Char('<') && i + 1 < mask.size() && mask.at(i + 1) == QLatin1Char('>')) {
                out += QLatin1Char('!');
                ++i;
            } else {
                out += c;
            }
            break;
        case '!':
            // Leading-blank trimming has no counterpart in Qt's masks.
            break;
        case '\\':
            if (i + 1 < mask.size()) {
                const QChar next = mask.at(++i);
                if (qtMeta.contains(next))
                    out += QLatin1Char('\\');
                out += next;
            }
            break;
        default:
            if (qtMeta.contains(c))
                out += QLatin1Char('\\');
            out += c;
            break;
        }
    }
    return out + QLatin1Char(';') + blank;
}

void TEditPlus::keyPressEvent(QKeyEvent *event)
{
    const QString typed = event->text();
    const bool printable = typed.size() == 1 && typed.at(0).isPrint()
        && !(event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier));
    if (!printable || isReadOnly()) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    QChar key = typed.at(0);
    emit KeyPress(key);
    if (key.isNull()) {
        event->accept();
        return;
    }
    if (key == typed.at(0)) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    QKeyEvent replaced(event->type(), event->key(), event->modifiers(), QString(key),
                       event->isAutoRepeat(), event->count());
    QLineEdit::keyPressEvent(&replaced);
    event->setAccepted(replaced.isAccepted());
}

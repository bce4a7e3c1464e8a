// The meaning of the authority's status codes for the ERP's invoice status.
#include "nferules.h"

#include <QHash>

namespace Nfe {

QString LetterForCode(QStringView code)
{
    bool isNumber = false;
    // Codes are compared as numbers, so "0100" reads as 100, while "100 - text" is no number and
    // gives NoLetter.
    const int value = code.toInt(&isNumber);
    if (!isNumber)
        return QString(NoLetter);
    switch (value) {
    case 100:
    case 150: // authorised out of time
        return QStringLiteral("A");
    case 101:
    case 151:
        return QStringLiteral("C");
    case 110:
    case 301:
    case 302:
    case 303: // recipient not enabled in its state
        return QStringLiteral("D");
    default:
        return QString(NoLetter);
    }
}

bool TransitionOffered(QStringView stored, QStringView authority)
{
    // "C" and "D" are final here: no change leads out of them. NoLetter as the authority's letter
    // matches no branch either, so an unknown code never offers a change.
    if (stored == u"A")
        return authority == u"C";
    if (stored == u"R" || stored == u"T")
        return authority == u"A" || authority == u"D";
    return false;
}

QString StatusName(const QString &letter)
{
    static const QHash<QString, QString> names{
        {QStringLiteral("A"), QStringLiteral("aceita")},      {QStringLiteral("C"), QStringLiteral("cancelada")},
        {QStringLiteral("D"), QStringLiteral("denegada")},    {QStringLiteral("R"), QStringLiteral("rejeitada")},
        {QStringLiteral("T"), QStringLiteral("transmitida")}, {QStringLiteral("P"), QStringLiteral("pendente")},
    };
    return names.value(letter, letter.isEmpty() ? QStringLiteral("sem situação") : QStringLiteral("\"%1\"").arg(letter));
}

bool IsNotFoundCode(QStringView code)
{
    // The whole text must be the code apart from outer spaces; a message such as "217 - ..." has
    // to go through LeadingCode first.
    return code.trimmed() == u"217";
}

QString LeadingCode(QStringView message)
{
    // Only the very start counts: "217 - x" gives "217", but a leading space or a text of two
    // characters gives an empty result.
    const QStringView head = message.left(3);
    if (head.size() < 3)
        return {};
    for (const QChar c : head) {
        if (c < u'0' || c > u'9')
            return {};
    }
    return head.toString();
}

} // namespace Nfe

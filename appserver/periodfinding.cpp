/*
 * Turns the authority's answer on one invoice, read against the status stored for it, into the
 * kind and text of a row. FromAnswer splits answers three ways: key not held, no usable answer
 * (kind E, returned at once), and held, from which it takes letter and protocol. Classify then
 * weighs that letter against the stored status and picks I, A, N or D. FromStored sends an answer
 * already saved in a row through the same Classify, so both routes judge alike. FromAnswer does
 * not consult ConsumoIndevido; a caller that wants the invoice to wait must test it separately.
 */
#include "periodfinding.h"

#include <QHash>

#include "nferules.h"

namespace {

const QString Code217 = QStringLiteral("217");

// Statuses of an invoice the authority should hold: sent and answered, or
// sent and waiting. A rejected or pending one it never took.
bool ShouldBeHeld(const QString &stored)
{
    return stored == QLatin1String("A") || stored == QLatin1String("C") || stored == QLatin1String("D")
           || stored == QLatin1String("T");
}

QString FirstValue(const TDataPacket &packet, const char *field)
{
    // A missing column and a packet without rows both give an empty string, so callers need not
    // test first.
    const int column = packet.IndexOf(QString::fromLatin1(field));
    if (column < 0 || packet.rows.isEmpty())
        return {};
    return packet.rows.constFirst().value(column);
}

// Held: the letter its current status stands for, a registered
// cancellation first; empty for a code that stands for none.
PeriodStorage::TFinding Classify(const QString &stored, PeriodStorage::TFinding finding)
{
    using Nfe::StatusName;
    // Tested before the letter, since a not-found answer has none. Stored P or R agrees with it
    // and gives I; stored A, C, D or T gives N.
    if (Nfe::IsNotFoundCode(finding.codigo)) {
        finding.letra.clear();
        if (!ShouldBeHeld(stored)) {
            finding.tipo = QStringLiteral("I");
            finding.texto.clear();
        } else if (stored == QLatin1String("T")) {
            finding.tipo = QStringLiteral("N");
            finding.texto = QStringLiteral("Não consta na base de dados da SEFAZ: passa de transmitida a rejeitada "
                                           "e o lote é concluído.");
        } else {
            finding.tipo = QStringLiteral("N");
            finding.texto = QStringLiteral("Não consta na base de dados da SEFAZ, mas está %1 no ERP.")
                                .arg(StatusName(stored));
        }
        return finding;
    }
    // The code is known but stands for no status, so there is nothing to compare and the row can
    // only be reported.
    if (finding.letra.isEmpty()) {
        finding.tipo = QStringLiteral("D");
        finding.texto = QStringLiteral("A SEFAZ informa o código %1, que não corresponde a uma situação da nota "
                                       "fiscal.")
                            .arg(finding.codigo);
    } else if (finding.letra == stored) {
        finding.tipo = QStringLiteral("I");
        finding.texto.clear();
    } else if (Nfe::TransitionOffered(stored, finding.letra)) {
        // Only a transition the rules offer becomes A; any other disagreement falls to D and
        // changes nothing.
        finding.tipo = QStringLiteral("A");
        finding.texto = QStringLiteral("Passa de %1 a %2.").arg(StatusName(stored), StatusName(finding.letra));
        if (stored == QLatin1String("T"))
            finding.texto += QStringLiteral(" O lote é concluído.");
    } else {
        finding.tipo = QStringLiteral("D");
        finding.texto = QStringLiteral("No ERP %1, na SEFAZ %2: nenhuma alteração oferecida.")
                            .arg(StatusName(stored), StatusName(finding.letra));
    }
    return finding;
}

} // namespace

namespace PeriodFinding {

bool ConsumoIndevido(const TSefazAnswer &answer)
{
    if (answer.held)
        return false;
    // The guard refuses an issuer the authority suspended without asking
    // again, and its text names the 656: the invoice waits as well.
    return answer.consumoIndevido || answer.cStat == QLatin1String("656")
           || Nfe::LeadingCode(answer.message) == QLatin1String("656")
           || (answer.refusal == TSefazRefusal::NotSent && answer.message.contains(QLatin1String("(656)")));
}

bool NotHeld(const TSefazAnswer &answer)
{
    // The refusal must come from the authority itself; the code may stand in cStat or at the head
    // of the message.
    return !answer.held && answer.refusal == TSefazRefusal::Authority
           && (Nfe::IsNotFoundCode(answer.cStat) || Nfe::IsNotFoundCode(Nfe::LeadingCode(answer.message)));
}

PeriodStorage::TFinding FromAnswer(const QString &stored, const TSefazAnswer &answer)
{
    PeriodStorage::TFinding finding;
    if (NotHeld(answer)) {
        // Normalised to one code, so that FromStored later recognises the saved row as not found.
        finding.codigo = Code217;
        return Classify(stored, finding);
    }
    if (!answer.held) {
        finding.tipo = QStringLiteral("E");
        finding.codigo = answer.cStat.isEmpty() ? Nfe::LeadingCode(answer.message) : answer.cStat;
        finding.texto = answer.message;
        return finding;
    }
    finding.codigo = answer.cStat;
    // A cancellation row outweighs the code: even if cStat stands for another letter, the finding
    // is C with the cancellation's protocol.
    if (!answer.cancelamento.rows.isEmpty()) {
        finding.letra = QStringLiteral("C");
        finding.protocolo = FirstValue(answer.cancelamento, "CDPROTOCOLO");
    } else {
        const QString letter = Nfe::LetterForCode(answer.cStat);
        finding.letra = letter == Nfe::NoLetter ? QString() : letter;
        finding.protocolo = FirstValue(answer.autorizacao, "CDPROTOCOLO");
    }
    return Classify(stored, finding);
}

PeriodStorage::TFinding FromStored(const QString &stored, const PeriodStorage::TFinding &answer)
{
    // Kind and text are left behind on purpose: Classify rebuilds them for the given status.
    PeriodStorage::TFinding finding;
    finding.letra = answer.letra;
    finding.codigo = answer.codigo;
    finding.protocolo = answer.protocolo;
    return Classify(stored, finding);
}

} // namespace PeriodFinding

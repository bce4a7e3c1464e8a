// The report of the benchmarks.

#include "benchreport.h"

#include <QThread>

#include <optional>
#include <string>
#include <vector>

#include "benchcases.h"
#include "benchenv.h"
#include "benchresults.h"
#include "benchcommon.h"

namespace {

using namespace KvBench;

// Fixed notation with a decimal point whatever the locale: 1.5 gives 1.50 at the default two
// places.
QString Fmt(double v, int decimals = 2)
{
    return QString::number(v, 'f', decimals);
}

// A figure in ms, or "não medido".
QString Ms(const TFigure &f, int decimals)
{
    // Figures are kept in ns: 2500000 / 1e6 is 2.5, shown as 2.500 with three decimals.
    return f.ran ? Fmt(f.median / 1e6, decimals) : QStringLiteral("não medido");
}

QString MsMin(const TFigure &f, int decimals)
{
    return f.ran ? Fmt(f.min / 1e6, decimals) : QStringLiteral("não medido");
}

// A ratio of two measures, from their least and from their medians; the goal
// is judged on the medians, and a ratio whose measures did not both run is
// "não medido", never met.
struct TRatio {
    QString name;
    TFigure top;
    TFigure bottom;
    // Direction of the goal: true when the ratio must stay at or below the bound, false when it
    // must reach it.
    bool atMost = true;
    double bound = 0;
    // Text for the table only. Verdict judges by `bound`, so the two must be changed together.
    QString goal;

    // Asking for a least above zero also guards both divisions, as a median is never below its
    // least.
    bool Ran() const { return top.ran && bottom.ran && top.min > 0 && bottom.min > 0; }
    double OfMin() const { return top.min / bottom.min; }
    double OfMedian() const { return top.median / bottom.median; }
    // A ratio equal to its bound meets the goal: medians of 3 ms over 2 ms give 1.5, which is
    // "atingida" for at most 1.5. The comparison uses the unrounded ratio, so a printed 1.50 can
    // still miss.
    QString Verdict() const
    {
        if (!Ran())
            return QStringLiteral("não medido");
        return (atMost ? OfMedian() <= bound : OfMedian() >= bound) ? QStringLiteral("atingida") : QStringLiteral("NÃO atingida");
    }
};

} // namespace

namespace KvBench {

// Reads what TCollector gathered, so it runs after the benchmarks, and g_envs must hold at least
// one environment. Measures are found by their registered name: a name that differs in one letter
// shows as "não medido" and raises no error.
QString Report()
{
    const TScaleEnv &large = *g_envs.back();
    // The suffix that tells the scales apart in the benchmark names. The measures of opening the
    // screen are looked up without it.
    const std::string tag = Tag(large.scale.invoices);
    // The floor adds the least times and the medians of its four pieces. If one piece did not run,
    // the sum counts as not run, and the ratio on it is "não medido" instead of being judged
    // against too small a floor.
    const TFigure periodFloor =
        Figure("Periodo/piso_sql" + tag) + Figure("Periodo/piso_json_escrita" + tag) + Figure("Periodo/piso_json" + tag)
        + Figure("Periodo/piso_eco" + tag);
    // Throughput: the server's calls per second over the echo's is the echo's
    // time over the server's.
    const std::vector<TRatio> ratios{
        {"Confirmar de ponta a ponta ÷ SQL e quadros crus", Figure("Confirm/tela" + tag), Figure("Confirm/piso" + tag), true, 1.5,
         "≤ 1,5"},
        {"(Confirmar sem pintar a janela ÷ o mesmo piso)", Figure("Confirm/tela_sem_pintura" + tag), Figure("Confirm/piso" + tag),
         true, 1.5, "≤ 1,5"},
        {QStringLiteral("Lista do período (%1 notas) ÷ o mesmo trabalho cru (SQL pela API C, JSON escrito e lido, bytes no loopback)")
             .arg(large.scale.periodInvoices),
         Figure("Periodo/tela" + tag), periodFloor, true, 3, "≤ 3"},
        {"Abrir a tela ÷ abrir uma janela vazia", Figure("AbrirTela/tela"), Figure("AbrirTela/janela_vazia"), true, 3, "≤ 3"},
        {"Vazão de GetSituacao no servidor ÷ eco TCP cru", Figure("GetSituacao/eco" + tag), Figure("GetSituacao/servidor" + tag),
         false, 0.5, "≥ 0,5"},
    };
    // Each arg call replaces the lowest place still left, so the order of the calls must follow
    // the numbers in the text.
    QString md = QStringLiteral("# Resultados do kvbench\n\nBanco: %1 filiais, %2 empresas, %3 séries, %4 notas. "
                                "%5 repetições de cada medida; %6 núcleos; servidor com %7 workers.\n\n")
                     .arg(large.scale.branches).arg(large.scale.companies).arg(large.scale.seriesRows).arg(large.scale.invoices)
                     .arg(g_repetitions).arg(QThread::idealThreadCount()).arg(g_workers);
    md += QStringLiteral("| razão | dos mínimos | das medianas | meta | (nas medianas) |\n|---|---|---|---|---|\n");
    // The texts go in through a single arg call, which fills all places at once, so a percent sign
    // in a name could not be taken for a place.
    for (const TRatio &r : ratios)
        md += QStringLiteral("| %1 | %2 | %3 | %4 | %5 |\n")
                  .arg(r.name, r.Ran() ? Fmt(r.OfMin()) : QStringLiteral("não medido"),
                       r.Ran() ? Fmt(r.OfMedian()) : QStringLiteral("não medido"), r.goal, r.Verdict());

    struct TLine {
        QString name;
        std::string measure;
        // Without a floor the last two cells stay empty; a floor that did not run shows "não
        // medido" instead.
        std::optional<TFigure> floor;
        int decimals;
    };
    // Measures whose floor the table shows beside them carry it here; the pieces of the period's
    // floor are also listed one by one, so that a change in their sum can be traced.
    const std::vector<TLine> lines{
        {"Confirmar", "Confirm/tela" + tag, Figure("Confirm/piso" + tag), 3},
        {"Confirmar sem pintar a janela", "Confirm/tela_sem_pintura" + tag, {}, 3},
        {"Lista do período", "Periodo/tela" + tag, periodFloor, 1},
        {"Lista do período: parte do servidor (consulta, pacote, quadro, envio)", "Periodo/servidor" + tag, {}, 1},
        {"Lista do período: parte da tela (resposta lida, pacote carregado, diálogo)", "Periodo/cliente" + tag, {}, 1},
        {"Piso da lista: as linhas lidas pela API C do SQLite", "Periodo/piso_sql" + tag, {}, 1},
        {"Piso da lista: os textos da resposta escritos como JSON (AppendJsonString)", "Periodo/piso_json_escrita" + tag, {}, 1},
        {"Piso da lista: a resposta decodificada (QJsonDocument::fromJson)", "Periodo/piso_json" + tag, {}, 1},
        {"Piso da lista: os bytes da resposta pelo loopback (eco)", "Periodo/piso_eco" + tag, {}, 1},
        {"Abrir a tela", "AbrirTela/tela", Figure("AbrirTela/janela_vazia"), 3},
        {"Abrir a tela sem pintar a janela", "AbrirTela/tela_sem_pintura", {}, 3},
        {"Conectar, autenticar e vincular", "AbrirTela/conexao", {}, 3},
        {"GetSituacao (ida e volta)", "GetSituacao/servidor" + tag, Figure("GetSituacao/eco" + tag), 3},
    };
    md += QStringLiteral("\nMedidas (ms por operação; mínimo e mediana das repetições):\n\n"
                         "| medida | mínimo | mediana | piso: mínimo | piso: mediana |\n|---|---|---|---|---|\n");
    for (const TLine &l : lines) {
        const TFigure f = Figure(l.measure);
        md += QStringLiteral("| %1 | %2 | %3 | %4 | %5 |\n")
                  .arg(l.name, MsMin(f, l.decimals), Ms(f, l.decimals), l.floor ? MsMin(*l.floor, l.decimals) : QString(),
                       l.floor ? Ms(*l.floor, l.decimals) : QString());
    }
    // Both counters are recorded under the period's listing and reduced to their medians. The row
    // count only accompanies the bytes, so when it is absent 0 is printed, while missing bytes
    // turn the whole line into "não medido".
    const std::optional<double> perRow = Counter("Periodo/tela" + tag, "bytes_por_linha");
    const std::optional<double> rows = Counter("Periodo/tela" + tag, "linhas");
    md += perRow ? QStringLiteral("\nMemória por linha listada: %1 bytes (%2 linhas; mediana das repetições).\n")
                       .arg(Fmt(*perRow, 0), Fmt(rows.value_or(0), 0))
                 : QStringLiteral("\nMemória por linha listada: não medido.\n");

    md += QStringLiteral("\n## Crescimento (ms por operação, medianas)\n\n| notas | por número | GetSituacao | Confirmar | lista do "
                         "período (notas) |\n|---|---|---|---|---|\n");
    // One row for each scale, in the order of g_envs, each with its own suffix. A scale whose
    // benchmark was left out keeps its row, with "não medido" in the cell.
    for (const auto &env : g_envs) {
        const std::string t = Tag(env->scale.invoices);
        // The first arg fills %1, the call with four texts fills %2 to %5, and the last fills the
        // %6 that remains.
        md += QStringLiteral("| %1 | %2 | %3 | %4 | %5 (%6) |\n")
                  .arg(env->scale.invoices)
                  .arg(Ms(Figure("PorNumero" + t), 3), Ms(Figure("GetSituacao/servidor" + t), 3), Ms(Figure("Confirm/tela" + t), 3),
                       Ms(Figure("Periodo/tela" + t), 1))
                  .arg(env->scale.periodInvoices);
    }
    // TRatio serves here only for its division and its check that both sides ran; the bound and
    // the goal are not read. With a single environment both sides are the same measure, and the
    // result is 1.00.
    const TRatio growth{{}, Figure("PorNumero" + tag), Figure("PorNumero" + Tag(g_envs.front()->scale.invoices)), true, 0, {}};
    md += QStringLiteral("\nBusca por número, %1 ÷ %2 notas: %3 (plana: perto de 1).\n")
              .arg(large.scale.invoices)
              .arg(g_envs.front()->scale.invoices)
              .arg(growth.Ran() ? Fmt(growth.OfMedian()) : QStringLiteral("não medido"));
    return md;
}

} // namespace KvBench

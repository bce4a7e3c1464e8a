// The figures of one load run and their printing.

#include "loadstats.h"

#include <QJsonArray>

#include <algorithm>
#include <cstdio>
#include <numeric>

namespace KvLoad {

// Turns call times in nanoseconds into figures in milliseconds and writes a finished run out as
// text or JSON. Percentile and MeanMs compute the figures; Num and the helpers built on it format
// them for the printed text, while Json keeps plain numbers. Print only reads a result that is
// already filled in, and looks into its `ceiling` for the figures to compare with. Percentile
// sorts its own copy, so the caller's order stays.
double Percentile(std::vector<qint64> ns, double p)
{
    if (ns.empty())
        return 0;
    std::sort(ns.begin(), ns.end());
    // Picks the nearest measured value, with no interpolation: for 10 values, p = 0.5 gives
    // int(4.5 + 0.5) = index 5 and p = 0.99 gives int(8.91 + 0.5) = index 9. The empty case has to
    // be gone by now, as size() - 1 would wrap around.
    const size_t at = std::min(ns.size() - 1, size_t(p * double(ns.size() - 1) + 0.5));
    return double(ns[at]) / 1e6;
}

double MeanMs(const std::vector<qint64> &ns)
{
    // The qint64 start value makes the sum 64 bits wide; a plain 0 would add in int, which
    // overflows past about 2.1 s of nanoseconds.
    return ns.empty() ? 0 : double(std::accumulate(ns.begin(), ns.end(), qint64(0))) / double(ns.size()) / 1e6;
}

QString Num(double v, int decimals)
{
    return QString::number(v, 'f', decimals).replace(QLatin1Char('.'), QLatin1Char(','));
}

QString Ms(double ms)
{
    return Num(ms, 2);
}

QString Short(double v)
{
    // Zeros go first and the comma after them: 5 goes "5,00", "5,", "5", and 0.8 ends as "0,8".
    // The comma stops the loop, so 100 keeps its own zeros.
    QString text = Num(v, 2);
    while (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    if (text.endsWith(QLatin1Char(',')))
        text.chop(1);
    return text;
}

QString Row(const QStringList &cells)
{
    // value(0) gives an empty name for an empty list. Longer texts are not cut; they push the rest
    // of the line to the right.
    QString line = QStringLiteral("    ") + cells.value(0).leftJustified(24);
    for (int i = 1; i < cells.size(); ++i)
        line += cells.at(i).rightJustified(11);
    return line;
}

QJsonObject TRunResult::Json() const
{
    QJsonObject methodsJson;
    // Keyed by method name, so two entries of the same name would leave only the later one.
    for (const TMethodStats &m : methods)
        methodsJson.insert(m.method, QJsonObject{{"calls", qint64(m.calls)}, {"calls_per_second", m.perSecond},
                                                 {"mean_ms", m.mean}, {"p50_ms", m.p50}, {"p99_ms", m.p99}});
    // The casts are needed because QJsonValue has no constructor for size_t. Errors go out as a
    // count, without their texts. A ceiling is nested as a full result of its own, or null when
    // there is none.
    return QJsonObject{
        {"label", label}, {"server_args", QJsonArray::fromStringList(serverArgs)}, {"servers", servers},
        {"failure", failure}, {"calls", qint64(calls)}, {"writes", qint64(writes)}, {"seconds", seconds},
        {"calls_per_second", perSecond}, {"writes_per_second", writesPerSecond}, {"mean_ms", mean},
        {"p50_ms", p50}, {"p99_ms", p99}, {"errors", int(errors.size())}, {"lost", verdict.lost},
        {"doubled", verdict.doubled}, {"checked", verdict.checked}, {"journal_mode", journalMode},
        {"methods", methodsJson},
        {"generator_ceiling", ceiling ? QJsonValue(ceiling->Json()) : QJsonValue()},
    };
}

void Print(const TOptions &o, const TRunResult &r)
{
    std::printf("kvloadtest: [%s] %d clientes, %s, %d servidor(es), argumentos do servidor: %s\n", qPrintable(r.label),
                o.clients, qPrintable(o.driver), r.servers,
                r.serverArgs.isEmpty() ? "(nenhum)" : qPrintable(r.serverArgs.join(QLatin1Char(' '))));
    // A run that started but failed prints its reason and then the figures it has; one that never
    // ran stops here.
    if (!r.ran || !r.failure.isEmpty()) {
        std::printf("  não medido: %s\n", qPrintable(r.failure));
        if (!r.ran)
            return;
    }
    std::printf("  login em %s s; %zu chamadas em %s s: %s chamadas/s; escritas: %zu, %s chamadas/s\n",
                qPrintable(Num(r.loginSeconds, 1)), r.calls, qPrintable(Num(r.seconds)), qPrintable(Num(r.perSecond, 1)),
                r.writes, qPrintable(Num(r.writesPerSecond, 1)));
    std::printf("  tempo de serviço visto pelo cliente: média %s ms, p50 %s ms, p99 %s ms\n", qPrintable(Ms(r.mean)),
                qPrintable(Ms(r.p50)), qPrintable(Ms(r.p99)));
    // Measured, not Clean: a ceiling with errors is still compared with, and its errors are
    // printed below the table. The share is by calls per second: 300 against a ceiling of 1200
    // prints 25,0%.
    const TRunResult *ceiling = r.ceiling && r.ceiling->Measured() ? r.ceiling.get() : nullptr;
    if (ceiling)
        std::printf("  teto do gerador (os mesmos clientes contra %d servidor(es) que respondem sem trabalho): %s chamadas/s, "
                    "escritas %s chamadas/s, p50 %s ms, p99 %s ms; esta execução: %s%% do teto\n",
                    ceiling->servers, qPrintable(Num(ceiling->perSecond, 1)), qPrintable(Num(ceiling->writesPerSecond, 1)),
                    qPrintable(Ms(ceiling->p50)), qPrintable(Ms(ceiling->p99)),
                    qPrintable(Num(100 * r.perSecond / ceiling->perSecond, 1)));
    else if (r.ceiling)
        std::printf("  teto do gerador: não medido (%s)\n", qPrintable(r.ceiling->failure));
    std::printf("%s\n", qPrintable(Row({QStringLiteral("método"), QStringLiteral("chamadas"), QStringLiteral("chamadas/s"),
                                         QStringLiteral("média ms"), QStringLiteral("p50 ms"), QStringLiteral("p99 ms"),
                                         QStringLiteral("teto ch/s"), QStringLiteral("teto p99")})));
    for (const TMethodStats &m : r.methods) {
        // Matched by name, since the two lists need not hold the same methods in the same order.
        // Without a ceiling the iterator is an empty placeholder, so `known` tests `ceiling` first
        // and `top` is read only when `known` holds.
        const auto top = ceiling ? std::find_if(ceiling->methods.begin(), ceiling->methods.end(),
                                                [&](const TMethodStats &c) { return c.method == m.method; })
                                 : std::vector<TMethodStats>::const_iterator();
        const bool known = ceiling && top != ceiling->methods.end();
        std::printf("%s\n", qPrintable(Row({m.method, QString::number(m.calls), Num(m.perSecond, 1), Ms(m.mean), Ms(m.p50),
                                             Ms(m.p99), known ? Num(top->perSecond, 1) : QStringLiteral("-"),
                                             known ? Ms(top->p99) : QStringLiteral("-")})));
    }
    if (ceiling && !ceiling->errors.empty())
        std::printf("  teto do gerador: %zu erros (o primeiro: %s)\n", ceiling->errors.size(), qPrintable(ceiling->errors.front()));
    std::printf("  erros: %zu\n", r.errors.size());
    // The count above is complete; only the first ten texts are listed.
    for (size_t i = 0; i < std::min<size_t>(r.errors.size(), 10); ++i)
        std::printf("    %s\n", qPrintable(r.errors[i]));
    std::printf("  atualizações aceitas: %zu, lotes concluídos: %zu, verificados: %d\n", r.updates, r.batches, r.verdict.checked);
    std::printf("  atualizações perdidas: %d, duplicadas: %d\n", r.verdict.lost, r.verdict.doubled);
    for (const QString &d : r.verdict.details.mid(0, 10))
        std::printf("    %s\n", qPrintable(d));
    if (!r.journalMode.isEmpty())
        std::printf("  SQLite: journal_mode do arquivo depois da execução: %s\n", qPrintable(r.journalMode));
    // A redirected stdout is buffered in blocks; the flush makes the run's figures appear at once.
    std::fflush(stdout);
}

} // namespace KvLoad

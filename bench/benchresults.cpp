// The benchmarks' results.

#include "benchresults.h"

#include <algorithm>

namespace KvBench {

// Filled by TCollector while the benchmarks run and read afterwards by Figure and Counter.
std::map<std::string, TSamples> g_samples;

void TCollector::ReportRuns(const std::vector<Run> &runs)
{
    for (const Run &run : runs) {
        // Aggregates such as the mean arrive as runs too and would otherwise count as repetitions.
        if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred)
            continue;
        // The name as registered, without the options Google Benchmark adds.
        TSamples &samples = g_samples[run.run_name.function_name];
        // The time comes per iteration in the run's own unit: 2.5 ms becomes 2.5 * 1e6 = 2500000
        // ns.
        samples.ns.push_back(run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMillisecond   ? 1e6
                                                          : run.time_unit == benchmark::kMicrosecond ? 1e3
                                                                                                     : 1));
        for (const auto &[counter, value] : run.counters)
            samples.counters[counter].push_back(value.value);
    }
    // The console still gets every run, those skipped above included.
    ConsoleReporter::ReportRuns(runs);
}

// Sorts its own copy, so the samples keep their order. Needs at least one value; 1, 2, 4, 9 give
// (2 + 4) / 2 = 3.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

TFigure Figure(const std::string &name)
{
    const auto it = g_samples.find(name);
    // Checked before min_element and Median, which both need a value.
    if (it == g_samples.end() || it->second.ns.empty())
        return {};
    return {true, *std::min_element(it->second.ns.begin(), it->second.ns.end()), Median(it->second.ns)};
}

std::optional<double> Counter(const std::string &name, const std::string &counter)
{
    const auto it = g_samples.find(name);
    if (it == g_samples.end() || !it->second.counters.count(counter))
        return std::nullopt;
    return Median(it->second.counters.at(counter));
}

} // namespace KvBench

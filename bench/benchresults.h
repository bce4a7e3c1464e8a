#pragma once

// The benchmarks' results: every repetition of every benchmark by name,
// and a measure's least and median.

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace KvBench {

// Every repetition's real time per iteration (ns) and its counters, by
// benchmark name. A benchmark that did not run, or failed, has none.
struct TSamples {
    std::vector<double> ns;
    std::map<std::string, std::vector<double>> counters;
};

extern std::map<std::string, TSamples> g_samples;

class TCollector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override;
};

// The least and the median of a benchmark's repetitions, in ns.
struct TFigure {
    bool ran = false;
    double min = 0;
    double median = 0;

    TFigure operator+(const TFigure &other) const
    {
        return ran && other.ran ? TFigure{true, min + other.min, median + other.median} : TFigure{};
    }
};

double Median(std::vector<double> v);

TFigure Figure(const std::string &name);

// A counter's median over the repetitions; none when it did not run.
std::optional<double> Counter(const std::string &name, const std::string &counter);

} // namespace KvBench

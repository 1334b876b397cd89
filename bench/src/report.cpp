#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace vexobench {
namespace {

std::string Key(const benchmark::BenchmarkReporter::Run &run)
{
    std::string key = run.run_name.function_name;
    if (!run.run_name.threads.empty()) {
        key += "@" + std::to_string(run.threads);
    }
    return key;
}

std::string Format(const char *format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string Shown(const Figure &figure, bool rate)
{
    if (!figure.ok) {
        return "n/a";
    }
    if (rate) {
        return Format("%.1f k/s", figure.median / 1000.0);
    }
    if (figure.median < 1000.0) {
        return Format("%.1f ns", figure.median);
    }
    return Format("%.2f µs", figure.median / 1000.0);
}

std::string Spread(const Figure &figure)
{
    if (!figure.ok || figure.median == 0) {
        return "";
    }
    return Format("±%.1f%%", 50.0 * (figure.max - figure.min) / figure.median);
}

}  // namespace

void CapturingReporter::ReportRuns(const std::vector<Run> &runs)
{
    for (const Run &run : runs) {
        if (run.run_type != Run::RT_Iteration) {
            continue;
        }
        if (run.error_occurred) {
            errors_[Key(run)] = run.error_message;
            continue;
        }
        Sample sample;
        // Real time over all threads' iterations: wall time per call as a
        // caller of one thread sees it is real time per iteration.
        const double seconds = run.real_accumulated_time;
        const double iterations = static_cast<double>(run.iterations);
        sample.nsPerCall = iterations > 0 ? seconds * 1e9 / iterations : 0;
        const auto items = run.counters.find("items_per_second");
        sample.callsPerSecond = items != run.counters.end() ? items->second.value : 0;
        samples_[Key(run)].push_back(sample);
    }
    ConsoleReporter::ReportRuns(runs);
}

Figure Summarize(std::vector<double> values)
{
    Figure figure;
    if (values.empty()) {
        return figure;
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    figure.ok = true;
    figure.count = static_cast<int>(n);
    figure.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    figure.min = values.front();
    figure.max = values.back();
    return figure;
}

Figure CapturingReporter::Latency(const std::string &key) const
{
    std::vector<double> values;
    if (const auto found = samples_.find(key); found != samples_.end()) {
        for (const Sample &sample : found->second) {
            values.push_back(sample.nsPerCall);
        }
    }
    return Summarize(values);
}

Figure CapturingReporter::Rate(const std::string &key) const
{
    std::vector<double> values;
    if (const auto found = samples_.find(key); found != samples_.end()) {
        for (const Sample &sample : found->second) {
            values.push_back(sample.callsPerSecond);
        }
    }
    return Summarize(values);
}

std::string CapturingReporter::Error(const std::string &key) const
{
    const auto found = errors_.find(key);
    return found != errors_.end() ? found->second : std::string();
}

void Table::Ratio(const std::string &measured, const Figure &a, const std::string &against, const Figure &b,
                  Goal goal, double limit, bool rate)
{
    std::string ratio = "n/a";
    std::string goalText = "printed";
    std::string result = "—";
    const bool both = a.ok && b.ok && b.median > 0;
    const double value = both ? a.median / b.median : 0;
    if (both) {
        ratio = Format("%.3fx", value);
    }
    if (goal != Goal::kNone) {
        goalText = (goal == Goal::kAtMost ? "≤ " : "≥ ") + Format("%.2fx", limit);
        if (!both) {
            result = "**not measured**";
            ++missed_;
        } else if (goal == Goal::kAtMost ? value <= limit : value >= limit) {
            result = "met";
        } else {
            result = "**missed**";
            ++missed_;
        }
    }
    rows_.push_back({measured, Shown(a, rate), Spread(a), against, Shown(b, rate), Spread(b), ratio, goalText, result});
}

void Table::Plain(const std::string &measured, const std::string &figure, const std::string &against,
                  const std::string &againstFigure, const std::string &ratio, const std::string &goal,
                  const std::string &result)
{
    if (result.find("missed") != std::string::npos) {
        ++missed_;
    }
    rows_.push_back({measured, figure, "", against, againstFigure, "", ratio, goal, result});
}

std::string Table::Markdown() const
{
    std::ostringstream out;
    out << "| Measured | Median | Spread | Against | Median | Spread | Ratio | Goal | Result |\n"
        << "|---|---:|---:|---|---:|---:|---:|---|---|\n";
    for (const auto &row : rows_) {
        out << "|";
        for (const std::string &cell : row) {
            out << " " << cell << " |";
        }
        out << "\n";
    }
    return out.str();
}

}  // namespace vexobench

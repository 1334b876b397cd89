#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace vexobench {

// One repetition of one case.
struct Sample {
    double nsPerCall = 0;       // wall time per iteration
    double callsPerSecond = 0;  // all threads together
};

// Median and range over repetitions.
struct Figure {
    bool ok = false;
    int count = 0;
    double median = 0;
    double min = 0;
    double max = 0;
};

// Prints as the console reporter does and keeps every repetition.
class CapturingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override;

    // Keyed by case name and thread count: "latency/library/hostd" for one
    // thread, "throughput/library/hostd@8" for eight.
    Figure Latency(const std::string &key) const;
    Figure Rate(const std::string &key) const;
    std::string Error(const std::string &key) const;

private:
    std::map<std::string, std::vector<Sample>> samples_;
    std::map<std::string, std::string> errors_;
};

Figure Summarize(std::vector<double> values);

// The result table, in Markdown.
class Table {
public:
    enum class Goal { kAtMost, kAtLeast, kNone };

    // A ratio row: a / b against a goal.
    void Ratio(const std::string &measured, const Figure &a, const std::string &against, const Figure &b,
               Goal goal, double limit, bool rate);
    // A row with a figure and a free-text check.
    void Plain(const std::string &measured, const std::string &figure, const std::string &against,
               const std::string &againstFigure, const std::string &ratio, const std::string &goal,
               const std::string &result);

    std::string Markdown() const;
    int Missed() const { return missed_; }

private:
    std::vector<std::vector<std::string>> rows_;
    int missed_ = 0;
};

}  // namespace vexobench

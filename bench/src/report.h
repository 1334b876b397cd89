#pragma once

#include <string>
#include <vector>

#include "rounds.h"

namespace vexo::bench {

// How a figure is shown.
enum class Unit { kNanoseconds, kPerSecond, kKibibytes };
std::string Shown(const Spread &figure, Unit unit);

// The result table, in Markdown.
class Table {
public:
    enum class Goal { kAtMost, kAtLeast, kNone };

    // A ratio row: the median of per-round ratios a/b with its interquartile
    // range, against a goal. `cpu` and `syscalls` go beside throughput rows.
    void Ratio(const std::string &measured, const Spread &a, const std::string &against, const Spread &b,
               const Spread &ratio, Unit unit, Goal goal, double limit, const std::string &cpu = {},
               const std::string &syscalls = {});
    // A cost row: the median of per-round differences (a step measured in
    // place), beside the same step alone in a loop.
    void Cost(const std::string &measured, const Spread &in_place, const std::string &against,
              const Spread &alone);
    // A row with a figure and a free-text check.
    void Plain(const std::string &measured, const std::string &figure, const std::string &against,
               const std::string &against_figure, const std::string &goal, const std::string &result);

    std::string Markdown() const;
    int Missed() const { return missed_; }
    // Rows whose figures could not be computed.
    int Unmeasured() const { return unmeasured_; }
    // Ratio rows whose median's 95% confidence interval is wider than
    // ±`limit`.
    int Wide(double limit) const;
    double WidestRange() const;

private:
    std::vector<std::vector<std::string>> rows_;
    std::vector<double> ranges_;
    int missed_ = 0;
    int unmeasured_ = 0;
};

}  // namespace vexo::bench

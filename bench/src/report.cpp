/*
 * Turns measured spreads into text cells and joins them into one Markdown table. Rows are
 * formatted as they are added, and the same calls keep the tallies of missed goals and unmeasured
 * rows, so rendering only concatenates finished strings. Ratio rows also record their median
 * half-width, which the width queries read; other kinds of row leave no trace there.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace vexo::bench {
namespace {

std::string Format(const char *format, double value)
{
    // The format must consume exactly one double; longer output is cut to fit the buffer.
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string Range(const Spread &ratio)
{
    if (!ratio.ok) {
        return "n/a";
    }
    char text[96];
    std::snprintf(text, sizeof text, "%.3f–%.3f (±%.1f%%)", ratio.q1, ratio.q3, 100 * ratio.HalfWidth());
    return text;
}

std::string MedianRange(const Spread &ratio)
{
    return ratio.ok ? Format("±%.1f%%", 100 * ratio.MedianHalfWidth()) : "n/a";
}

}  // namespace

std::string Shown(const Spread &figure, Unit unit)
{
    if (!figure.ok) {
        return "n/a";
    }
    const double value = figure.median;
    switch (unit) {
        case Unit::kPerSecond:
            return Format("%.1f k/s", value / 1000.0);
        case Unit::kKibibytes:
            return Format("%.1f KiB", value);
        case Unit::kNanoseconds:
            break;
    }
    // The magnitude picks the unit, so -1500 becomes "-1.50 µs". The test precedes rounding:
    // 999.96 still prints as "1000.0 ns".
    if (std::fabs(value) < 1000.0) {
        return Format("%.1f ns", value);
    }
    return Format("%.2f µs", value / 1000.0);
}

void Table::Ratio(const std::string &measured, const Spread &a, const std::string &against, const Spread &b,
                  const Spread &ratio, Unit unit, Goal goal, double limit, const std::string &cpu,
                  const std::string &syscalls)
{
    std::string goal_text = "printed";
    std::string result = "—";
    if (!ratio.ok) {
        ++unmeasured_;
    }
    // A failed ratio that has a goal counts twice, as unmeasured and as missed; without a goal it
    // is only unmeasured. The comparison uses the unrounded median, so 1.0504 against an upper
    // limit of 1.05 is missed although the row shows 1.050x.
    if (goal != Goal::kNone) {
        goal_text = (goal == Goal::kAtMost ? "≤ " : "≥ ") + Format("%.2fx", limit);
        if (!ratio.ok) {
            result = "**not measured**";
            ++missed_;
        } else if (goal == Goal::kAtMost ? ratio.median <= limit : ratio.median >= limit) {
            result = "met";
        } else {
            result = "**missed**";
            ++missed_;
        }
    }
    ranges_.push_back(ratio.MedianHalfWidth());
    rows_.push_back({measured, Shown(a, unit), against, Shown(b, unit),
                     ratio.ok ? Format("%.3fx", ratio.median) : "n/a", Range(ratio), MedianRange(ratio),
                     goal_text, result, cpu, syscalls});
}

void Table::Cost(const std::string &measured, const Spread &in_place, const std::string &against,
                 const Spread &alone)
{
    // Without an `against` the row has nothing alone to show.
    if (!in_place.ok || (!against.empty() && !alone.ok)) {
        ++unmeasured_;
    }
    std::string range = "n/a";
    if (in_place.ok) {
        // Shown reads only ok and the median, so each quartile is passed in the median's place and
        // gets its own unit: 900 and 1100 give "900.0 ns–1.10 µs".
        range = Shown(Spread{true, 1, in_place.q1, 0, 0}, Unit::kNanoseconds) + "–" +
                Shown(Spread{true, 1, in_place.q3, 0, 0}, Unit::kNanoseconds);
    }
    // In place against alone: how much an isolated loop understates a step.
    const std::string ratio =
        in_place.ok && alone.ok && alone.median > 0 ? Format("%.2fx", in_place.median / alone.median) : "—";
    // The "Median within" cell is a time here, not a percentage: low 80 and high 100 give "10.0
    // ns".
    rows_.push_back(
        {measured, Shown(in_place, Unit::kNanoseconds), against,
         against.empty() ? "" : Shown(alone, Unit::kNanoseconds), ratio, range,
         in_place.ok ? Shown(Spread{true, 1, (in_place.high - in_place.low) / 2}, Unit::kNanoseconds) : "n/a",
         "printed", "—", "", ""});
}

// Takes finished text, so the tallies depend on its wording: "missed" anywhere in the result, or
// "n/a" in the first figure, is counted.
void Table::Plain(const std::string &measured, const std::string &figure, const std::string &against,
                  const std::string &against_figure, const std::string &goal, const std::string &result)
{
    if (result.find("missed") != std::string::npos) {
        ++missed_;
    }
    if (figure.find("n/a") != std::string::npos) {
        ++unmeasured_;
    }
    rows_.push_back({measured, figure, against, against_figure, "—", "", "", goal, result, "", ""});
}

// The limit is a fraction, 0.05 for 5%, and a width equal to it is not counted.
int Table::Wide(double limit) const
{
    return static_cast<int>(
        std::count_if(ranges_.begin(), ranges_.end(), [limit](double r) { return r > limit; }));
}

double Table::WidestRange() const
{
    // With no ratio rows, max_element would return end(), which must not be dereferenced.
    return ranges_.empty() ? 0 : *std::max_element(ranges_.begin(), ranges_.end());
}

std::string Table::Markdown() const
{
    std::ostringstream out;
    // Every row holds eleven cells in this column order; a new column needs a cell in each
    // row-adding method.
    out << "| Measured | Median | Against | Median | Ratio | Interquartile range | Median within | Goal | "
           "Result | "
           "Server CPU per request | System calls per request |\n"
        << "|---|---:|---|---:|---:|---:|---:|---|---|---:|---:|\n";
    for (const auto &row : rows_) {
        out << "|";
        for (const std::string &cell : row) {
            out << " " << cell << " |";
        }
        out << "\n";
    }
    return out.str();
}

}  // namespace vexo::bench

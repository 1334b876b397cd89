// "vexopexa doctor": each thing on the way to the host service and each
// source of the guest's own facts, checked in order, one finding per check.
#pragma once

#include <string>
#include <vector>

namespace vexo::tool {

enum class Status { kOk, kProblem, kHint };

const char *StatusName(Status status);

struct Check {
    std::string name;  // "socket", "connect", ...
    Status status = Status::kOk;
    // What was found, in words. Texts from the host and the guest are kept as
    // their bytes; the text output escapes the whole detail once, the JSON
    // output makes it valid UTF-8.
    std::string detail;
};

struct DoctorReport {
    std::vector<Check> checks;
    bool passed = true;  // no check found a problem (hints do not count)
};

DoctorReport RunDoctor();

// "ok       socket        <detail>" per check; details made terminal safe.
std::string DoctorText(const DoctorReport &report);
// {"passed":..., "checks":[{"check":..., "status":..., "detail":...}, ...]}
std::string DoctorJson(const DoctorReport &report, bool pretty);

}  // namespace vexo::tool

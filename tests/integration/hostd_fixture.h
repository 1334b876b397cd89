#pragma once

#include <json.h>

#include <string>
#include <vector>

#include "hostd_process.h"
#include "sandboxed_test.h"

namespace vexo::test {

inline constexpr const char kHostdConfig[] = "/tmp/hostd/config.json";
inline constexpr const char kHibernationFlag[] = "/tmp/hostd/hibernating";

// Facts the daemon is configured with.
struct HostFacts {
    std::string serial = "VX-TEST-0001";
    int major = 4, minor = 2, build = 1234, smallfix = 1;
};

// A configuration file for the daemon, written as JSON by json-c so any
// serial text is carried exactly.
inline void WriteHostdConfig(const HostFacts &facts)
{
    json_object *root = json_object_new_object();
    json_object_object_add(root, "serial", json_object_new_string(facts.serial.c_str()));
    json_object *version = json_object_new_object();
    json_object_object_add(version, "major", json_object_new_int(facts.major));
    json_object_object_add(version, "minor", json_object_new_int(facts.minor));
    json_object_object_add(version, "build", json_object_new_int(facts.build));
    json_object_object_add(version, "smallfix", json_object_new_int(facts.smallfix));
    json_object_object_add(root, "version", version);
    json_object_object_add(root, "hibernation_flag_file", json_object_new_string(kHibernationFlag));
    WriteFile(kHostdConfig, json_object_to_json_string_ext(root, JSON_C_TO_STRING_PRETTY));
    json_object_put(root);
}

// The daemon on the library's fixed socket path, configured from a file.
inline std::vector<std::string> HostdArguments(std::vector<std::string> extra = {})
{
    // Every guest of these tests is one uid asking from many threads, far
    // faster than the per-uid request rate lets a guest (the daemon's own
    // suite tests that limit): lifted, so that the load is what is tested.
    std::vector<std::string> arguments = {"--config",       kHostdConfig, "--socket",        kHostSocket,
                                          "--rate-per-uid", "1000000",    "--burst-per-uid", "1000000"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

}  // namespace vexo::test

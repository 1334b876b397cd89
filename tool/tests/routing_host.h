// A host service for tool tests that answers each request by its method, so
// one process run can ask several facts of one host.
#pragma once

#include <map>
#include <string>

#include "fake_host.h"

namespace vexo::tool::test {

class RoutingHost : public vexo::test::FakeHost {
public:
    // replies maps a request's "method" ("hostserial", "hostversion",
    // "status") to the reply payload; a request without a reply is closed
    // unanswered.
    explicit RoutingHost(const std::map<std::string, std::string> &replies,
                         std::string path = vexo::test::kHostSocket);
};

// The "method" member of a request frame's JSON text; "" when it has none.
std::string RequestMethod(const std::string &frame);

}  // namespace vexo::tool::test

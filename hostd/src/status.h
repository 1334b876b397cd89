#pragma once

#include <iosfwd>
#include <string>

#include "options.h"

namespace vexo::hostd {

// `pexa-hostd status`: asks the admin socket and prints the counters as
// tables, or the reply as indented JSON. Returns the exit code: 0, or 1
// when the daemon cannot be reached or refuses, with a message on `err`
// that names the socket.
int RunStatus(const StatusRequest &request, std::ostream &out, std::ostream &err);

// The tables for a status reply's "data" object, as JSON text. Throws
// std::runtime_error when it is not one.
std::string RenderStatusTables(const std::string &data_json);

}  // namespace vexo::hostd

// The agent's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kvitor {

struct Options {
  bool minimized = false;
  bool self_test = false;
  bool help = false;
  std::optional<std::string> server;  // as given; empty means the default
  std::string error;                  // a usage error: message for standard error, status 2
};

// Long options "--minimized", "--server ADDR" / "--server=ADDR", "--self-test", "-h"/"--help".
// Anything else is ignored, so a launcher may add its own arguments.
Options parse_command_line(const std::vector<std::string>& args);

std::string usage_text(const std::string& program);

}  // namespace kvitor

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

// The service address for this run: "--server" when given and not empty, else DEFAULT_SERVER().
std::string configured_server(const Options& options);

// Bearer tokens go only over https, or over plain http to this computer. The message for the
// first address of this run that breaks the rule (the service's, then «Мой налог»'s), naming
// where it came from; "" when both are safe.
std::string unsafe_address(const Options& options);

}  // namespace kvitor

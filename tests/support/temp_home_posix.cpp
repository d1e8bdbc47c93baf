/*
 * Changes environment variables for the length of a scope and gives each test a temporary folder,
 * which TempHome deletes at the end.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace kvitor::test {

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
  // Copied before the change, since setenv may invalidate the pointer. A variable that was unset
  // leaves old_ empty and is unset again later.
  if (const char* v = std::getenv(name)) old_ = v;
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp writes the final name over the X's, so it needs a writable, terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  return std::filesystem::path(buf.data());
}

TempHome::TempHome()
    : root_(make_temp_dir()),
      home_env_("KVITOR_AGENT_HOME", (root_ / "home").string()),
      store_env_("KVITOR_AGENT_STORE", std::string("plain")) {}

TempHome::~TempHome() {
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

}  // namespace kvitor::test

// A fresh data directory for one test: KVITOR_AGENT_HOME points into a new temporary
// folder and the plain secret store is forced; both are undone afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kvitor::test {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }

 private:
  std::filesystem::path root_;
  ScopedEnv home_env_;
  ScopedEnv store_env_;
};

// A new empty temporary folder.
std::filesystem::path make_temp_dir(const std::string& prefix = "kvitor-test");

// A path as UTF-8 text, the form ScopedEnv takes (a Cyrillic folder name included).
inline std::string utf8(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace kvitor::test

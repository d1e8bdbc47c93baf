// The error codes, their page and the code in step: every code of the header has its entry in
// docs/errors.md and is used in the agent's code, the page lists no other, and none of them is
// written as a bare literal outside the header (a code added there alone is one nobody can look up).
#include "agent/errors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The page's entries: its "## `code`" headings, "fns_<status>" read as its prefix.
std::set<std::string> page_codes(const std::string& page) {
  std::set<std::string> codes;
  std::regex heading(R"(^## `([^`]+)`)", std::regex::multiline);
  for (auto it = std::sregex_iterator(page.begin(), page.end(), heading); it != std::sregex_iterator(); ++it) {
    std::string code = (*it)[1];
    if (auto at = code.find("<status>"); at != std::string::npos) code.erase(at);
    codes.insert(code);
  }
  return codes;
}

// A line without its // comment (outside string literals).
std::string code_of(const std::string& line) {
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && quoted) ++i;
    else if (line[i] == '"') quoted = !quoted;
    else if (!quoted && line.compare(i, 2, "//") == 0) return line.substr(0, i);
  }
  return line;
}

// The agent's sources, but the header.
std::vector<std::filesystem::path> sources() {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(std::string(KVITOR_SOURCE_DIR) + "/src")) {
    const auto ext = e.path().extension();
    if ((ext == ".cpp" || ext == ".h") && e.path().filename() != "errors.h") files.push_back(e.path());
  }
  return files;
}

}  // namespace

TEST(ErrorCodes, TheHeaderThePageAndTheCodeAgree) {
  if (!std::filesystem::exists(std::string(KVITOR_SOURCE_DIR) + "/CMakeLists.txt"))
    GTEST_SKIP() << "no sources beside the build";
  const std::string page = read(std::string(KVITOR_SOURCE_DIR) + "/docs/errors.md");
  ASSERT_FALSE(page.empty()) << "docs/errors.md";
  std::set<std::string> listed;
  for (const char* code : kvitor::errors::ALL) listed.insert(code);
  EXPECT_EQ(page_codes(page), listed) << "every code in src/agent/errors.h has its entry in docs/errors.md, and no other";

  // The header's names, as the code uses them ("errors::NETWORK"), and its texts as literals.
  const std::string header = read(std::string(KVITOR_SOURCE_DIR) + "/src/agent/errors.h");
  std::regex constant(R"re(inline constexpr const char\* ([A-Z_]+) = "([^"]+)";)re");
  std::map<std::string, std::string> names;  // text -> name
  for (auto it = std::sregex_iterator(header.begin(), header.end(), constant); it != std::sregex_iterator(); ++it)
    names[(*it)[2]] = (*it)[1];
  EXPECT_EQ(names.size(), listed.size()) << "ALL lists every constant of the header";
  std::set<std::string> used;
  for (const auto& file : sources()) {
    std::istringstream lines(read(file));
    std::string line;
    for (int n = 1; std::getline(lines, line); ++n) {
      const std::string code = code_of(line);
      for (const auto& [text, name] : names) {
        if (code.find("errors::" + name) != std::string::npos) used.insert(text);
        EXPECT_EQ(code.find("\"" + text + "\""), std::string::npos)
            << file.filename().string() << ":" << n << " writes \"" << text << "\" as a literal: use errors::" << name;
      }
    }
  }
  for (const auto& code : listed) EXPECT_TRUE(used.count(code)) << code << " is listed but never used";
}

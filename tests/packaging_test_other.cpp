// What the packages are made of, read back with the tools that judge them: the desktop entry
// that the .deb installs (desktop-file-validate) and the macOS bundle's Info.plist (xmllint),
// both naming the program by its launch-agent label; and the seller's guide as every package
// carries it, a page rendered from its markdown that must keep every heading and table of it.
// The bundle itself is only built on a Mac; the scripts that check the packages find the page
// in each of them.
#include "agent/paths.h"
#include "agent/server.h"
#include "agent/system.h"
#include "support/shell.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <fstream>
#include <regex>
#include <sstream>

using namespace kvitor;
namespace fs = std::filesystem;

namespace {

const std::string BUILD = KVITOR_BUILD_DIR;
const std::string SOURCE = KVITOR_SOURCE_DIR;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value of `key` in a <dict> of the property list.
std::string plist_value(const std::string& file, const std::string& key) {
  return test::xpath(file, "string(/plist/dict/key[.=\"" + key + "\"]/following-sibling::*[1])");
}

// Text as a reader sees it, from either side: without the marks of emphasis and code (which the
// page shows as tags) and with runs of white space one space.
std::string words(std::string s) {
  s = std::regex_replace(s, std::regex("[*_`]"), "");
  s = std::regex_replace(s, std::regex("\\s+"), " ");
  return std::regex_replace(s, std::regex("^ | $"), "");
}

// Inline markdown as it reads: a backslash before punctuation stands for the punctuation, except
// inside a code span, which is taken as it is.
std::string markdown_text(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '`') {
      size_t run = s.find_first_not_of('`', i) - i;
      size_t close = s.find(std::string(run, '`'), i + run);
      if (close != std::string::npos) {
        out += s.substr(i + run, close - i - run);
        i = close + run - 1;
        continue;
      }
    }
    if (s[i] == '\\' && i + 1 < s.size() && std::ispunct((unsigned char)s[i + 1])) i++;
    out += s[i];
  }
  return words(out);
}

// An element's content as it reads: tags gone, the entities cmark-gfm writes decoded.
std::string html_text(std::string s) {
  s = std::regex_replace(s, std::regex("<[^>]*>"), "");
  for (auto [entity, c] : {std::pair{"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#39;", "'"}, {"&amp;", "&"}}) {
    for (size_t at; (at = s.find(entity)) != std::string::npos;) s.replace(at, std::string_view(entity).size(), c);
  }
  return words(s);
}

struct Heading {
  int level;
  std::string text;
  bool operator==(const Heading&) const = default;
};
using Table = std::vector<std::vector<std::string>>;  // rows of cells, the header row first

std::ostream& operator<<(std::ostream& out, const Heading& h) { return out << "h" << h.level << " " << h.text; }

// The markdown's headings (# lines outside fenced code) and tables (a row of cells over a row of
// dashes, then rows up to a line without "|"), as GitHub reads them.
void read_markdown(const std::string& text, std::vector<Heading>& headings, std::vector<Table>& tables) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::regex heading("^ {0,3}(#{1,6})[ \t]+(.*?)([ \t]+#+)?[ \t]*$");
  const std::regex delimiter("^ {0,3}\\|?[ \t]*:?-+:?[ \t]*(\\|[ \t]*:?-+:?[ \t]*)*\\|?[ \t]*$");
  auto cells = [](std::string row) {
    row = std::regex_replace(row, std::regex("^[ \t]*\\||\\|[ \t]*$"), "");
    std::vector<std::string> out(1);
    for (size_t i = 0; i < row.size(); i++) {
      if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
        out.back() += '|';
        i++;
      } else if (row[i] == '|') {
        out.emplace_back();
      } else {
        out.back() += row[i];
      }
    }
    for (auto& c : out) c = markdown_text(c);
    return out;
  };
  bool fenced = false;
  for (size_t i = 0; i < lines.size(); i++) {
    if (std::regex_search(lines[i], std::regex("^ {0,3}(```|~~~)"))) {
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    std::smatch m;
    if (std::regex_match(lines[i], m, heading)) {
      headings.push_back({int(m[1].length()), markdown_text(m[2])});
    } else if (lines[i].find('|') != std::string::npos && i + 1 < lines.size() &&
               std::regex_match(lines[i + 1], delimiter)) {
      Table t{cells(lines[i])};
      for (i += 2; i < lines.size() && lines[i].find('|') != std::string::npos; i++) t.push_back(cells(lines[i]));
      tables.push_back(t);
      i--;
    }
  }
}

// The same read from the page (cmark-gfm's HTML: one element per tag, no nesting of headings).
void read_page(const std::string& html, std::vector<Heading>& headings, std::vector<Table>& tables) {
  const std::regex heading("<h([1-6])[^>]*>([\\s\\S]*?)</h\\1>");
  for (std::sregex_iterator it(html.begin(), html.end(), heading), end; it != end; ++it) {
    headings.push_back({std::stoi((*it)[1]), html_text((*it)[2])});
  }
  const std::regex table("<table[^>]*>([\\s\\S]*?)</table>"), row("<tr[^>]*>([\\s\\S]*?)</tr>"),
      cell("<t[hd][^>]*>([\\s\\S]*?)</t[hd]>");
  for (std::sregex_iterator t(html.begin(), html.end(), table), end; t != end; ++t) {
    std::string body = (*t)[1];
    Table rows;
    for (std::sregex_iterator r(body.begin(), body.end(), row); r != end; ++r) {
      std::string cells = (*r)[1];
      rows.emplace_back();
      for (std::sregex_iterator c(cells.begin(), cells.end(), cell); c != end; ++c)
        rows.back().push_back(html_text((*c)[1]));
    }
    tables.push_back(rows);
  }
}

// The page the packages carry, by the name cmake/guide.cmake gives it (the package checks read
// the same line).
fs::path guide_page() {
  std::smatch m;
  std::string cmake = read_all(SOURCE + "/cmake/guide.cmake");
  if (!std::regex_search(cmake, m, std::regex("\nset\\(KVITOR_GUIDE_NAME \"([^\"]+)\"\\)"))) return {};
  return fs::path(BUILD) / "guide" / fs::u8path(m[1].str());
}

}  // namespace

TEST(SellersGuide, PageKeepsEveryHeadingAndTableOfTheMarkdown) {
  fs::path page = guide_page();
  ASSERT_FALSE(page.empty()) << "no KVITOR_GUIDE_NAME in cmake/guide.cmake";
  ASSERT_TRUE(fs::exists(page)) << page;
  std::vector<Heading> md_headings, page_headings;
  std::vector<Table> md_tables, page_tables;
  read_markdown(read_all(SOURCE + "/docs/ru/guide.md"), md_headings, md_tables);
  read_page(read_all(page), page_headings, page_tables);
  ASSERT_GT(md_headings.size(), 10u);  // the reading above found the guide's sections at all
  ASSERT_GT(md_tables.size(), 0u);
  EXPECT_EQ(page_headings, md_headings);
  EXPECT_EQ(page_tables, md_tables);
}

TEST(SellersGuide, PageIsOneFileThatLoadsAndRunsNothing) {
  fs::path page = guide_page();
  ASSERT_TRUE(fs::exists(page)) << page;
  std::string html = read_all(page);
  // Read from the disk by whichever browser the system has: it says its own encoding and title.
  EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string::npos);
  std::smatch title, first;
  ASSERT_TRUE(std::regex_search(html, title, std::regex("<title>([^<]*)</title>")));
  ASSERT_TRUE(std::regex_search(html, first, std::regex("<h1>([\\s\\S]*?)</h1>")));
  EXPECT_EQ(html_text(title[1]), html_text(first[1]));
  EXPECT_NE(html.find("<style>"), std::string::npos);
  // Nothing that fetches or runs, and a policy that refuses it should the markdown ever bring some.
  std::string lower = html;
  for (auto& c : lower) c = char(std::tolower((unsigned char)c));
  for (const char* loads :
       {"<script", "<link", "<img", "<iframe", "<object", "<embed", "src=", "url(", "@import", "javascript:"}) {
    EXPECT_EQ(lower.find(loads), std::string::npos) << loads;
  }
  EXPECT_FALSE(std::regex_search(lower, std::regex("<[^>]*\\son[a-z]+="))) << "an event handler in the page";
  EXPECT_NE(html.find("content=\"default-src 'none'; style-src 'unsafe-inline'\""), std::string::npos);
  std::string out;
  EXPECT_EQ(test::status_of("xmllint --html --noout '" + page.string() + "' 2>&1", &out), 0) << out;
  EXPECT_EQ(out, "");
}

TEST(DesktopEntry, ValidAndNamedAfterTheProgramsLabel) {
  fs::path entry = BUILD + "/linux/" + LABEL() + ".desktop";
  ASSERT_TRUE(fs::exists(entry));
  std::string out;
  EXPECT_EQ(test::status_of("desktop-file-validate '" + entry.string() + "' 2>&1", &out), 0) << out;
  EXPECT_EQ(out, "");  // not even a hint
  std::string text = read_all(entry);
  EXPECT_NE(text.find("\nExec=kvitor-agent\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=" + LABEL() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=Квитор — агент\n"), std::string::npos) << text;
  // The window's class, so a dock shows the window under this entry's icon.
  EXPECT_NE(text.find("\nStartupWMClass=Kvitor-agent\n"), std::string::npos) << text;
}

TEST(DesktopEntry, AutostartEntryIsValidToo) {
  fs::path file = fs::temp_directory_path() / ("kvitor-autostart-" + std::to_string(::getpid()) + ".desktop");
  std::ofstream(file) << autostart_entry({"/opt/Квитор агент/kvitor-agent", "--minimized"});
  std::string out;
  EXPECT_EQ(test::status_of("desktop-file-validate '" + file.string() + "' 2>&1", &out), 0) << out;
  EXPECT_EQ(out, "");
  fs::remove(file);
}

TEST(MacBundle, InfoPlistIdentifiesTheAgentAsItsLaunchAgentDoes) {
  std::string plist = BUILD + "/macos/Info.plist";
  std::string out;
  ASSERT_EQ(test::status_of("xmllint --noout '" + plist + "' 2>&1", &out), 0) << out;
  EXPECT_EQ(plist_value(plist, "CFBundleIdentifier"), LABEL());
  EXPECT_EQ(plist_value(plist, "CFBundleShortVersionString"), AGENT_VERSION);
  EXPECT_EQ(plist_value(plist, "CFBundleVersion"), AGENT_VERSION);
  EXPECT_EQ(plist_value(plist, "CFBundlePackageType"), "APPL");
  EXPECT_EQ(plist_value(plist, "CFBundleInfoDictionaryVersion"), "6.0");
  EXPECT_EQ(test::xpath(plist, "name(/plist/dict/key[.=\"NSHighResolutionCapable\"]/following-sibling::*[1])"), "true");
  EXPECT_NE(plist_value(plist, "LSMinimumSystemVersion"), "");
  // The Dock icon stays: it is how the seller brings the window back.
  EXPECT_EQ(test::xpath(plist, "count(/plist/dict/key[.=\"LSUIElement\" or .=\"LSBackgroundOnly\"])"), "0");
  // The program inside is where the placement check and the quarantine step look for the bundle.
  std::string program = "/Applications/KvitorAgent.app/Contents/MacOS/" + plist_value(plist, "CFBundleExecutable");
  EXPECT_EQ(mac_app_folder(program), fs::path("/Applications/KvitorAgent.app"));
  EXPECT_TRUE(fs::exists(BUILD + "/icon/" + plist_value(plist, "CFBundleIconFile")));
  // Keys of one dictionary are unique.
  EXPECT_EQ(test::xpath(plist, "count(/plist/dict/key)"),
            test::xpath(plist, "count(/plist/dict/key[not(. = preceding-sibling::key)])"));
}

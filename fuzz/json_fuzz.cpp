// The JSON conventions and text helpers every reader of outside input goes through: parse,
// the file style writer, "text of", member access, character counts and cuts, lower case.
#include "platform/json.h"
#include "platform/unicode.h"
#include "support.h"

#include <algorithm>

using namespace kvitor;
using fuzz::valid_utf8;

namespace {

void check_cuts(std::string_view in) {
  std::size_t n = json::char_count(in);
  KVITOR_CHECK(n <= in.size());
  for (std::size_t k : {std::size_t{0}, std::size_t{1}, n / 2, n, n + 1, std::size_t{120}, std::size_t{128},
                        std::size_t{200}, std::size_t{300}}) {
    std::string cut = json::cut_chars(in, k);
    KVITOR_CHECK(in.substr(0, cut.size()) == cut);
    KVITOR_CHECK(json::char_count(cut) == std::min(k, n));
    // The cut falls between characters: the rest counts exactly what was cut off.
    KVITOR_CHECK(json::char_count(in.substr(cut.size())) == n - json::char_count(cut));
    if (valid_utf8(in)) KVITOR_CHECK(valid_utf8(cut));
  }
}

void check_lower(std::string_view in) {
  std::string low = unicode::lower(in);
  if (valid_utf8(in)) KVITOR_CHECK(valid_utf8(low));
  KVITOR_CHECK(unicode::lower(low) == low);  // a lower-case letter has no other lower case
}

void check_document(std::string_view in) {
  auto doc = json::parse(in);
  auto ordered = json::parse_ordered(in);
  KVITOR_CHECK(doc.has_value() == ordered.has_value());
  bool thrown = false;
  try {
    KVITOR_CHECK(json::parse_or_throw(in) == doc);
  } catch (const json::ParseError&) {
    thrown = true;
  }
  KVITOR_CHECK(thrown == !doc);
  if (!doc) return;

  // What the agent writes reads back as the same value, in both member orders.
  std::string text = json::dump(*doc);
  KVITOR_CHECK(valid_utf8(text));
  KVITOR_CHECK(text.find('\n') == std::string::npos);
  auto back = json::parse(text);
  KVITOR_CHECK(back && *back == *doc);
  KVITOR_CHECK(json::dump(*back) == text);
  auto ordered_back = json::parse(json::dump(*ordered));
  KVITOR_CHECK(ordered_back && *ordered_back == *doc);

  std::string t = json::text_of(*doc);
  KVITOR_CHECK(valid_utf8(t));
  if (doc->is_string()) KVITOR_CHECK(t == doc->get_ref<const std::string&>());
  else if (doc->is_null()) KVITOR_CHECK(t.empty());
  // (Two branches: in one ?: expression a negative value would turn unsigned.)
  else if (doc->is_number_unsigned()) KVITOR_CHECK(t == std::to_string(doc->get<std::uint64_t>()));
  else if (doc->is_number_integer()) KVITOR_CHECK(t == std::to_string(doc->get<std::int64_t>()));
  else KVITOR_CHECK(t == text);

  KVITOR_CHECK(json::text_of(nullptr).empty());
  if (doc->is_object()) {
    for (const auto& [key, value] : doc->items()) {
      const json::Json* m = json::member(*doc, key);
      KVITOR_CHECK(m && *m == value);
      KVITOR_CHECK(json::text(*doc, key) == json::text_of(value));
    }
  } else {
    KVITOR_CHECK(json::member(*doc, "id") == nullptr);
  }
  bool empty = doc->is_null() || (doc->is_string() && t.empty()) ||
               ((doc->is_object() || doc->is_array()) && doc->empty());
  KVITOR_CHECK(json::is_empty(&*doc) == empty);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::as_text(data, size);
  check_document(in);
  check_cuts(in);
  check_lower(in);
  // Text with broken UTF-8 (from a file or a server) is written, never thrown on.
  std::string written = json::dump(json::Json(std::string(in)));
  KVITOR_CHECK(valid_utf8(written));
  json::Json keyed = json::Json::object();
  keyed[std::string(in)] = std::string(in);
  KVITOR_CHECK(valid_utf8(json::dump(keyed)));
  return 0;
}

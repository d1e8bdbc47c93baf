#include "platform/json.h"

namespace kvitor::json {
namespace {

template <class J>
void write(const J& v, std::string& out) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += J(it.key()).dump(-1, ' ', false, J::error_handler_t::replace);
      out += ": ";
      write(it.value(), out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      write(e, out);
    }
    out += ']';
  } else {
    // nlohmann prints doubles in the shortest round-trip form with ".0" after whole numbers.
    out += v.dump(-1, ' ', false, J::error_handler_t::replace);
  }
}

std::size_t seq_len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

// Length of the code point starting at i, or 1 for a broken sequence.
std::size_t point_len(std::string_view s, std::size_t i) {
  std::size_t n = seq_len(static_cast<unsigned char>(s[i]));
  if (n == 1 || i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

// True when arrays and objects nest deeper than MAX_DEPTH. Exact for valid JSON (brackets
// inside strings are skipped); for other text the parser fails anyway.
bool too_deep(std::string_view s) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_DEPTH) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::string dump(const Json& value) {
  std::string out;
  write(value, out);
  return out;
}

std::string dump(const Ordered& value) {
  std::string out;
  write(value, out);
  return out;
}

std::optional<Json> parse(std::string_view text) {
  if (too_deep(text)) return std::nullopt;
  Json v = Json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::optional<Ordered> parse_ordered(std::string_view text) {
  if (too_deep(text)) return std::nullopt;
  Ordered v = Ordered::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

Json parse_or_throw(std::string_view text) {
  if (too_deep(text)) throw ParseError("JSON nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
  // The reader's own message quotes the text it read, and that text may be a token: the error
  // says where, never what.
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    if (e.byte > text.size())
      throw ParseError("not JSON: the text ends too early (" + std::to_string(text.size()) + " bytes)");
    throw ParseError("not JSON: syntax error at byte " + std::to_string(e.byte) + " of " +
                     std::to_string(text.size()));
  } catch (const Json::exception&) {  // a number too large for a double
    throw ParseError("not JSON: a number out of range (" + std::to_string(text.size()) + " bytes)");
  }
}

std::string text_of(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get_ref<const std::string&>();
  return dump(value);
}

std::string text_of(const Json* value) { return value ? text_of(*value) : std::string(); }

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text(const Json& object, std::string_view key) { return text_of(member(object, key)); }

bool is_empty(const Json* value) {
  if (!value || value->is_null()) return true;
  if (value->is_string()) return value->get_ref<const std::string&>().empty();
  if (value->is_object() || value->is_array()) return value->empty();
  return false;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += point_len(s, i)) ++n;
  return n;
}

std::string cut_chars(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0, n = 0;
  while (i < s.size() && n < max_chars) {
    i += point_len(s, i);
    ++n;
  }
  return std::string(s.substr(0, i));
}

}  // namespace kvitor::json

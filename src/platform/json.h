// The agent's JSON conventions: one-line file style, "text of" a value, safe member access.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kvitor::json {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// One line, ", " between members and ": " after keys, non-ASCII written as is.
// Invalid UTF-8 in strings is replaced rather than thrown on.
std::string dump(const Json& value);
std::string dump(const Ordered& value);

// The deepest nesting of arrays and objects the agent reads. Writing, copying and comparing
// values recurse once per level, and a background thread's stack can be small (512 KB on
// macOS), so a document from outside nested deeper is refused like any text that is not JSON.
inline constexpr int MAX_DEPTH = 128;

// Text that is not JSON the agent reads: a syntax error, or nesting deeper than MAX_DEPTH.
struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses without throwing; nothing on any error.
std::optional<Json> parse(std::string_view text);
// The same, keeping the members' order.
std::optional<Ordered> parse_ordered(std::string_view text);
// Parses or throws ParseError saying where the text stopped being JSON (a byte position),
// never quoting the text.
Json parse_or_throw(std::string_view text);

// A string as it is, an integer in decimal, another number in its JSON form,
// true/false as JSON, null or absent "", objects and arrays in file style.
std::string text_of(const Json& value);
std::string text_of(const Json* value);

// The member `key` of `object`, or nullptr when `object` is not an object or lacks it.
const Json* member(const Json& object, std::string_view key);
// text_of(member(object, key)).
std::string text(const Json& object, std::string_view key);
// True for absent, null, "" and empty containers.
bool is_empty(const Json* value);

// Characters are UTF-8 code points; a broken sequence counts one character per byte.
std::size_t char_count(std::string_view utf8);
std::string cut_chars(std::string_view utf8, std::size_t max_chars);

}  // namespace kvitor::json

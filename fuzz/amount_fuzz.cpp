// A receipt job's amount, as text or as a JSON number: a usable amount is finite, agrees with
// the C library's reading of the same decimal text, is a whole number of kopecks within the
// bound, and survives the trip to «Мой налог» (written in its shortest form, read back as the
// same double and the same kopecks).
#include "agent/fns.h"
#include "support.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

using namespace kvitor;

namespace {

std::string trimmed(std::string_view s) {
  const char* blanks = " \t\r\n\f\v";
  auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(blanks) - b + 1));
}

void check_round_trip(double amount) {
  std::string wire = json::dump(json::Json(amount));
  json::Json as_number = json::Json::parse(wire);
  KVITOR_CHECK(as_number.is_number_float() && as_number.get<double>() == amount);
  json::Json as_text = wire;
  auto again = parse_amount(&as_text);
  KVITOR_CHECK(again && *again == amount);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(fuzz::as_text(data, size));

  json::Json as_text = text;
  if (auto amount = parse_amount(&as_text)) {
    KVITOR_CHECK(std::isfinite(*amount));
    std::string t = trimmed(text);
    KVITOR_CHECK(!t.empty() && t.find_first_not_of("+-.0123456789eE") == std::string::npos);
    errno = 0;
    char* end = nullptr;
    double expected = std::strtod(t.c_str(), &end);
    KVITOR_CHECK(end == t.c_str() + t.size());
    KVITOR_CHECK(*amount == expected);
    auto k = kopecks(&as_text);
    KVITOR_CHECK(k && *k >= -KOPECKS_MAX && *k <= KOPECKS_MAX);
    KVITOR_CHECK(static_cast<double>(*k) / 100 == *amount);
    json::Json sent = json::Json::parse(json::dump(json::Json(*amount)));
    KVITOR_CHECK(kopecks(&sent) == k && kept_kopecks(*amount) == k);
    check_round_trip(*amount);
  }

  // The same bytes as a JSON value: a number is taken as it is exactly when it stands for whole
  // kopecks; anything else but numeric text gives nothing.
  if (auto doc = json::parse(text)) {
    auto amount = parse_amount(&*doc);
    if (doc->is_number()) {
      KVITOR_CHECK(amount.has_value() == kopecks(&*doc).has_value());
      if (amount) {
        KVITOR_CHECK(*amount == doc->get<double>());
        check_round_trip(*amount);
      }
    } else if (!doc->is_string()) {
      KVITOR_CHECK(!amount);
    }
  }
  KVITOR_CHECK(!parse_amount(nullptr));
  return 0;
}

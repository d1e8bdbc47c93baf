// The «Мой налог» side of the state: tokens, login challenges, incomes and annulments.
#include "state.h"

#include "platform/text.h"

#include <algorithm>
#include <cstdlib>
#include <regex>

namespace kvitor::sandbox {
namespace {

// One 401 for each way a token can fail: taxpayer_of reports only that there is no INN, so a
// missing header, an unknown token and a lapsed one look the same to the client.
Reply expired_token() {
  return npd_error(401, "authentication.failed.expired.token", "Срок действия токена доступа истек");
}

// The type is tested first because get<double> throws on a string or null; zero and negative
// numbers count as bad too.
bool is_positive_number(const Ordered& v) { return v.is_number() && v.get<double>() > 0; }

// Empty when the income body has the shape «Мой налог» accepts; else the first bad member.
std::string income_problem(const Ordered& b) {
  // Must come first: contains() means nothing for an array or a text, and value() throws on
  // anything but an object.
  if (!b.is_object()) return "тело запроса";
  // Only presence is asked for, so an explicit null passes. The readers of a stored income
  // therefore have to cope with an operationTime that is null or not a time.
  if (!b.contains("operationTime")) return "operationTime";
  if (!b.value("requestTime", Ordered()).is_string()) return "requestTime";
  // An absent member is read as null, which fails the array test, so "missing" and "wrong type"
  // need no separate branches here or below.
  const Ordered services = b.value("services", Ordered());
  if (!services.is_array() || services.empty()) return "services";
  for (const auto& s : services) {
    if (!s.is_object()) return "services";
    const Ordered name = s.value("name", Ordered());
    if (!name.is_string() || name.get<std::string>().empty()) return "services.name";
    if (!is_positive_number(s.value("amount", Ordered()))) return "services.amount";
    if (!is_positive_number(s.value("quantity", Ordered()))) return "services.quantity";
  }
  // Runs after keep_kopecks, so the rounded sum is judged: 0.004 has become 0 by now and is
  // refused, while 0.005 has become 0.01 and passes.
  if (!is_positive_number(b.value("totalAmount", Ordered()))) return "totalAmount";
  if (!b.value("client", Ordered()).is_object()) return "client";
  if (!b.value("paymentType", Ordered()).is_string()) return "paymentType";
  if (!b.value("ignoreMaxTotalIncomeRestriction", Ordered()).is_boolean()) return "ignoreMaxTotalIncomeRestriction";
  return "";
}

// An empty result means the request named no device: sms_verify refuses such a login, and refresh
// compares it with the device the token was issued to.
std::string device_of(const Ordered& body) {
  if (!body.is_object()) return "";
  const Ordered info = body.value("deviceInfo", Ordered());
  return info.is_object() ? json::text_of(info.value("sourceDeviceId", Ordered())) : "";
}

// Checks for an object itself, since value() would throw on any other JSON; callers take an empty
// text as "not given".
std::string text_member(const Ordered& body, const char* key) {
  return body.is_object() ? json::text_of(body.value(key, Ordered())) : "";
}

// A time as «Мой налог» reads it: with its offset, or, without one, as Moscow time or UTC by
// the switch; nothing for anything else.
std::optional<long long> read_time(const Ordered& sent, const std::string& naive) {
  if (!sent.is_string()) return std::nullopt;
  const std::string& text = sent.get_ref<const std::string&>();
  // A time carrying its own offset is settled here, so the naive switch never shifts it.
  if (auto t = parse_time(text)) return t;
  // Only a full date and time without an offset may go on to the guess below; a bare date or free
  // text yields nothing. Static, so the pattern is compiled once.
  static const std::regex bare(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?)");
  if (!std::regex_match(text, bare)) return std::nullopt;
  // The digits are first read as UTC, then moved back three hours for Moscow:
  // "2024-05-01T12:00:00" becomes 09:00 UTC. Any switch value other than "moscow" leaves them as
  // UTC.
  auto t = parse_time(text + "Z");
  if (t && naive == "moscow") *t -= 3 * 3600 * 1000LL;
  return t;
}

// The service name of an income body, for telling repeats.
std::string service_names(const Ordered& body) {
  // Names are joined in the order sent, "A" and "B" giving "A, B", so the same services in another
  // order do not count as a repeat.
  std::string names;
  for (const auto& sv : body.value("services", Ordered::array()))
    names += (names.empty() ? "" : ", ") + json::text_of(sv.value("name", Ordered()));
  return names;
}

// Rounds down on both sides of 1970: 1999 gives 1, -1 gives -1 and -1001 gives -2. Plain division
// would put -1 and 1 into the same second 0.
long long second_of(long long ms) { return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000); }

// An amount as «Мой налог» keeps it: in kopecks, rounded half away from zero on the decimal
// digits of the number as it came (1234.225 becomes 1234.23, 0.005 becomes 0.01). Anything but
// a number with a fraction stays as it is.
Ordered in_kopecks(const Ordered& amount) {
  // Whole numbers keep their integer type, so 500 is not turned into 500.0; texts and nulls pass
  // through for income_problem to refuse.
  if (!amount.is_number_float()) return amount;
  std::string text = amount.dump();  // the shortest form that reads back as the same double
  // The sign is set aside and put back at the end, so the rounding works on the magnitude and goes
  // away from zero for negatives too.
  const bool negative = text[0] == '-';
  if (negative) text.erase(0, 1);
  const std::size_t e = text.find_first_of("eE");
  std::string digits = text.substr(0, e);
  // 1234.225 gives digits "1234225" with whole 4; a form without a point, such as "1e+16", counts
  // all its digits as whole.
  long whole = static_cast<long>(digits.find('.'));  // digits before the point
  if (whole < 0) whole = static_cast<long>(digits.size());
  else digits.erase(static_cast<std::size_t>(whole), 1);
  // The exponent only moves the point: "1e+16" has one digit, so whole becomes 17, and the digits
  // themselves stay untouched.
  if (e != std::string::npos) whole += std::stol(text.substr(e + 1));
  // Also bounds the zero padding below, which would otherwise grow with the exponent.
  if (whole > 20) return amount;  // no sum of money: left alone
  // The value is 0.<digits> × 10^whole; its first `whole` + 2 digits are the kopecks.
  const long keep = whole + 2;
  // Too small to reach even the rounding digit: 1e-05 has whole -4 and keep -2. The zero is then
  // refused by income_problem as not positive.
  if (keep < 0) return Ordered(0.0);
  std::string kopecks;
  // Short fractions are filled with zeros: 12.5 has digits "125" and keep 4, which gives "1250",
  // that is 12.50.
  for (long i = 0; i < keep; ++i) kopecks += i < static_cast<long>(digits.size()) ? digits[i] : '0';
  // The first dropped digit alone decides. For 1234.225 the kept digits are "123422" and the next
  // is 5, so the last becomes 3: 1234.23.
  if (keep < static_cast<long>(digits.size()) && digits[keep] >= '5') {
    // Carries through trailing nines: 9.999 keeps "999" and drops a 9, so every digit turns to 0
    // and the loop ends at the front.
    long i = keep;
    while (i > 0 && kopecks[i - 1] == '9') kopecks[--i] = '0';
    // The carry ran past the first digit, so the number gains one: "000" becomes "1000", read as
    // 10.00.
    if (i == 0) kopecks.insert(0, "1");
    else ++kopecks[i - 1];
  }
  // Leaves at least one digit before the point once the last two are cut off: "5" would become
  // "005", then 0.05.
  if (kopecks.size() < 3) kopecks.insert(0, 3 - kopecks.size(), '0');
  const std::size_t cut = kopecks.size() - 2;
  auto value = text::to_double((negative ? "-" : "") + kopecks.substr(0, cut) + "." + kopecks.substr(cut));
  return value ? Ordered(*value) : amount;
}

// The income's total and its services' amounts in kopecks, as «Мой налог» registers them.
void keep_kopecks(Ordered& body) {
  // Runs before income_problem, so nothing about the body is known yet: each step tests the type
  // itself and leaves a bad shape for the validator to name.
  if (!body.is_object()) return;
  // contains() comes first because operator[] on a mutable object would add the missing member as
  // null.
  if (body.contains("totalAmount")) body["totalAmount"] = in_kopecks(body["totalAmount"]);
  if (body.contains("services") && body["services"].is_array())
    for (auto& sv : body["services"])
      if (sv.is_object() && sv.contains("amount")) sv["amount"] = in_kopecks(sv["amount"]);
}

}  // namespace

// Records both halves of a session under the same INN and device. Only the access token carries an
// expiry; the refresh token lives until a rotation removes it.
State::Pair State::issue_tokens(const std::string& inn, const std::string& device) {
  Pair p{"sbx-access-" + random_text(40), "sbx-refresh-" + random_text(40)};
  // The lifetime is fixed at issue, so a later change of token_ttl does not touch this token. With
  // a ttl of 60 at second 1000 it is refused from second 1060 on; 0 means no limit.
  Access a{inn, device, config_.token_ttl > 0 ? unix_now() + config_.token_ttl : 0, true};
  access_[p.token] = a;
  refresh_[p.refresh] = {inn, device};
  return p;
}

std::optional<std::string> State::taxpayer_of(const std::string& authorization) {
  static const std::string prefix = "Bearer ";
  // The match is exact, case and space included. A header shorter than the prefix simply compares
  // unequal, and a match guarantees that the substr below is in range.
  if (authorization.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  auto it = access_.find(authorization.substr(prefix.size()));
  if (it == access_.end() || !it->second.valid) return std::nullopt;
  if (it->second.expires_at != 0 && unix_now() >= it->second.expires_at) return std::nullopt;
  return it->second.inn;
}

// Checks the token, rounds, validates, looks for a repeat, and only then stores, so a refused
// request leaves no income behind.
Reply State::income(const std::string& authorization, const std::string& body) {
  std::lock_guard<std::mutex> g(mutex_);
  auto inn = taxpayer_of(authorization);
  if (!inn) return expired_token();
  auto parsed = parse_ordered(body);
  // Rounding before the repeat check matters: stored totals are rounded, so an unrounded 1234.225
  // would never equal the 1234.23 kept from its first sending.
  if (parsed) keep_kopecks(*parsed);
  std::string problem = parsed ? income_problem(*parsed) : "тело запроса";
  if (!problem.empty()) return npd_error(400, "validation.failed", "Некорректный запрос: " + problem);
  if (repeat_of(*inn, *parsed)) return npd_error(400, "receipt.duplication", "Такой чек уже зарегистрирован");
  std::string uuid;
  // Draws again while the number is taken, since a duplicate would redirect income_index_ from the
  // older receipt to the new one.
  do uuid = "2" + random_text(9);
  while (income_index_.count(uuid));
  // This is the position the push_back below will fill, so nothing may be added to incomes_ in
  // between.
  income_index_[uuid] = incomes_.size();
  std::string device;
  // 7 is the length of "Bearer ", which taxpayer_of has already checked.
  if (auto a = access_.find(authorization.substr(7)); a != access_.end()) device = a->second.device;
  // A slow service registers later than it was asked (the answer may be lost meanwhile).
  long long later = config_.register_delay_ms;
  // The longer delay wins: 200 ms in the configuration and 5000 ms in the fault give 5000.
  if (const Fault* f = fault_in_hand(); f && f->endpoint == "income") later = std::max(later, f->register_after_ms);
  // Keeps both the text as received and the rounded body. With a delay the registration time lies
  // ahead, and until then cancel, print and the list treat the receipt as absent, though repeat_of
  // already counts it.
  incomes_.push_back({uuid, *inn, body, *parsed, false, unix_now_ms() + later, device});
  return json_reply(200, Ordered{{"approvedReceiptUuid", uuid}});
}

bool State::repeat_of(const std::string& inn, const Ordered& body) const {
  const std::string& mode = config_.repeat_refusal;
  // Any other mode, "off" included, sets neither flag and skips the scan.
  const bool by_second = mode == "request_time" || mode == "both", by_income = mode == "income" || mode == "both";
  if (!by_second && !by_income) return false;
  const std::string& naive = config_.naive_times;
  // A time that cannot be read stays empty and matches nothing, so two unreadable times are never
  // taken for a repeat.
  auto request = read_time(body.value("requestTime", Ordered()), naive);
  auto operation = read_time(body.value("operationTime", Ordered()), naive);
  const std::string names = service_names(body);
  const Ordered total = body.value("totalAmount", Ordered());
  for (const auto& i : incomes_) {
    if (i.inn != inn) continue;
    auto their_request = read_time(i.body.value("requestTime", Ordered()), naive);
    // Annulled incomes still block here. Requests at 10:00:00.100 and 10:00:00.900 collide, while
    // 10:00:01.000 does not.
    if (by_second && request && their_request && second_of(*request) == second_of(*their_request)) return true;
    auto their_operation = read_time(i.body.value("operationTime", Ordered()), naive);
    // Instants are compared, not texts: 12:00+03:00 equals 09:00Z. An annulled income is passed
    // over, so the same sale can be registered again after a cancel.
    if (by_income && !i.annulled && operation && their_operation && *operation == *their_operation &&
        i.body.value("totalAmount", Ordered()) == total && service_names(i.body) == names)
      return true;
  }
  return false;
}

Reply State::cancel(const std::string& authorization, const std::string& body) {
  std::lock_guard<std::mutex> g(mutex_);
  auto inn = taxpayer_of(authorization);
  if (!inn) return expired_token();
  auto parsed = parse_ordered(body);
  if (!parsed || !parsed->is_object()) return npd_error(400, "validation.failed", "Некорректный запрос: тело запроса");
  std::string uuid = text_member(*parsed, "receiptUuid");
  std::string comment = text_member(*parsed, "comment");
  // Checked before the lookup, so a missing comment draws 400 even for an unknown receipt.
  if (comment.empty()) return npd_error(400, "validation.failed", "Некорректный запрос: comment");
  // The codes production clients recorded (their statuses are not recorded; the words are the
  // partner protocol's), or the words alone.
  const bool codes = config_.cancel_refusals == "codes";
  auto it = income_index_.find(uuid);
  // Another taxpayer's receipt and one whose registration still lies ahead are answered exactly
  // like an unknown one. The end() test must stay first, as the others dereference the iterator.
  if (it == income_index_.end() || incomes_[it->second].inn != *inn || !registered(incomes_[it->second], unix_now_ms()))
    return codes ? npd_error(404, "receipt.id.not.found", "Чек с таким ID не зарегистрирован")
                 : npd_error(404, "receipt.not.found", "Чек не найден");
  Income& income = incomes_[it->second];
  if (income.annulled)
    return codes ? npd_error(400, "receipt.already.canceled", "Чек с таким ID уже сторнирован")
                 : npd_error(400, "receipt.already.cancelled", "Чек уже аннулирован");
  // The income stays in place, only marked: the list can still show it as CANCELLED, and a second
  // cancel is told apart from an unknown receipt.
  income.annulled = true;
  annulments_.push_back(Ordered{{"uuid", uuid}, {"body", *parsed}});
  Ordered cancellation;
  // Taken from the cancel request, not from the income; null when the request has none.
  cancellation["operationTime"] = parsed->value("operationTime", Ordered());
  cancellation["registerTime"] = msk_time(unix_now());
  cancellation["comment"] = comment;
  Ordered info;
  info["approvedReceiptUuid"] = uuid;
  // Index 0 exists because income() stores only bodies whose services array is not empty.
  info["name"] = income.body["services"][0].value("name", Ordered());
  info["totalAmount"] = income.body.value("totalAmount", Ordered());
  info["cancellationInfo"] = cancellation;
  return json_reply(200, Ordered{{"incomeInfo", info}});
}

Reply State::refresh(const std::string& body) {
  std::lock_guard<std::mutex> g(mutex_);
  auto parsed = parse_ordered(body);
  std::string token = parsed ? text_member(*parsed, "refreshToken") : "";
  std::string device = parsed ? device_of(*parsed) : "";
  // A rotated token is no longer in this map, so it is counted as retired below and then refused
  // like any unknown one.
  auto it = refresh_.find(token);
  // A client that lost the rotated token (a session it could not save) comes back with the old one.
  if (retired_.count(token)) ++retired_refreshes_;
  // A refresh token works only from the device it was issued to.
  if (token.empty() || it == refresh_.end() || (!it->second.device.empty() && it->second.device != device))
    return npd_error(401, "authentication.failed", "Сессия недействительна, войдите заново");
  // A copy, because the rotation below erases the entry the iterator points to.
  Refresh owner = it->second;
  std::string new_token = "sbx-access-" + random_text(40);
  // Access tokens issued earlier are left alone: a refresh adds one and voids none.
  access_[new_token] = {owner.inn, owner.device, config_.token_ttl > 0 ? unix_now() + config_.token_ttl : 0, true};
  Ordered answer;
  answer["token"] = new_token;
  // Without a configured lifetime the client is told one hour, although the stored token has no
  // limit.
  answer["tokenExpireIn"] = msk_time(unix_now() + (config_.token_ttl > 0 ? config_.token_ttl : 3600));
  std::string refresh_token = token;
  // Without rotation the answer has no refreshToken member, and the client goes on with the one it
  // sent.
  if (config_.rotate_refresh) {
    refresh_.erase(it);
    retired_.insert(token);
    refresh_token = "sbx-refresh-" + random_text(40);
    refresh_[refresh_token] = owner;
    answer["refreshToken"] = refresh_token;
    answer["refreshTokenExpiresIn"] = nullptr;
  }
  ++refreshes_;
  last_refresh_ = Ordered{{"device_id", owner.device}, {"token", new_token}, {"refresh_token", refresh_token}};
  return json_reply(200, answer);
}

Reply State::taxpayer(const std::string& authorization) {
  std::lock_guard<std::mutex> g(mutex_);
  // Tested before the token, so the switch gives 500 even to a request that would otherwise get
  // 401.
  if (config_.taxpayer_fail) return npd_error(500, "internal.error", "Внутренняя ошибка сервиса");
  auto inn = taxpayer_of(authorization);
  if (!inn) return expired_token();
  Ordered answer;
  answer["inn"] = *inn;
  answer["displayName"] = config_.display_name;
  answer["status"] = "ACTIVE";
  return json_reply(200, answer);
}

Reply State::user(const std::string& authorization) {
  std::lock_guard<std::mutex> g(mutex_);
  if (config_.user_fail) return npd_error(500, "internal.error", "Внутренняя ошибка сервиса");
  auto inn = taxpayer_of(authorization);
  if (!inn) return expired_token();
  Ordered answer;
  answer["id"] = 1000001;
  answer["inn"] = *inn;
  answer["displayName"] = config_.display_name;
  answer["email"] = nullptr;
  answer["phone"] = "79990000000";
  return json_reply(200, answer);
}

namespace {

// The list's times as «Мой налог» keeps them: as they were sent, offset kept, or ("utc") as an
// instant in UTC. A time sent without an offset comes back as the instant the service read it
// as; one that does not read as a time at all comes back as it came.
Ordered list_time(const Ordered& sent, const Config& config) {
  if (!sent.is_string()) return sent;
  auto t = read_time(sent, config.naive_times);
  if (!t) return sent;
  // In "sent" mode only a time with its own offset goes back untouched. "2024-05-01T12:00:00"
  // falls through and, read as Moscow time, is listed as 09:00 UTC.
  if (config.list_times == "sent" && parse_time(sent.get<std::string>())) return sent;
  return Ordered(utc_time(*t));
}

}  // namespace

// Follows the public record of the real list: from/to must be date-times with milliseconds and
// an offset (a bare date draws a 500), the order goes into one sortBy, at most 100 a page.
Reply State::incomes(const std::string& authorization, const std::multimap<std::string, std::string>& query) {
  // Gives one value of a name or nothing; repeats are not visible through it, which is why sortBy
  // is also counted.
  auto one = [&](const char* name) -> std::optional<std::string> {
    auto it = query.find(name);
    return it == query.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  std::lock_guard<std::mutex> g(mutex_);
  auto inn = taxpayer_of(authorization);
  if (!inn) return expired_token();
  auto from = one("from"), to = one("to");
  auto from_ms = from ? parse_time(*from, true) : std::nullopt;
  auto to_ms = to ? parse_time(*to, true) : std::nullopt;
  // A missing bound is treated like an unreadable one.
  if (!from_ms || !to_ms) return npd_error(500, "internal.error", "Внутренняя ошибка. Попробуйте еще раз");
  if (query.count("sortOrder")) return npd_error(400, "validation.failed", "Требуется два параметра для сортировки");
  std::string sort = one("sortBy").value_or("operation_time:desc");
  if (query.count("sortBy") > 1 || (sort != "operation_time:desc" && sort != "operation_time:asc"))
    return npd_error(400, "validation.failed", "Неверный параметр сортировки");
  long long offset = 0, limit = 10;
  // stoll throws on text that is not a number and on one too large; both become a 400.
  try {
    if (auto o = one("offset")) offset = std::stoll(*o);
    if (auto l = one("limit")) limit = std::stoll(*l);
  } catch (...) {
    return npd_error(400, "validation.failed", "Неверные параметры страницы");
  }
  // A limit above 100 is refused, not lowered; the quiet lowering to list_page_max happens further
  // down.
  if (offset < 0 || limit < 1 || limit > 100) return npd_error(400, "validation.failed", "Неверные параметры страницы");
  std::string type = one("receiptType").value_or("");
  if (!type.empty() && type != "REGISTERED" && type != "CANCELLED")
    return npd_error(400, "validation.failed", "Неверный тип чека");

  // Points into incomes_, so rows are good only while the lock is held and nothing is appended.
  struct Row {
    const Income* income;
    long long operation_ms;
  };
  std::vector<Row> rows;
  // The list catches up with the register `list_lag_ms` late.
  const long long listed_by = unix_now_ms() - config_.list_lag_ms;
  for (const auto& i : incomes_) {
    // With a lag of 5000 ms, an income registered at 10000 appears from 15000 on. With no lag this
    // still hides registrations that lie ahead.
    if (i.inn != *inn || i.registered_ms > listed_by) continue;
    if (type == "REGISTERED" && i.annulled) continue;
    if (type == "CANCELLED" && !i.annulled) continue;
    // Without an operation time of the seller's, the service takes the request's.
    const Ordered op = i.body.value("operationTime", Ordered());
    auto op_ms = read_time(op, config_.naive_times);
    if (!op_ms) op_ms = read_time(i.body.value("requestTime", Ordered()), config_.naive_times);
    // The last resort when neither time can be read, so every row has a sort key.
    long long op_time = op_ms.value_or(i.registered_ms);
    long long filtered = config_.incomes_filter == "operation" ? op_time : i.registered_ms;
    // Both bounds are inclusive.
    if (filtered < *from_ms || filtered > *to_ms) continue;
    rows.push_back({&i, op_time});
  }
  bool desc = sort == "operation_time:desc";
  // Stable, so incomes with equal operation times keep their register order in either direction
  // and pages cut from repeated calls agree.
  std::stable_sort(rows.begin(), rows.end(), [desc](const Row& a, const Row& b) {
    return desc ? a.operation_ms > b.operation_ms : a.operation_ms < b.operation_ms;
  });

  // Lowered before paging, so hasMore and currentLimit describe the page really given: 100 asked
  // with a maximum of 50 reports 50, and the client must advance by that.
  limit = std::min(limit, config_.list_page_max);  // the service may give fewer than asked
  Ordered content = Ordered::array();
  // An offset past the end gives an empty page, not an error. With 25 rows, offset 20 and limit 10
  // it gives rows 20 to 24.
  for (long long k = offset; k < static_cast<long long>(rows.size()) && k < offset + limit; ++k) {
    const Income& i = *rows[k].income;
    Ordered services = Ordered::array();
    std::string names;
    int number = 0;
    for (const auto& sv : i.body.value("services", Ordered::array())) {
      Ordered item;
      item["name"] = sv.value("name", Ordered());
      item["quantity"] = sv.value("quantity", Ordered());
      item["serviceNumber"] = number++;
      item["amount"] = sv.value("amount", Ordered());
      services.push_back(item);
      names += (names.empty() ? "" : ", ") + json::text_of(sv.value("name", Ordered()));
    }
    const Ordered op = i.body.value("operationTime", Ordered());
    Ordered item;
    item["approvedReceiptUuid"] = i.uuid;
    item["name"] = names;
    item["services"] = services;
    // Only a null takes the substitute instant found above; a text that is not a time is shown as
    // it was sent.
    item["operationTime"] = op.is_null() ? Ordered(utc_time(rows[k].operation_ms)) : list_time(op, config_);
    item["requestTime"] = list_time(i.body.value("requestTime", Ordered()), config_);
    item["registerTime"] = utc_time_us(i.registered_ms);
    // The month is that of the UTC instant: 2024-06-01T01:00+03:00 is still 2024-05-31 there, so
    // the period is 202405.
    std::string month = utc_time(rows[k].operation_ms).substr(0, 7);
    item["taxPeriodId"] = std::stoi(month.substr(0, 4) + month.substr(5, 2));
    item["paymentType"] = i.body.value("paymentType", Ordered());
    item["incomeType"] = i.body.value("client", Ordered::object()).value("incomeType", Ordered());
    item["partnerCode"] = nullptr;
    item["totalAmount"] = i.body.value("totalAmount", Ordered());
    item["cancellationInfo"] = i.annulled ? Ordered{{"comment", "Возврат средств"}} : Ordered();
    item["sourceDeviceId"] = i.device;
    item["clientInn"] = nullptr;
    item["clientDisplayName"] = nullptr;
    item["inn"] = i.inn;
    content.push_back(item);
  }
  Ordered answer;
  answer["content"] = content;
  // Compares with all matching rows: 20 + 10 < 25 is false, so the last page ends the walk.
  answer["hasMore"] = offset + limit < static_cast<long long>(rows.size());
  answer["currentOffset"] = offset;
  answer["currentLimit"] = limit;
  return json_reply(200, answer);
}

Reply State::sms_start(const std::string& body) {
  std::lock_guard<std::mutex> g(mutex_);
  auto parsed = parse_ordered(body);
  std::string phone = parsed ? text_member(*parsed, "phone") : "";
  if (phone.empty()) return npd_error(400, "validation.failed", "Укажите номер телефона");
  // Each request opens its own challenge and leaves earlier ones for the same phone in place.
  std::string challenge = random_uuid();
  challenges_[challenge] = phone;
  Ordered answer;
  answer["challengeToken"] = challenge;
  answer["expireDate"] = msk_time(unix_now() + 120);
  answer["expireIn"] = 120;
  return json_reply(200, answer);
}

Reply State::sms_verify(const std::string& body) {
  std::lock_guard<std::mutex> g(mutex_);
  auto parsed = parse_ordered(body);
  if (!parsed || !parsed->is_object()) return npd_error(400, "validation.failed", "Некорректный запрос");
  std::string phone = text_member(*parsed, "phone");
  auto it = challenges_.find(text_member(*parsed, "challengeToken"));
  // The phone must be the same text as in sms_start, since it is stored and compared without
  // normalizing.
  if (it == challenges_.end() || it->second != phone)
    return npd_error(400, "challenge.expired", "Код подтверждения устарел, запросите новый");
  if (text_member(*parsed, "code") != config_.sms_code)
    return npd_error(400, "challenge.code.invalid", "Неверный код подтверждения");
  std::string device = device_of(*parsed);
  if (device.empty()) return npd_error(400, "validation.failed", "Некорректный запрос: deviceInfo");
  // Spent only once everything has passed: a wrong code or a missing device leaves the challenge
  // open for another try, while a success cannot be repeated.
  challenges_.erase(it);
  // The phone does not choose the taxpayer: every login gets the configured INN.
  Pair p = issue_tokens(config_.npd_inn, device);
  ++logins_;
  last_login_ = Ordered{{"device_id", device}, {"token", p.token}, {"refresh_token", p.refresh}};
  Ordered answer;
  answer["token"] = p.token;
  answer["tokenExpireIn"] = msk_time(unix_now() + (config_.token_ttl > 0 ? config_.token_ttl : 3600));
  answer["refreshToken"] = p.refresh;
  answer["refreshTokenExpiresIn"] = nullptr;
  // "absent" drops the whole profile, while "no_inn" meets neither condition below and gives a
  // profile without that member.
  if (config_.login_profile != "absent") {
    Ordered profile;
    if (config_.login_profile == "full") profile["inn"] = config_.npd_inn;
    // As a service that writes the INN as a number would: a leading zero is lost.
    if (config_.login_profile == "number_inn") profile["inn"] = std::strtoull(config_.npd_inn.c_str(), nullptr, 10);
    profile["displayName"] = config_.display_name;
    profile["phone"] = phone;
    profile["status"] = "ACTIVE";
    answer["profile"] = profile;
  }
  return json_reply(200, answer);
}

Reply State::print(const std::string& inn, const std::string& uuid) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = income_index_.find(uuid);
  // The INN in the request must be the owner's; no token is involved, so a mismatch is answered as
  // an unknown receipt.
  if (it == income_index_.end() || incomes_[it->second].inn != inn || !registered(incomes_[it->second], unix_now_ms()))
    return npd_error(404, "receipt.not.found", "Чек не найден");
  const Income& income = incomes_[it->second];
  std::string name, amount;
  if (income.body["services"].is_array() && !income.body["services"].empty())
    name = json::text_of(income.body["services"][0].value("name", Ordered()));
  amount = json::text_of(income.body.value("totalAmount", Ordered()));
  // The name and amount come from the client's body and are escaped so that they show as text. An
  // annulled receipt still prints, with its mark added.
  std::string html = "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>Чек №" + html_escape(uuid) +
                     "</title></head><body><h1>Чек №" + html_escape(uuid) + "</h1><p>ИНН " + html_escape(inn) +
                     "</p><p>" + html_escape(name) + ": " + html_escape(amount) + " ₽</p>" +
                     (income.annulled ? "<p><b>Аннулирован</b></p>" : "") + "</body></html>";
  return {200, html, HTML_TYPE};
}

}  // namespace kvitor::sandbox

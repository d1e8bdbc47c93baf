#include "agent/answers.h"
#include "agent/errors.h"

#include "agent/secret_check.h"
#include "platform/text.h"
#include "platform/unicode.h"

#include <cctype>
#include <cstring>

namespace kvitor {
namespace {

constexpr std::size_t ERROR_MAX_CHARS = 200;

bool json_object_or_text(const std::string& body) {
  auto doc = json::parse(body);
  return doc && (doc->is_object() || doc->is_string());
}

}  // namespace

bool npd_outage(long status) { return status == 408 || status == 429 || status >= 500; }

bool npd_speaks(const http::Response& answer) {
  return !(answer.status >= 300 && answer.status < 400) && json_object_or_text(answer.body);
}

bool refresh_refused(const http::Response& answer) {
  // Who speaks decides: «Мой налог» answers in JSON; a proxy or a maintenance page does not.
  if (!npd_speaks(answer)) return false;
  auto doc = json::parse(answer.body);
  // Its auth calls answer 400 or 500 «Внутренняя ошибка» in trouble: only what names
  // authentication refuses the session.
  if (json::text(*doc, "code").rfind("authentication.failed", 0) == 0) return true;
  if (answer.status == 401 || answer.status == 403) return true;
  if (answer.status >= 400) return false;
  return !secret_check::token(json::text(*doc, "token"));
}

double retry_after(const http::Response& answer) {
  std::string v = text::trim(answer.header("retry-after"));
  if (v.empty() || v.size() > 9) return 0;
  double seconds = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;  // an HTTP date: the back-off alone decides
    seconds = seconds * 10 + (c - '0');
  }
  return seconds;
}

namespace {

// The answer table: which answers speak of the job they were asked about, and what they say.
// The first row that fits decides; an answer no row names says nothing of the job. Codes come
// first: they name the case whatever the status and the message. Only «Мой налог»'s own
// refusal of the request's content (a 400 or 422 of its JSON, not a maintenance text) fails a
// job; a 404, 405, 410 or 501, a maintenance text, a 5xx or a page that is not its own leave the
// job waiting.
enum class Who { own, other, any };  // «Мой налог» speaks (npd_speaks), somebody else, either
enum class When { always, code, maintenance, annulled_words };
constexpr unsigned INCOME = 1, CANCEL = 2, LIST = 4, ALL = INCOME | CANCEL | LIST;

struct Row {
  unsigned calls;
  long from, to;  // statuses, both included
  Who who;
  When when;
  const char* code;  // When::code: the answer's `code`
  Says says;
  bool maybe_done;  // the request may have been carried out (incomes and annulments)
};

constexpr Row ANSWERS[] = {
    {INCOME, 100, 599, Who::own, When::code, REPEAT_CODE, Says::repeat, true},
    {CANCEL, 100, 599, Who::own, When::code, "receipt.already.canceled", Says::annulled, false},
    {CANCEL, 100, 599, Who::own, When::code, "receipt.already.cancelled", Says::annulled, false},
    {CANCEL, 100, 599, Who::own, When::code, errors::RECEIPT_ID_NOT_FOUND, Says::no_such_receipt, false},
    {CANCEL, 400, 599, Who::own, When::annulled_words, nullptr, Says::annulled, false},
    {CANCEL, 204, 204, Who::any, When::always, nullptr, Says::done, true},  // done, nothing to say
    {ALL, 200, 299, Who::own, When::always, nullptr, Says::done, true},
    {ALL, 200, 299, Who::other, When::always, nullptr, Says::nothing, true},  // a garbled or foreign 2xx
    {ALL, 300, 399, Who::any, When::always, nullptr, Says::nothing, false},   // never its own answer
    {ALL, 408, 408, Who::any, When::always, nullptr, Says::outage, false},
    {ALL, 429, 429, Who::any, When::always, nullptr, Says::outage, false},
    {ALL, 500, 599, Who::any, When::always, nullptr, Says::nothing, true},  // maybe from a gateway, after
    {ALL, 400, 499, Who::other, When::always, nullptr, Says::nothing, false},
    {ALL, 400, 499, Who::own, When::maintenance, nullptr, Says::nothing, false},
    {ALL, 400, 400, Who::own, When::always, nullptr, Says::refused, false},
    {ALL, 422, 422, Who::own, When::always, nullptr, Says::refused, false},
    {ALL, 401, 401, Who::own, When::always, nullptr, Says::refused, false},  // again, after a refresh
};

// Maintenance and trouble notices: a text seen whole (after trimming blanks and a final full
// stop), or a part seen anywhere, in lower case.
struct Notice {
  const char* text;
  bool whole;
};
constexpr Notice MAINTENANCE[] = {
    {"не найдено", true},           {"not found", true},         {"ведутся работы", false},
    {"техническ", false},           {"профилактическ", false},   {"внутренняя ошибка", false},
    {"временно недоступ", false},   {"попробуйте позже", false}, {"попробуйте еще раз", false},
    {"попробуйте ещё раз", false},  {"internal error", false},   {"internal server error", false},
    {"service unavailable", false}, {"maintenance", false},
};

// A body of «Мой налог»'s whose message (or bare string) is a maintenance notice.
bool maintenance_body(const json::Json& doc) {
  if (doc.is_string()) return maintenance_text(doc.get<std::string>());
  return maintenance_text(json::text(doc, "message")) || maintenance_text(json::text(doc, "exceptionMessage"));
}

bool says_annulled(const http::Response& answer) {
  std::string low = unicode::lower(service_text(answer));
  auto has = [&](const char* part) { return low.find(part) != std::string::npos; };
  return (has("уже") && has("аннул")) || (has("already") && has("cancel"));
}

bool fits(const Row& row, unsigned call, const http::Response& answer, bool own, const json::Json* doc) {
  if (!(row.calls & call) || answer.status < row.from || answer.status > row.to) return false;
  if ((row.who == Who::own && !own) || (row.who == Who::other && own)) return false;
  switch (row.when) {
    case When::always:
      return true;
    case When::code:
      return doc && json::text(*doc, "code") == row.code;
    case When::maintenance:
      return doc && maintenance_body(*doc);
    case When::annulled_words:
      return says_annulled(answer);
  }
  return false;
}

unsigned bit_of(NpdCall call) {
  switch (call) {
    case NpdCall::income:
      return INCOME;
    case NpdCall::cancel:
      return CANCEL;
    case NpdCall::list:
      return LIST;
  }
  return 0;
}

// The error code of an answer that did not give what was asked: the service's text of a 4xx or
// 5xx, "bad_response" below.
std::string answer_error(const http::Response& answer) {
  return answer.status >= 400 ? service_text(answer) : errors::BAD_RESPONSE;
}

// A media type as a header names it, kept only when it reads as one ("text/html").
std::string media_type(const http::Response& answer) {
  std::string type =
      unicode::lower(text::trim(answer.header("content-type").substr(0, answer.header("content-type").find(';'))));
  if (type.empty() || type.size() > 60) return "";
  for (char c : type)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/.+-_", c))) return "";
  return type;
}

// An answer's `code` when it reads as a plain name ("receipt.duplication").
std::string plain_code(const http::Response& answer) {
  auto doc = json::parse(answer.body);
  if (!doc || !doc->is_object()) return "";
  std::string code = json::text(*doc, "code");
  if (code.empty() || code.size() > 64) return "";
  for (char c : code)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("._-", c))) return "";
  return code;
}

}  // namespace

bool maintenance_text(std::string_view message) {
  std::string low = unicode::lower(text::trim(std::string(message)));
  while (!low.empty() && (low.back() == '.' || low.back() == '!')) low.pop_back();
  low = text::trim(low);
  if (low.empty()) return false;
  for (const Notice& n : MAINTENANCE)
    if (n.whole ? low == n.text : low.find(n.text) != std::string::npos) return true;
  return false;
}

Verdict verdict(NpdCall call, const http::Response& answer) {
  const bool own = npd_speaks(answer);
  auto doc = own ? json::parse(answer.body) : std::nullopt;
  const json::Json* body = doc ? &*doc : nullptr;
  for (const Row& row : ANSWERS)
    if (fits(row, bit_of(call), answer, own, body)) return Verdict{row.says, row.maybe_done};
  return Verdict{};
}

std::string what_was_seen(const http::RequestError& error) {
  using Kind = http::RequestError::Kind;
  switch (error.kind) {
    case Kind::dns:
      return "адрес не найден (DNS)";
    case Kind::connect:
      return "не удалось соединиться";
    case Kind::timeout:
      return "время ожидания истекло";
    case Kind::tls:
      return "ошибка TLS";
    case Kind::cut:
      return "соединение прервано";
    case Kind::too_large:
      return "слишком большой ответ";
    case Kind::other:
      break;
  }
  return "ошибка соединения";
}

std::string what_was_seen(const http::Response& answer) {
  const std::string status = std::to_string(answer.status);
  if (answer.status >= 300 && answer.status < 400)
    return "страница не от «Мой налог» (" + status + ", перенаправление)";
  if (!npd_speaks(answer)) {
    std::string type = answer.body.empty() ? "пустой ответ" : media_type(answer);
    return "страница не от «Мой налог» (" + status + (type.empty() ? "" : ", " + type) + ")";
  }
  std::string seen = "«Мой налог» ответил " + status;
  if (std::string code = plain_code(answer); !code.empty()) seen += " (" + code + ")";
  if (answer.status >= 400 && maintenance_body(*json::parse(answer.body))) seen += ": технические работы или сбой";
  return seen;
}

std::string service_text(const http::Response& answer) {
  std::string message;
  if (auto doc = json::parse(answer.body)) {
    for (const char* key : {"message", "exceptionMessage", "code"}) {
      message = json::text(*doc, key);
      if (!message.empty()) break;
    }
    if (message.empty() && doc->is_string()) message = doc->get<std::string>();
  }
  if (message.empty()) message = errors::FNS_STATUS + std::to_string(answer.status);
  return json::cut_chars(message, ERROR_MAX_CHARS);
}

IssueResult income_answer(const http::Response& answer) {
  const Verdict v = verdict(NpdCall::income, answer);
  IssueResult r;
  if (v.says == Says::done) {
    auto doc = json::parse(answer.body);
    std::string id = json::text(*doc, "approvedReceiptUuid");
    if (id.empty()) id = json::text(*doc, "receiptUuid");
    if (!id.empty()) {
      r.ok = true;
      r.provider_id = id;
      return r;
    }
    // A yes without a readable id: a registration whose answer was garbled.
    r.error = errors::NO_RECEIPT;
    r.seen = what_was_seen(answer) + " без номера чека";
  } else {
    r.seen = what_was_seen(answer);
    r.error = v.says == Says::repeat ? REPEAT_CODE : answer_error(answer);
  }
  r.uncertain = v.maybe_done;
  r.retry_after = retry_after(answer);
  switch (v.says) {
    case Says::repeat:
      // Whatever its status: the income may be there already, so it is looked up, not failed.
      r.repeat = true;
      r.retry_after = 0;
      break;
    case Says::refused:
      r.final_refusal = true;
      break;
    case Says::outage:
      // A 429 registered nothing: the receipt waits, like everything else while «Мой налог» is down.
      r.unreachable = true;
      break;
    case Says::done:
      break;
    default:
      // Not a word about this receipt: it waits, and is looked up before it goes again.
      r.silent = r.unreachable = true;
      r.foreign = !npd_speaks(answer);
      break;
  }
  return r;
}

IssueResult cancel_result(const http::Response& answer) {
  const Verdict v = verdict(NpdCall::cancel, answer);
  IssueResult r;
  if (v.says == Says::done || v.says == Says::annulled) {
    r.ok = true;
    return r;
  }
  r.seen = what_was_seen(answer);
  switch (v.says) {
    case Says::no_such_receipt:
      // Asking again cannot make the receipt known.
      r.error = errors::RECEIPT_ID_NOT_FOUND;
      r.final_refusal = true;
      break;
    case Says::refused:
      r.error = service_text(answer);
      r.final_refusal = true;
      break;
    case Says::outage:
      r.error = answer_error(answer);
      r.unreachable = true;
      r.retry_after = retry_after(answer);
      break;
    default:
      // Not a word about this annulment: it waits; a 5xx or a foreign 2xx may follow one applied.
      r.error = answer_error(answer);
      r.silent = r.unreachable = true;
      r.uncertain = v.maybe_done;
      r.retry_after = retry_after(answer);
      break;
  }
  return r;
}

std::optional<IncomePage> income_page(const http::Response& answer) {
  auto doc = json::parse(answer.body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Json* content = json::member(*doc, "content");
  if (!content || !content->is_array()) return std::nullopt;
  IncomePage page;
  page.items.assign(content->begin(), content->end());
  const json::Json* more = json::member(*doc, "hasMore");
  page.has_more = more && more->is_boolean() && more->get<bool>();
  return page;
}

std::optional<IncomePage> list_page(const http::Response& answer, IncomeList& list) {
  const Verdict v = verdict(NpdCall::list, answer);
  auto page = v.says == Says::done ? income_page(answer) : std::nullopt;
  if (page) return page;
  list.error = answer_error(answer);
  list.seen = what_was_seen(answer);
  list.retry_after = retry_after(answer);
  // Only its own refusal of the request fails the reading; a 2xx that is no list says nothing.
  list.unreachable = v.says != Says::refused;
  list.silent = v.says != Says::refused && v.says != Says::outage;
  return std::nullopt;
}

road::Event income_event(const IssueResult& result) {
  road::Event e;
  e.error = result.error;
  e.seen = result.seen;
  e.retry_after = result.retry_after;
  if (result.ok) {
    e.what = road::Happened::income_registered;
    e.id = result.provider_id;
    e.url = result.receipt_url;
  } else if (result.silent) {
    // Says nothing of the receipt, never failed on it: one that may have been carried out is
    // looked up; a page in front of «Мой налог» stopped it there; its own word that names nothing
    // (a maintenance) is looked up too before it goes again.
    e.what = result.uncertain ? road::Happened::income_maybe
             : result.foreign ? road::Happened::income_blocked
                              : road::Happened::income_silent;
  } else if (result.uncertain) {
    e.what = result.repeat        ? road::Happened::income_repeat
             : result.unreachable ? road::Happened::income_maybe
                                  : road::Happened::income_no_id;
  } else if (result.unreachable) {
    e.what = road::Happened::income_not_sent;
  } else {
    e.what =
        result.error == errors::TOKEN_EXPIRED ? road::Happened::income_session_ended : road::Happened::income_refused;
  }
  return e;
}

road::Event list_event(const IncomeList& list) {
  road::Event e;
  e.error = list.error;
  e.seen = list.seen;
  e.retry_after = list.retry_after;
  e.what = list.unreachable                      ? road::Happened::list_down
           : list.error == errors::TOKEN_EXPIRED ? road::Happened::list_session_ended
                                                 : road::Happened::list_failed;
  return e;
}

bool cabinet_speaks(const http::Response& answer) {
  if (answer.status >= 300 && answer.status < 400) return false;
  const auto first = answer.body.find_first_not_of(" \t\r\n");
  return first == std::string::npos || answer.body[first] != '<';
}

road::Happened claim_event(const http::Response& answer) {
  const long status = answer.status;
  if (status >= 500) return road::Happened::claim_failing;
  if (!cabinet_speaks(answer)) {
    // A yes that is not the cabinet's never makes a receipt ours: whether the claim reached it
    // is unknown, as when its answer was lost. Any other page stopped the claim in front of it.
    return status >= 200 && status < 300 ? road::Happened::claim_lost : road::Happened::claim_refused;
  }
  if (status == 200) return road::Happened::claim_ours;
  if (status == 409) return road::Happened::claim_held;
  if (status == 404 || status == 410) return road::Happened::claim_gone;
  if (status >= 200 && status < 300) return road::Happened::claim_lost;  // a yes the cabinet never gives
  return road::Happened::claim_refused;
}

road::Happened claim_event(const http::RequestError& error) {
  return error.sent ? road::Happened::claim_lost : road::Happened::claim_not_sent;
}

Spoke spoke(const road::Event& answer) {
  switch (answer.what) {
    case road::Happened::income_maybe:
    case road::Happened::income_silent:
    case road::Happened::income_blocked:
      return Spoke::nothing;
    case road::Happened::income_registered:
    case road::Happened::income_no_id:
    case road::Happened::income_refused:
    case road::Happened::income_repeat:
    case road::Happened::list_found:
    case road::Happened::list_missed:
      return Spoke::of_it;
    default:
      return Spoke::neither;
  }
}

namespace {

CycleVerdict down(const std::string& seen, const std::string& error, double retry_after) {
  return CycleVerdict{Cycle::npd_down, seen.empty() ? error : seen, retry_after};
}

}  // namespace

CycleVerdict list_verdict(const IncomeList& list) {
  if (list.error == errors::TOKEN_EXPIRED) return CycleVerdict{Cycle::session_ended};
  if (list.unreachable) return down(list.seen, list.error, list.retry_after);
  return CycleVerdict{};
}

CycleVerdict annulled_list_verdict(const IncomeList& list) {
  if (list.silent && list.error != errors::TOKEN_EXPIRED) return CycleVerdict{};
  return list_verdict(list);
}

CycleVerdict effect_verdict(const road::Effect& effect) {
  if (effect.what == road::Do::npd_down) return CycleVerdict{Cycle::npd_down, effect.text, effect.at};
  if (effect.what == road::Do::end_session) return CycleVerdict{Cycle::session_ended};
  return CycleVerdict{};
}

CycleVerdict cabinet_verdict(const http::RequestError&) { return CycleVerdict{Cycle::cabinet_down}; }

AnnulVerdict annul_verdict(const IssueResult& result) {
  if (result.ok) return AnnulVerdict{AnnulVerdict::annulled, {}};
  // Refused for good (the session with it): reported failed, never asked again.
  if (result.error == errors::TOKEN_EXPIRED && !result.unreachable)
    return AnnulVerdict{AnnulVerdict::failed, CycleVerdict{Cycle::session_ended}};
  if (!result.unreachable) return AnnulVerdict{AnnulVerdict::failed, {}};
  // No connection, 408 or 429: nothing was done, and the others would meet the same.
  if (!result.silent && !result.uncertain)
    return AnnulVerdict{AnnulVerdict::outage, down(result.seen, result.error, result.retry_after)};
  // An answer that said nothing of it, or one lost after the request went out: its own ladder.
  return AnnulVerdict{AnnulVerdict::ladder, {}};
}

}  // namespace kvitor

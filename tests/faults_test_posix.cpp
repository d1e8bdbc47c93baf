// The fault matrix: every endpoint the worker calls, against kvitor-sandbox over real HTTP,
// meets each fault once in one cycle. Each cell states the status record, what became of the
// receipt, the annulment and a report that was already waiting in the outbox, and the log
// lines that go with them. Time-outs are shrunk tenfold (KVITOR_TIMEOUT_SCALE) so that a
// delay past the time-out costs seconds: 30 s becomes 3 s, 10 s becomes 1 s, 15 s 1.5 s.
#include "agent/fns.h"
#include "agent/paths.h"
#include "agent/in_flight_file.h"
#include "agent/server.h"
#include "agent/vault.h"
#include "agent/worker.h"
#include "platform/files.h"
#include "platform/log.h"
#include "support/sandbox.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

using namespace kvitor;
using json::Json;

namespace {

// Set before the first request of the process reads it.
const bool timeouts_scaled = [] { return setenv("KVITOR_TIMEOUT_SCALE", "0.1", 1) == 0; }();

// Over the answer cap: read up to the cap, then abandoned like a dropped answer.
const long long HUGE_BYTES = 20LL * 1024 * 1024;
// Past every scaled time-out (3 s at most). libcurl judges the read time-out by the transfer
// speed over its last few seconds, so after a request body went out it fires some 5 s late.
const int DELAY_MS = 12000;

// What became of a report or a job.
// Receipt "7": "registered" (report delivered), "registered:<provider_id>", "failed:<error>",
// "kept" (its report waits in the outbox), "refused" (the service refused the report),
// "none" (not claimed, nothing reported).
// Annulment of receipt "seed": "canceled", "failed", "failed:<error>", "kept", "refused", "none".
// The seeded report: 'D' delivered, 'K' kept in the outbox, 'R' refused (dropped with a warning).
struct Expect {
  std::string server;
  std::string fns;
  std::string message;  // the message begins with this
  char seed;
  std::string receipt;
  std::string cancel;
  std::optional<std::string> update = {};  // manifest cells: the version announced, "" for none
  bool throws = false;                     // the cycle ends in an error for the loop to log
  std::string log = {};                    // one more line the log must hold, when not empty
};

struct Cell {
  std::string endpoint, fault;
  Expect expect;
};

const char* const NET = "Нет связи с ";
const char* const SESSION_GONE = "Сессия «Мой налог» истекла — войдите заново";
const char* const NPD_500 = "Внутренняя ошибка сервиса";  // the sandbox's «Мой налог» error text
const char* const REFUSAL = "Некорректные данные чека";     // the "refusal" fault's
const char* const EXPIRED = "Срок действия токена доступа истек";
const char* const GARBLED = "Сервер прислал непонятный ответ";
const char* const NPD_DOWN = "«Мой налог» не отвечает";

// All went well.
const Expect OK{"ok", "ok", "", 'D', "registered", "canceled"};

// A service request that failed: the cycle stops there, fns keeps its value.
Expect service_down(std::string server, std::string message, std::string receipt, std::string cancel) {
  return {server, "unknown", message, 'D', receipt, cancel};
}

std::vector<Cell> table() {
  std::vector<Cell> t;
  auto add = [&](const std::string& e, const std::string& f, Expect x) { t.push_back({e, f, x}); };
  const char* const OTHER[] = {"500", "503", "429", "422"};

  // pending: any status but 200 is a ServerError; an unreadable 200 escapes the cycle.
  for (const char* s : OTHER) add("pending", s, service_down("offline", std::string("Сервер ответил ") + s, "none", "none"));
  add("pending", "401", service_down("bad_token", "Сервер не принял токен агента. Получите новый в кабинете", "none", "none"));
  add("pending", "409", service_down("inactive", "Внутренняя ошибка сервера", "none", "none"));
  add("pending", "drop", service_down("offline", NET, "none", "none"));
  add("pending", "delay", service_down("offline", NET, "none", "none"));
  add("pending", "trickle", OK);
  add("pending", "invalid_json", service_down("offline", GARBLED, "none", "none"));
  add("pending", "array", {"ok", "ok", "", 'D', "none", "canceled"});
  add("pending", "numbers", OK);  // id 7 and INN as numbers: compared and used as text
  add("pending", "nulls", {"ok", "ok", "", 'D', "failed:bad_amount", "canceled"});
  add("pending", "huge", service_down("offline", NET, "none", "none"));
  add("pending", "content_type", OK);

  // claim: only a 200 that is no page lets the receipt go on; other answers skip it quietly.
  for (const char* s : {"500", "503", "429", "401", "409", "422"}) add("claim", s, {"ok", "ok", "", 'D', "none", "canceled"});
  add("claim", "drop", service_down("offline", NET, "none", "none"));
  add("claim", "delay", service_down("offline", NET, "none", "none"));
  add("claim", "huge", service_down("offline", NET, "none", "none"));
  for (const char* f : {"trickle", "invalid_json", "array", "numbers", "nulls", "content_type"}) add("claim", f, OK);

  // income: «Мой налог»'s own refusal of the content (a 400 or 422 of its JSON) is the receipt's
  // failure reason at once. An answer that says nothing of the receipt (a 5xx, a lost or garbled
  // answer, a maintenance text such as the sandbox's «Внутренняя ошибка сервиса» on a 401, 409 or
  // 422, a 404 «Не найдено») is looked up in later cycles: what «Мой налог» holds is reported
  // registered with its own id; what two late look-ups miss is sent again. A 429 registered
  // nothing: the receipt waits claimed and goes once «Мой налог» answers.
  for (const char* s : {"500", "503", "502 after", "504 after", "429", "401", "409", "422", "maintenance"})
    add("income", s, OK);
  add("income", "refusal", {"ok", "ok", "", 'D', std::string("failed:") + REFUSAL, "canceled"});
  add("income", "drop", OK);
  add("income", "drop after", {"ok", "ok", "", 'D', "registered", "canceled"});
  add("income", "delay", {"ok", "ok", "", 'D', "registered", "canceled"});  // made after the time-out
  add("income", "delay after", {"ok", "ok", "", 'D', "registered", "canceled"});
  add("income", "trickle", OK);
  for (const char* f : {"invalid_json", "array", "nulls", "huge"}) add("income", f, OK);
  // The spoiled answer names an id of its own: the agent can only take it at its word.
  add("income", "numbers", {"ok", "ok", "", 'D', "registered:12345", "canceled"});
  add("income", "content_type", {"ok", "ok", "", 'D', "registered:ct-uuid", "canceled"});

  // result: a network failure keeps this report and every one after it; 409/422 are refusals;
  // other statuses keep the report and go on with the next.
  for (const char* s : {"500", "503", "429", "401", "400", "404"}) add("result", s, {"ok", "ok", "", 'K', "kept", "canceled"});
  for (const char* s : {"409", "422"}) add("result", s, {"ok", "ok", "", 'R', "refused", "canceled"});
  add("result", "drop", {"ok", "ok", "", 'K', "kept", "kept"});
  add("result", "delay", {"ok", "ok", "", 'K', "kept", "kept"});
  add("result", "huge", {"ok", "ok", "", 'K', "kept", "kept"});
  for (const char* f : {"trickle", "invalid_json", "array", "numbers", "nulls", "content_type"}) add("result", f, OK);

  // cancellations: like pending, after the receipt went through.
  for (const char* s : OTHER)
    add("cancellations", s, service_down("offline", std::string("Сервер ответил ") + s, "registered", "none"));
  add("cancellations", "401", service_down("bad_token", "Сервер не принял токен агента. Получите новый в кабинете", "registered", "none"));
  add("cancellations", "409", service_down("inactive", "Внутренняя ошибка сервера", "registered", "none"));
  add("cancellations", "drop", service_down("offline", NET, "registered", "none"));
  add("cancellations", "delay", service_down("offline", NET, "registered", "none"));
  add("cancellations", "trickle", OK);
  add("cancellations", "invalid_json", service_down("offline", GARBLED, "registered", "none"));
  add("cancellations", "array", {"ok", "ok", "", 'D', "registered", "none"});
  // id and provider_id as numbers: used as text; «Мой налог» does not know receipt 12345.
  add("cancellations", "numbers", {"ok", "ok", "", 'D', "registered", "none", {}, false, "Аннулирование чека 12345: failed"});
  add("cancellations", "nulls", {"ok", "ok", "", 'D', "registered", "none"});
  add("cancellations", "huge", service_down("offline", NET, "registered", "none"));
  add("cancellations", "content_type", OK);

  // cancel: «Мой налог»'s own refusal of the content is the annulment's failure reason. A lost
  // answer, a 5xx, a maintenance text (the sandbox's «Внутренняя ошибка сервиса» on a 401, 409 or
  // 422, a 404 «Не найдено») or an answer that is not its JSON says nothing of the annulment: it is
  // not reported and waits on its own ladder (the cabinet offers it again), and one such answer
  // marks nothing down. A 429 says «Мой налог» is busy for everyone.
  add("cancel", "refusal", {"ok", "ok", "", 'D', "registered", std::string("failed:") + REFUSAL});
  const Expect cancel_waits{"ok", "ok", "", 'D', "registered", "none", {}, false, "ничего не сказал о нём"};
  for (const char* f : {"500", "503", "401", "409", "422", "maintenance", "drop", "delay", "huge",
                        "invalid_json", "array", "nulls"})
    add("cancel", f, cancel_waits);
  add("cancel", "429", {"ok", "offline", NPD_DOWN, 'D', "registered", "none"});
  for (const char* f : {"trickle", "numbers", "content_type"}) add("cancel", f, OK);

  // cancel-result: as result, for the annulment's report.
  for (const char* s : {"500", "503", "429", "401"}) add("cancel-result", s, {"ok", "ok", "", 'D', "registered", "kept"});
  for (const char* s : {"409", "422"}) add("cancel-result", s, {"ok", "ok", "", 'D', "registered", "refused"});
  add("cancel-result", "drop", {"ok", "ok", "", 'D', "registered", "kept"});
  add("cancel-result", "delay", {"ok", "ok", "", 'D', "registered", "kept"});
  add("cancel-result", "huge", {"ok", "ok", "", 'D', "registered", "kept"});
  for (const char* f : {"trickle", "invalid_json", "array", "numbers", "nulls", "content_type"}) add("cancel-result", f, OK);

  // heartbeat: answers are ignored; only a network failure reaches the status record.
  for (const char* s : {"500", "503", "429", "401", "409", "422"}) add("heartbeat", s, OK);
  add("heartbeat", "drop", service_down("offline", NET, "registered", "canceled"));
  add("heartbeat", "delay", service_down("offline", NET, "registered", "canceled"));
  add("heartbeat", "huge", service_down("offline", NET, "registered", "canceled"));
  for (const char* f : {"trickle", "invalid_json", "array", "numbers", "nulls", "content_type"}) add("heartbeat", f, OK);

  // refresh (the access token has expired): a refusal in «Мой налог»'s own words (its JSON 401 or
  // 403, a JSON error naming authentication, or a JSON 2xx without a usable token) is
  // "token_expired", which deletes the session and ends the issuing. Anything else (here its JSON
  // "internal.error" to a 400, 409 or 422) is an outage of «Мой налог»: the receipt whose income
  // got the 401 stays claimed, unreported, the session stays, the rest waits. A refresh that hands
  // over a token «Мой налог» does not know leads to a second 401.
  const Expect gone{"ok", "login_required", SESSION_GONE, 'D', "failed:token_expired", "none"};
  const Expect down{"ok", "offline", NPD_DOWN, 'D', "none", "none"};
  for (const char* s : {"401", "403"}) add("refresh", s, gone);
  add("refresh", "nulls", gone);
  for (const char* s : {"400", "409", "422", "500", "503", "429"}) add("refresh", s, down);
  for (const char* f : {"drop", "delay", "huge", "invalid_json", "array"}) add("refresh", f, down);
  add("refresh", "trickle", OK);
  const std::string expired = std::string("failed:") + EXPIRED;
  add("refresh", "numbers", {"ok", "ok", "", 'D', expired, expired});
  add("refresh", "content_type", {"ok", "ok", "", 'D', expired, expired});

  // manifest (version 2.0 on offer): a failed check changes nothing else.
  for (const char* f : {"500", "503", "429", "401", "409", "422", "drop", "delay", "invalid_json", "array", "numbers",
                        "nulls", "huge"}) {
    Expect x = OK;
    x.update = "";
    add("manifest", f, x);
  }
  for (const char* f : {"trickle", "content_type"}) {
    Expect x = OK;
    x.update = "2.0";
    add("manifest", f, x);
  }
  return t;
}

// Wrong-shape and wrong-content-type bodies for one endpoint; "$U" stands for the «Мой налог»
// id of the receipt to annul.
Json numbers_body(const std::string& e) {
  if (e == "pending") return Json::parse(R"({"inn": 770000000001, "receipts": [{"id": 7, "amount": 100, "description": 5}]})");
  if (e == "cancellations") return Json::parse(R"({"cancellations": [{"id": 5, "provider_id": 12345}]})");
  if (e == "income") return Json::parse(R"({"approvedReceiptUuid": 12345})");
  if (e == "refresh") return Json::parse(R"({"token": 12345, "refreshToken": 678})");
  if (e == "manifest") return Json::parse(R"({"version": 2, "page": 5, "notes": 6})");
  return Json::parse(R"({"ok": 1, "detail": 2})");
}
Json nulls_body(const std::string& e) {
  if (e == "pending") return Json::parse(R"({"inn": null, "receipts": [{"id": "7", "amount": null, "paid_at": null, "description": null}]})");
  if (e == "cancellations") return Json::parse(R"({"cancellations": [{"id": null, "provider_id": null}]})");
  if (e == "income") return Json::parse(R"({"approvedReceiptUuid": null, "receiptUuid": null})");
  if (e == "refresh") return Json::parse(R"({"token": null, "refreshToken": null})");
  if (e == "manifest") return Json::parse(R"({"version": null, "page": null, "notes": null})");
  return Json();
}
Json proper_body(const std::string& e) {
  if (e == "pending") return Json::parse(R"({"inn": "770000000001", "receipts": [{"id": "7", "amount": 100}]})");
  if (e == "cancellations") return Json::parse(R"({"cancellations": [{"id": "seed", "provider_id": "$U"}]})");
  if (e == "income") return Json::parse(R"({"approvedReceiptUuid": "ct-uuid"})");
  if (e == "refresh") return Json::parse(R"({"token": "ct-token"})");
  if (e == "manifest") return Json::parse(R"({"version": "2.0"})");
  return Json::parse(R"({"ok": true})");
}

Json fault_spec(const std::string& endpoint, const std::string& cell_fault, const std::string& uuid) {
  auto with_uuid = [&](const Json& body) {
    std::string text = body.dump();
    for (auto at = text.find("$U"); at != std::string::npos; at = text.find("$U")) text.replace(at, 2, uuid);
    return Json::parse(text);
  };
  // A 200 that spoils a real answer: the request has its effect first.
  auto answer = [&](const Json& body) {
    return Json{{"kind", "status"}, {"status", 200}, {"body", with_uuid(body)}, {"after", true}};
  };
  // "<fault> after": the request is carried out, then its answer is lost.
  const bool after = cell_fault.size() > 6 && cell_fault.ends_with(" after");
  const std::string fault = after ? cell_fault.substr(0, cell_fault.size() - 6) : cell_fault;
  Json def;
  if (std::isdigit(static_cast<unsigned char>(fault[0]))) def = {{"kind", "status"}, {"status", std::stoi(fault)}};
  else if (fault == "refusal")
    def = {{"kind", "status"}, {"status", 400}, {"body", {{"code", "validation.failed"}, {"message", REFUSAL}}}};
  else if (fault == "maintenance")
    def = {{"kind", "status"}, {"status", 404}, {"body", {{"code", "not.found"}, {"message", "Не найдено"}}}};
  else if (fault == "drop") def = {{"kind", "drop"}};
  else if (fault == "delay") def = {{"kind", "delay"}, {"delay_ms", DELAY_MS}};
  else if (fault == "trickle") def = {{"kind", "trickle"}, {"chunk", 16}, {"interval_ms", 50}};
  else if (fault == "invalid_json") def = {{"kind", "invalid_json"}, {"after", true}};
  else if (fault == "array") def = answer(Json::array());
  else if (fault == "numbers") def = answer(numbers_body(endpoint));
  else if (fault == "nulls") def = answer(nulls_body(endpoint));
  else if (fault == "huge") def = {{"kind", "huge"}, {"bytes", HUGE_BYTES}, {"after", true}};
  else if (fault == "content_type") {
    def = answer(proper_body(endpoint));
    def["content_type"] = "text/html; charset=utf-8";
  }
  if (after) def["after"] = true;
  def["times"] = 100;  // every request to the endpoint in the cycle (and libcurl's resend of a GET)
  return def;
}

void PrintTo(const Cell& cell, std::ostream* os) { *os << cell.endpoint << " / " << cell.fault; }

std::string cell_name(const ::testing::TestParamInfo<Cell>& info) {
  std::string n = info.param.endpoint + "_" + info.param.fault;
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

class FaultMatrix : public ::testing::TestWithParam<Cell> {
 protected:
  test::TempHome home;
  test::Sandbox sandbox;
  test::ScopedEnv npd{"NPD_BASE_URL", sandbox.npd_url()};
  std::mutex log_mutex;
  std::vector<std::string> lines;
  int sink = -1;

  void SetUp() override {
    ASSERT_TRUE(timeouts_scaled);
    sink = log::add_sink([this](const std::string& entry) {
      std::lock_guard<std::mutex> g(log_mutex);
      lines.push_back(entry);
    });
  }
  void TearDown() override { log::remove_sink(sink); }

  bool logged(const std::string& text) {
    std::lock_guard<std::mutex> g(log_mutex);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string all_lines() {
    std::lock_guard<std::mutex> g(log_mutex);
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

// Reports received by the service for a receipt id, with the answers given.
Json received(const Json& state, const char* list, const std::string& id) {
  auto it = state[list].find(id);
  return it == state[list].end() ? Json::object() : *it;
}

bool answered_200(const Json& r) {
  if (!r.contains("statuses")) return false;
  for (const auto& s : r["statuses"])
    if (s == 200) return true;
  return false;
}

bool in_outbox(const std::string& path) {
  auto text = files::read(outbox_file());
  if (!text) return false;
  for (const auto& report : Json::parse(*text))
    if (report["path"] == path) return true;
  return false;
}

}  // namespace

TEST_P(FaultMatrix, Cycle) {
  const Cell& cell = GetParam();
  const Expect& x = cell.expect;
  auto session = sandbox.session("device-faults");
  vault::save(vault::AGENT_TOKEN, sandbox.token());
  vault::save(vault::SESSION, session);

  // A receipt issued earlier, now to be annulled; its report still waits in the outbox.
  sandbox.add_receipts(Json::array({Json{{"id", "seed"}, {"amount", 50}}}));
  http::Session control;
  auto claim = control.request("POST", sandbox.agent_url() + "/api/agent/receipts/seed/claim",
                               {{"Authorization", std::string("Bearer ") + sandbox.token()}});
  ASSERT_EQ(claim.status, 200);
  Json issuing = session;
  IssueResult earlier = Fns(issuing).issue_income(*income_of(Json{{"amount", 50}}, msk_now()));
  ASSERT_TRUE(earlier.ok) << earlier.error;
  const std::string seed_path = "/api/agent/receipts/seed/result";
  Outbox(outbox_file()).add(seed_path, json::Ordered{{"status", "registered"},
                                                     {"provider_id", earlier.provider_id},
                                                     {"receipt_url", earlier.receipt_url}});
  sandbox.post("/_sandbox/cancellations", Json{{"id", "seed"}, {"provider_id", earlier.provider_id}});
  sandbox.add_receipts(Json::array({Json{{"id", "7"}, {"amount", 100}}}));
  if (cell.endpoint == "refresh") sandbox.expire_tokens();
  if (cell.endpoint == "manifest") sandbox.config(Json{{"manifest", Json{{"version", "2.0"}}}});
  sandbox.fault(cell.endpoint, fault_spec(cell.endpoint, cell.fault, earlier.provider_id));

  Worker w(sandbox.agent_url());
  if (cell.endpoint != "manifest") w.updates->checked_at = now_seconds();
  bool threw = false;
  try {
    w.cycle();
    if (cell.endpoint == "income") {
      // The fault gone, two more cycles by a worker's clock that has moved on: 2 min and then
      // 10 min after the request's latest end, so that an income whose answer was lost is either
      // found or proven absent and sent again. A delayed request is carried out late: wait for it.
      sandbox.post("/_sandbox/faults", Json{{"clear", true}});
      if (cell.fault.rfind("delay", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(DELAY_MS));
      for (double after_end : {PROOF_FIRST + 10, PROOF_SECOND + 40}) {
        // Both clocks: every wait counts the agent's running time, not the wall clock.
        w.clock = [after_end] { return now_seconds() + npd_exchange_time() + after_end; };
        w.ticks = [after_end] { return steady_seconds() + npd_exchange_time() + after_end; };
        w.cycle();
      }
    }
  } catch (const std::exception&) {
    threw = true;  // the loop logs it as a cycle error
  }
  Json state = sandbox.state();
  SCOPED_TRACE(all_lines());

  EXPECT_EQ(threw, x.throws);
  EXPECT_EQ(w.status.server, x.server);
  EXPECT_EQ(w.status.fns, x.fns);
  EXPECT_EQ(w.status.message.rfind(x.message, 0), 0u) << w.status.message;
  if (x.update) { EXPECT_EQ(w.status.update ? w.status.update->version : std::string(), *x.update); }

  // The report that waited in the outbox.
  Json seed = received(state, "results", "seed");
  switch (x.seed) {
    case 'D':
      EXPECT_TRUE(answered_200(seed)) << seed;
      EXPECT_FALSE(in_outbox(seed_path));
      break;
    case 'K':
      EXPECT_TRUE(in_outbox(seed_path));
      break;
    case 'R':
      EXPECT_FALSE(in_outbox(seed_path));
      EXPECT_TRUE(logged("Сервер отклонил отчёт " + seed_path + ": " + cell.fault));
      break;
  }

  // The receipt.
  const std::string& receipt = x.receipt;
  const std::string path7 = "/api/agent/receipts/7/result";
  Json r7 = received(state, "results", "7");
  if (receipt == "none") {
    EXPECT_FALSE(r7.contains("count")) << r7;
    EXPECT_FALSE(in_outbox(path7));
    EXPECT_FALSE(logged("Чек выпущен"));
  } else if (receipt == "kept") {
    EXPECT_TRUE(in_outbox(path7));
    EXPECT_TRUE(logged("Чек выпущен: 100 ₽, "));
  } else if (receipt == "refused") {
    EXPECT_FALSE(in_outbox(path7));
    EXPECT_TRUE(logged("Сервер отклонил отчёт " + path7 + ": " + cell.fault));
  } else if (receipt.rfind("registered", 0) == 0) {
    ASSERT_TRUE(answered_200(r7)) << r7;
    const Json& body = r7["bodies"].back();
    EXPECT_EQ(body["status"], "registered");
    if (receipt.size() > 10) { EXPECT_EQ(body["provider_id"], receipt.substr(11)); }
    EXPECT_FALSE(in_outbox(path7));
    EXPECT_TRUE(logged("Чек выпущен: 100 ₽, " + body["provider_id"].get<std::string>()));
    EXPECT_EQ(w.status.issued_today, 1);
  } else {  // failed:<error>
    ASSERT_TRUE(answered_200(r7)) << r7;
    std::string error = receipt.substr(7);
    EXPECT_EQ(r7["bodies"].back(), (Json{{"status", "failed"}, {"error", error}}));
    EXPECT_TRUE(logged("Чек не выпущен: " + error));
  }

  // The annulment of "seed".
  const std::string& cancel = x.cancel;
  const std::string cancel_path = "/api/agent/receipts/seed/cancel-result";
  Json c = received(state, "cancel_results", "seed");
  if (cancel == "none") {
    EXPECT_FALSE(c.contains("count")) << c;
    EXPECT_FALSE(in_outbox(cancel_path));
  } else if (cancel == "kept") {
    EXPECT_TRUE(in_outbox(cancel_path));
    EXPECT_TRUE(logged("Аннулирование чека " + earlier.provider_id + ": canceled"));
  } else if (cancel == "refused") {
    EXPECT_FALSE(in_outbox(cancel_path));
    EXPECT_TRUE(logged("Сервер отклонил отчёт " + cancel_path + ": " + cell.fault));
  } else if (cancel == "canceled") {
    ASSERT_TRUE(answered_200(c)) << c;
    EXPECT_EQ(c["bodies"].back(), (Json{{"status", "canceled"}}));
    EXPECT_TRUE(logged("Аннулирование чека " + earlier.provider_id + ": canceled"));
  } else {  // failed or failed:<error>
    ASSERT_TRUE(answered_200(c)) << c;
    EXPECT_EQ(c["bodies"].back()["status"], "failed");
    if (cancel.size() > 6) { EXPECT_EQ(c["bodies"].back()["error"], cancel.substr(7)); }
    EXPECT_TRUE(logged("Аннулирование чека " + earlier.provider_id + ": failed"));
  }
  if (!x.log.empty()) { EXPECT_TRUE(logged(x.log)); }

  // What «Мой налог» holds is what was reported: each income of receipt 7 (the seed's aside) is
  // reported registered with its own id, and there is at most one.
  if (cell.endpoint == "income" && receipt.find(':') == std::string::npos) {
    std::vector<std::string> made;
    for (const auto& income : state["incomes"])
      if (income["uuid"] != earlier.provider_id) made.push_back(income["uuid"]);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(r7["bodies"].back()["provider_id"], made[0]);
    EXPECT_EQ(r7["count"], 1);
  } else if (cell.endpoint == "income" && receipt.rfind("failed:", 0) == 0) {
    EXPECT_EQ(state["incomes"].size(), 1u);  // the seed's only
  }
  // The count of receipts waiting for a look-up published is the file's.
  EXPECT_EQ(w.status.reconcile + w.status.claims, InFlightFile().size());
  if (cell.endpoint == "income") { EXPECT_EQ(w.status.reconcile, 0); }

  // The session goes only with "token_expired".
  EXPECT_EQ(vault::load(vault::SESSION).has_value(), receipt != "failed:token_expired");
  // The outbox count published is the file's.
  if (!x.throws && x.server == "ok") { EXPECT_EQ(w.status.outbox, Outbox(outbox_file()).size()); }
}

INSTANTIATE_TEST_SUITE_P(Endpoints, FaultMatrix, ::testing::ValuesIn(table()), cell_name);

// A pending list that trickles in a byte at a time, never idle long enough for the read time-out:
// the cycle gives it up at twice its time-out (3 s here), and the next cycle issues the receipt.
TEST(SlowService, TrickledAnswerIsAbandonedAndTheNextCycleIssues) {
  ASSERT_TRUE(timeouts_scaled);
  test::TempHome home;
  test::Sandbox sandbox;
  test::ScopedEnv npd{"NPD_BASE_URL", sandbox.npd_url()};
  vault::save(vault::AGENT_TOKEN, sandbox.token());
  vault::save(vault::SESSION, sandbox.session("device-slow"));
  sandbox.add_receipts(Json::array({Json{{"id", "7"}, {"amount", 100}}}));
  // 300 bytes at 10 a second: half a minute if read to the end.
  Json body{{"inn", test::Sandbox::INN}, {"receipts", Json::array()}, {"pad", std::string(240, ' ')}};
  sandbox.fault("pending", {{"kind", "trickle"}, {"status", 200}, {"body", body}, {"chunk", 1}, {"interval_ms", 100}});

  Worker w(sandbox.agent_url());
  w.updates->checked_at = now_seconds();
  const auto start = std::chrono::steady_clock::now();
  w.cycle();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(7000)) << "twice the scaled 3 s time-out, and the cycle's own requests";
  EXPECT_EQ(w.status.server, "offline");
  EXPECT_EQ(w.status.message.rfind("Нет связи с ", 0), 0u) << w.status.message;

  w.cycle();
  EXPECT_EQ(w.status.server, "ok");
  EXPECT_EQ(w.status.issued_today, 1);
  Json r7 = received(sandbox.state(), "results", "7");
  ASSERT_TRUE(answered_200(r7)) << r7;
  EXPECT_EQ(r7["bodies"].back()["status"], "registered");
}

#include "agent/road.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

using namespace kvitor;
using road::Do;
using road::Happened;

namespace {

const double SENT = 1797325200;  // when the record's income request left
// Round waits, so that each row's times read plainly.
Waits waits() {
  Waits w;
  w.proof_first = 100;
  w.proof_second = 1000;
  w.proof_gap = 500;
  w.day = 10000;
  w.unsettled = 20000;
  w.exchange = 50;
  return w;
}
const double END = SENT + 50;  // the latest end of the request above

InFlight record(Stage stage) {
  InFlight r;
  r.job = "r1";
  r.path = "/api/agent/receipts/r1/result";
  r.stamp = r.path + "@1";
  r.stage = stage;
  r.inn = "770000000001";
  r.amount = 1500.5;
  r.amount_text = "1500.50";
  r.name = "Урок";
  r.request_time = "2026-12-15T12:00:00+03:00";
  r.operation_time = "2026-12-15T11:55:00+03:00";
  r.created_at = r.claimed_at = SENT - 10;
  r.sent_at = SENT;
  r.sent_run = SENT;  // running counts read like the wall clock's here
  if (stage == Stage::posting) r.sends = 1, r.first_sent_at = SENT;
  return r;
}

road::Event event(Happened what, std::string error = "") {
  road::Event e(what);
  e.error = std::move(error);
  return e;
}

road::Event missed(double at, std::optional<std::string> similar = std::nullopt) {
  road::Event e(Happened::list_missed);
  e.looked_run = at;
  e.similar = std::move(similar);
  return e;
}

road::Facts facts(double now = SENT + 5) {
  road::Facts f;
  f.now = now;
  f.run = now;
  f.inn = "770000000001";
  f.tried = true;
  f.again = true;
  return f;
}

// The step in one line: the record's stage and whether it is written, kept or ends, then each
// effect (a report with its error; log lines as "log").
std::string summary(const road::Step& s) {
  std::string out = std::string(s.record.stage.name());
  out += s.keep == road::Step::Keep::write ? " written" : s.keep == road::Step::Keep::ends ? " ends" : "";
  for (const auto& e : s.effects) {
    std::string_view name = road::name_of(e.what);
    if (name.substr(0, 4) == "log_" || e.what == Do::note) name = "log";
    out += " " + std::string(name);
    if (e.what == Do::report_failed) out += ":" + e.text;
  }
  return out;
}

struct Row {
  const char* what;
  std::function<void(InFlight&)> record;
  road::Event event;
  std::function<void(road::Facts&)> facts;
  const char* expected;
};

void run(Stage stage, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    InFlight r = record(stage);
    if (row.record) row.record(r);
    road::Facts f = facts();
    if (row.facts) row.facts(f);
    EXPECT_EQ(summary(road::step(r, row.event, f, waits())), row.expected) << row.what;
  }
}

const auto NONE = [](InFlight&) {};
const auto AS_IS = [](road::Facts&) {};

}  // namespace

// Absence is proven by two misses, the first late enough after the request's latest end, the
// second later still and apart from the first; only then is the income sent again, within the
// sends and the day, and never while something in the list may be it.
TEST(Road, APostingRecordTheListMisses) {
  auto missed_once = [](InFlight& r) { r.missed_run = END + 100; };
  run(Stage::posting, {
      {"too soon after the request to count", NONE, missed(END + 99), AS_IS, "posting written"},
      {"the first miss that counts", NONE, missed(END + 100), AS_IS, "posting written"},
      {"a second miss too close to the first", [](InFlight& r) { r.missed_run = END + 600; }, missed(END + 1000),
       AS_IS, "posting written"},
      {"a second miss apart from the first, but too soon after the end", missed_once, missed(END + 999), AS_IS,
       "posting written"},
      {"proven absent: sent again", missed_once, missed(END + 1000), AS_IS, "posting written log log send_income"},
      {"proven absent after the last send", [](InFlight& r) { r.missed_run = END + 100, r.sends = SENDS_MAX; },
       missed(END + 1000), AS_IS, "posting ends report_failed:network log flush"},
      {"proven absent, the last send met a repeat refusal",
       [](InFlight& r) { r.missed_run = END + 100, r.sends = SENDS_MAX, r.repeats = 1, r.error = "x"; },
       missed(END + 1000), AS_IS, "posting ends report_failed:npd_check_needed check log flush"},
      {"proven absent a day after the claim", [](InFlight& r) { r.missed_run = END + 100, r.ran = 10000; },
       missed(END + 1000), AS_IS, "posting ends report_failed:network log flush"},
      {"an income like it that nobody took", missed_once, missed(END + 1000, "u9"), AS_IS, "posting written check log"},
      {"a look-alike without an id still holds it back", missed_once, missed(END + 1000, ""), AS_IS,
       "posting written check log"},
      {"answered 2xx without an id: missed less than a day", [](InFlight& r) { r.missed_run = END + 100, r.no_id = true; },
       missed(END + 100 + 9999), AS_IS, "posting written"},
      {"answered 2xx without an id: missed a day", [](InFlight& r) { r.missed_run = END + 100, r.no_id = true; },
       missed(END + 100 + 10000), AS_IS, "posting ends report_failed:no_receipt check log flush"},
      {"held by another agent and not in the list", [](InFlight& r) { r.missed_run = END + 100, r.held = true; },
       missed(END + 1000), AS_IS, "posting ends report_failed:claim_unknown log flush"},
      {"proven absent, but the cabinet now names another INN", missed_once, missed(END + 1000),
       [](road::Facts& f) { f.expected = "770000000002"; },
       "posting ends log report_failed:inn_mismatch log warn flush"},
      {"no amount: nothing to look for", [](InFlight& r) { r.amount.reset(); }, missed(END + 5000), AS_IS, "posting"},
  });
}

// Limits count the running time of the record, and end nothing this run has not tried.
TEST(Road, TimeLimits) {
  const road::Event tick(Happened::tick);
  auto day = [](InFlight& r) { r.ran = 10000; };
  auto two_days = [](InFlight& r) { r.ran = 20000; };
  auto untried = [](road::Facts& f) { f.tried = false; };
  run(Stage::claimed, {
      {"a day short of a second", [](InFlight& r) { r.ran = 9999; }, tick, AS_IS, "claimed"},
      {"a day, never sent", day, tick, AS_IS, "claimed ends report_failed:network log flush"},
      {"a day, with the last error", [](InFlight& r) { r.ran = 10000, r.error = "fns_503"; }, tick, AS_IS,
       "claimed ends report_failed:fns_503 log flush"},
      {"a day under another INN's session", day, tick, [](road::Facts& f) { f.inn = "770000000002"; },
       "claimed ends report_failed:inn_mismatch log flush"},
      {"a day since the claim, but not tried in this run", day, tick, untried, "claimed"},
      // Never sent, but a damaged file may have lost an income of it sent before: the list
      // failing for a day proves nothing, so the seller looks; a failure only once it was sent.
      {"a day waiting on a look-up in doubt", [](InFlight& r) { r.ran = 10000, r.error = "fns_503"; }, tick,
       [](road::Facts& f) { f.doubt = Doubt{SENT - 5000, SENT - 5000}; }, "claimed ends report_failed:npd_check_needed check log flush"},
      {"a day in doubt under another INN's session", day, tick,
       [](road::Facts& f) { f.inn = "770000000002", f.doubt = Doubt{SENT - 5000, SENT - 5000}; },
       "claimed ends report_failed:npd_check_needed check log flush"},
      {"a day in doubt, sent once already", [](InFlight& r) { r.ran = 10000, r.sends = 1, r.error = "fns_503"; }, tick,
       [](road::Facts& f) { f.doubt = Doubt{SENT - 5000, SENT - 5000}; }, "claimed ends report_failed:fns_503 log flush"},
      {"the wall clock a week ahead counts for nothing", NONE, tick,
       [](road::Facts& f) { f.now += 7 * 86400; }, "claimed"},
      {"the wall clock set back: times count from now", NONE, tick, [](road::Facts& f) { f.now = SENT - 1000; },
       "claimed written"},
  });
  run(Stage::claiming, {
      {"two days unconfirmed", two_days, tick, AS_IS, "claiming ends forget log"},
      {"two days unconfirmed, maybe sent by the earlier version", [](InFlight& r) { r.ran = 20000, r.maybe_sent = true; },
       tick, AS_IS, "claiming ends forget log check"},
      {"a day unconfirmed", day, tick, AS_IS, "claiming"},
  });
  run(Stage::posting, {
      {"a day unsettled", day, tick, AS_IS, "posting"},
      {"two days unsettled", two_days, tick, AS_IS, "posting ends report_failed:npd_check_needed check log flush"},
      {"two days unsettled, not tried in this run", two_days, tick, untried, "posting"},
      {"two days since a claim that came late", [](InFlight& r) { r.ran = 25000, r.ran_claimed = 5001; }, tick, AS_IS,
       "posting"},
  });
}

// A first claim that is not a plain yes leaves the receipt to the cabinet, unless the answer
// may hide a yes; a claim again keeps asking except where the answer settles it.
TEST(Road, ClaimAnswers) {
  auto first = [](road::Facts& f) { f.again = false; };
  auto maybe_sent = [](InFlight& r) { r.maybe_sent = true; };
  auto gone_since = [](double ago) { return [ago](InFlight& r) { r.refused_run = SENT + 5 - ago; }; };
  run(Stage::claiming, {
      {"first: ours", NONE, event(Happened::claim_ours), first, "claimed written turn"},
      {"first: held", NONE, event(Happened::claim_held), first, "claiming ends forget"},
      {"first: gone", NONE, event(Happened::claim_gone), first, "claiming ends forget"},
      {"first: refused", NONE, event(Happened::claim_refused), first, "claiming ends forget"},
      {"first: 5xx", NONE, event(Happened::claim_failing), first, "claiming"},
      {"first: never sent", NONE, event(Happened::claim_not_sent), first, "claiming ends forget"},
      {"first: answer lost", NONE, event(Happened::claim_lost), first, "claiming"},
      {"again: ours", NONE, event(Happened::claim_ours), AS_IS, "claimed written turn"},
      {"again: ours, maybe sent before", maybe_sent, event(Happened::claim_ours), AS_IS, "posting written"},
      {"again: held", NONE, event(Happened::claim_held), AS_IS, "claiming ends report_failed:claim_unknown log flush"},
      {"again: held, maybe sent before", maybe_sent, event(Happened::claim_held), AS_IS, "posting written"},
      // After a damaged file a held job may be one this agent held: the list settles it.
      {"first: held, in doubt", NONE, event(Happened::claim_held), [](road::Facts& f) { f.again = false, f.doubt = Doubt{SENT, SENT}; },
       "posting written"},
      {"again: held, in doubt", NONE, event(Happened::claim_held), [](road::Facts& f) { f.doubt = Doubt{SENT, SENT}; },
       "posting written"},
      {"again: gone, first time", NONE, event(Happened::claim_gone), AS_IS, "claiming written"},
      {"again: gone for less than a day", gone_since(9999), event(Happened::claim_gone), AS_IS, "claiming"},
      {"again: gone for a day", gone_since(10000), event(Happened::claim_gone), AS_IS, "claiming ends forget log"},
      {"again: refused", NONE, event(Happened::claim_refused), AS_IS, "claiming"},
      {"again: never sent", NONE, event(Happened::claim_not_sent), AS_IS, "claiming"},
      {"again: answer lost", NONE, event(Happened::claim_lost), AS_IS, "claiming"},
  });
  // A held record in doubt carries no send of its own: absence is proven from the held answer,
  // and then it is reported failed, never sent; an income found is reported.
  {
    InFlight fresh = record(Stage::claiming);
    fresh.sent_at = 0, fresh.sent_run = 0;
    road::Facts in_doubt = facts(SENT + 5000);
    in_doubt.again = false;
    in_doubt.doubt = Doubt{SENT, SENT};
    road::Step held = road::step(fresh, event(Happened::claim_held), in_doubt, waits());
    ASSERT_EQ(summary(held), "posting written");
    EXPECT_TRUE(held.record.held);
    EXPECT_EQ(held.record.sends, 0);
    const double end = SENT + 5000 + 50;  // the held answer, then a request's whole exchange
    road::Step early = road::step(held.record, missed(end + 99), facts(end + 99), waits());
    EXPECT_EQ(summary(early), "posting written") << "a miss before the proof's first wait counts for nothing";
    EXPECT_FALSE(early.record.missed_run);
    road::Step first = road::step(held.record, missed(end + 100), facts(end + 100), waits());
    road::Step proven = road::step(first.record, missed(end + 1000), facts(end + 1000), waits());
    EXPECT_EQ(summary(proven), "posting ends report_failed:claim_unknown log flush");
    road::Event found(Happened::list_found);
    found.id = "u7";
    EXPECT_EQ(summary(road::step(held.record, found, facts(end + 10), waits())), "posting ends report_issued flush");
  }
  InFlight r = record(Stage::claiming);
  r.ran = 77;
  road::Step s = road::step(r, event(Happened::claim_ours), facts(SENT + 40), waits());
  EXPECT_EQ(s.record.claimed_at, SENT + 40);
  EXPECT_EQ(s.record.ran_claimed, 77);  // the day limits count from here
}

// A claimed record goes out unless the cabinet's INN differs or its amount is unusable; while
// what was reported may be forgotten, one never sent is looked up first, and goes out only once
// two misses prove absent an income sent before the doubt began and listed late.
TEST(Road, SendingAClaimedRecord) {
  const road::Event turn(Happened::turn);
  auto doubt = [](road::Facts& f) { f.doubt = Doubt{SENT - 5000, SENT - 5000}; };  // long before: every wait is over
  auto doubt_at = [](double since) { return [since](road::Facts& f) { f.doubt = Doubt{since, since}; }; };
  auto missed_at = [](double at) { return [at](InFlight& r) { r.missed_run = at; }; };
  run(Stage::claimed, {
      {"sent", NONE, turn, AS_IS, "posting written send_income"},
      {"the cabinet names another INN", NONE, turn, [](road::Facts& f) { f.expected = "770000000002"; },
       "claimed ends report_failed:inn_mismatch log warn flush"},
      {"the cabinet names the same INN", NONE, turn, [](road::Facts& f) { f.expected = "770000000001"; },
       "posting written send_income"},
      {"no usable amount", [](InFlight& r) { r.amount.reset(); }, turn, AS_IS,
       "claimed ends report_failed:bad_amount log flush"},
      {"in doubt: looked up first", NONE, turn, doubt, "claimed look_up"},
      {"in doubt, found", NONE, event(Happened::list_found), doubt, "claimed ends log report_issued flush"},
      {"in doubt, the first miss: it waits", NONE, missed(SENT), doubt, "claimed written"},
      {"in doubt, missed again a gap later: sent", missed_at(SENT - 500), missed(SENT), doubt,
       "posting written send_income"},
      {"in doubt, missed again too soon", missed_at(SENT - 499), missed(SENT), doubt, "claimed written"},
      // Counted from the doubt's start plus the exchange (50): the first miss from 100 after
      // that, the second from 1000 after it.
      {"in doubt since just now: too soon to count", NONE, missed(SENT), doubt_at(SENT - 149), "claimed written"},
      {"in doubt since minutes: the first that counts", NONE, missed(SENT), doubt_at(SENT - 150),
       "claimed written"},
      {"in doubt since minutes: the second waits for the later proof", missed_at(SENT - 500), missed(SENT),
       doubt_at(SENT - 1049), "claimed written"},
      {"in doubt since minutes: proven", missed_at(SENT - 500), missed(SENT), doubt_at(SENT - 1050),
       "posting written send_income"},
      // An income like it, maybe of a request lost with the damaged file: never sent, the seller looks.
      {"in doubt, proven absent but a look-alike listed", missed_at(SENT - 500), missed(SENT, "u9"), doubt,
       "claimed written check log"},
      {"in doubt, the first miss with a look-alike listed", NONE, missed(SENT, "u9"), doubt, "claimed written check log"},
      {"in doubt, list down", NONE, event(Happened::list_down, "network"), doubt, "claimed npd_down"},
      {"in doubt, list failed", NONE, event(Happened::list_failed, "fns_400"), doubt, "claimed written log"},
      {"in doubt, session refused", NONE, event(Happened::list_session_ended, "token_expired"), doubt,
       "claimed written end_session"},
  });
  InFlight r = record(Stage::claimed);
  r.missed_run = 5, r.no_id = true, r.sends = 1;
  road::Step s = road::step(r, turn, facts(), waits());
  EXPECT_EQ(s.record.sends, 2);
  EXPECT_FALSE(s.record.missed_run);  // misses count again from this send
  EXPECT_FALSE(s.record.no_id);
}

// The income request's answer: only an id reports it registered; anything that may hide a
// registration waits for the list; a refusal is reported.
TEST(Road, IncomeAnswers) {
  auto repeated = [](int n) { return [n](InFlight& r) { r.repeats = n; }; };
  run(Stage::posting, {
      {"registered", NONE, event(Happened::income_registered), AS_IS, "posting ends report_issued flush"},
      {"2xx without an id", NONE, event(Happened::income_no_id, "no_receipt"), AS_IS, "posting written log waiting"},
      {"lost or 5xx after it left", NONE, event(Happened::income_maybe, "network"), AS_IS,
       "posting written log waiting"},
      {"a repeat", NONE, event(Happened::income_repeat, "x"), AS_IS, "posting written log waiting"},
      {"a repeat the third time", repeated(REPEATS_MAX - 1), event(Happened::income_repeat, "x"), AS_IS,
       "posting ends report_failed:npd_check_needed check log flush"},
      {"never arrived, «Мой налог» down", NONE, event(Happened::income_not_sent, "fns_503"), AS_IS,
       "claimed written npd_down waiting"},
      {"said nothing of the receipt (maintenance)", NONE, event(Happened::income_silent, "Не найдено"), AS_IS,
       "posting written log waiting"},
      {"a page in front of «Мой налог» stopped it", NONE, event(Happened::income_blocked, "fns_403"), AS_IS,
       "claimed written log waiting"},
      {"refused", NONE, event(Happened::income_refused, "Неверный ИНН"), AS_IS,
       "posting ends report_failed:Неверный ИНН log flush"},
      {"the session refused", NONE, event(Happened::income_session_ended, "token_expired"), AS_IS,
       "posting ends report_failed:token_expired log end_session flush"},
  });
  InFlight r = record(Stage::posting);
  r.sends = 2;
  road::Step s = road::step(r, event(Happened::income_not_sent, "network"), facts(), waits());
  EXPECT_EQ(s.record.sends, 1);  // that one never left
  s = road::step(r, event(Happened::income_no_id, "no_receipt"), facts(), waits());
  EXPECT_TRUE(s.record.no_id);  // never sent again
}

// Answers meant for another stage change nothing: a late or repeated event is harmless.
TEST(Road, EventsOutOfPlaceChangeNothing) {
  for (Stage stage : {Stage::claiming, Stage::claimed, Stage::posting}) {
    for (Happened what : road::ALL_HAPPENED) {
      const std::string name(road::name_of(what));
      const bool claim = name.rfind("claim_", 0) == 0, income = name.rfind("income_", 0) == 0;
      if (!(claim && stage != Stage::claiming) && !(income && stage != Stage::posting) &&
          !(name.rfind("list_", 0) == 0 && stage == Stage::claiming))
        continue;
      road::Step s = road::step(record(stage), event(what), facts(), waits());
      EXPECT_EQ(summary(s), std::string(stage.name())) << stage << " " << name;
    }
  }
}

// ---- the road as one table, as docs/road.md shows it ----

namespace {

struct Variant {
  const char* when;
  std::function<void(InFlight&, road::Facts&, road::Event&)> change;
};

// The conditions under which a cell of the table differs. The plain case: a record of this run,
// claimed again (not new), its income missed once already and the list read late enough to
// prove it absent.
const std::vector<Variant>& variants() {
  static const std::vector<Variant> list = {
      {"", [](InFlight&, road::Facts&, road::Event&) {}},
      {"a new record", [](InFlight&, road::Facts& f, road::Event&) { f.again = false; }},
      {"maybe sent by the earlier version", [](InFlight& r, road::Facts&, road::Event&) { r.maybe_sent = true; }},
      {"refused for a day already", [](InFlight& r, road::Facts&, road::Event&) { r.refused_run = SENT - 10000; }},
      {"what was reported may be forgotten", [](InFlight&, road::Facts& f, road::Event&) { f.doubt = Doubt{SENT - 5000, SENT - 5000}; }},
      {"what was reported may be forgotten, no miss counted yet", [](InFlight& r, road::Facts& f, road::Event&) {
         r.missed_run.reset();
         f.doubt = Doubt{SENT - 5000, SENT - 5000};
       }},
      {"the cabinet names another INN", [](InFlight&, road::Facts& f, road::Event&) { f.expected = "770000000002"; }},
      {"no usable amount", [](InFlight& r, road::Facts&, road::Event&) { r.amount.reset(); }},
      {"no payment time, what was reported may be forgotten", [](InFlight& r, road::Facts& f, road::Event&) {
         r.operation_time = nullptr;
         f.doubt = Doubt{SENT - 5000, SENT - 5000};
       }},
      {"the first miss that counts", [](InFlight& r, road::Facts&, road::Event&) { r.missed_run.reset(); }},
      {"a look-alike in the list", [](InFlight&, road::Facts&, road::Event& e) { e.similar = "u9"; }},
      {"2xx without an id, missed a day", [](InFlight& r, road::Facts&, road::Event& e) {
         r.no_id = true;
         e.looked_run = *r.missed_run + 10000;
       }},
      {"held by another agent", [](InFlight& r, road::Facts&, road::Event&) { r.held = true; }},
      {"sent three times", [](InFlight& r, road::Facts&, road::Event&) { r.sends = SENDS_MAX; }},
      {"refused as a repeat twice before", [](InFlight& r, road::Facts&, road::Event&) { r.repeats = REPEATS_MAX - 1; }},
      {"a day of running time since the claim", [](InFlight& r, road::Facts&, road::Event&) { r.ran = 10000; }},
      {"a day, what was reported may be forgotten", [](InFlight& r, road::Facts& f, road::Event&) {
         r.ran = 10000;
         f.doubt = Doubt{SENT - 5000, SENT - 5000};
       }},
      {"a day, another INN logged in", [](InFlight& r, road::Facts& f, road::Event&) {
         r.ran = 10000;
         f.inn = "770000000002";
       }},
      {"two days of running time", [](InFlight& r, road::Facts&, road::Event&) { r.ran = 20000; }},
  };
  return list;
}

std::string cell(Stage stage, Happened what, const Variant& v) {
  InFlight r = record(stage);
  r.missed_run = END + 100;
  road::Facts f = facts(END + 1000);
  road::Event e(what);
  e.error = "e";
  e.looked_run = END + 1000;
  v.change(r, f, e);
  road::Step s = road::step(r, e, f, waits());
  std::string next = s.keep == road::Step::Keep::ends ? "ends" : std::string(s.record.stage.name());
  if (s.keep == road::Step::Keep::write) next += ", written";
  std::string effects;
  for (const auto& x : s.effects) {
    std::string_view name = road::name_of(x.what);
    if (name.substr(0, 4) == "log_" || x.what == Do::note || x.what == Do::warn || x.what == Do::waiting) continue;
    effects += (effects.empty() ? "" : ", ") + std::string(name);
    if (x.what == Do::report_failed) effects += " \"" + (x.text == "e" ? std::string("its error") : x.text) + "\"";
  }
  return next + " | " + (effects.empty() ? "—" : effects);
}

std::string table() {
  std::string out = "| stage | event | when | next | effects |\n|---|---|---|---|---|\n";
  for (Stage stage : {Stage::claiming, Stage::claimed, Stage::posting}) {
    for (Happened what : road::ALL_HAPPENED) {
      // Each outcome once, with every condition that gives it; none where the plain case does.
      const std::string still = std::string(stage.name()) + " | —", plain = cell(stage, what, variants()[0]);
      std::vector<std::pair<std::string, std::string>> rows;  // outcome, conditions
      for (const auto& v : variants()) {
        const std::string c = cell(stage, what, v);
        if (c == still || (*v.when && c == plain)) continue;
        auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == c; });
        if (row == rows.end()) rows.emplace_back(c, v.when);
        else row->second += std::string(row->second.empty() ? "" : "; ") + v.when;
      }
      for (const auto& [outcome, when] : rows)
        out += "| " + std::string(stage.name()) + " | " + std::string(road::name_of(what)) + " | " + when + " | " +
               outcome + " |\n";
    }
  }
  return out;
}

}  // namespace

// The table of docs/road.md is the road's own: rendered from its step over every stage, event and
// condition that changes the outcome.
TEST(Road, TheRoadPageTableIsTheRoad) {
  std::ifstream in(std::string(KVITOR_SOURCE_DIR) + "/docs/road.md", std::ios::binary);
  if (!in) GTEST_SKIP() << "no docs/road.md beside the sources";
  std::stringstream text;
  text << in.rdbuf();
  const std::string page = text.str(), begin = "<!-- the road: begin -->\n", end = "<!-- the road: end -->";
  auto from = page.find(begin), to = page.find(end);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  const std::string shown = page.substr(from + begin.size(), to - from - begin.size());
  if (shown != table()) {
    std::ofstream(std::string(KVITOR_BUILD_DIR) + "/road-table.md", std::ios::binary) << table();
    ADD_FAILURE() << "docs/road.md's table differs from the road; the road's is in " KVITOR_BUILD_DIR "/road-table.md";
  }
}

#include "agent/road.h"
#include "agent/errors.h"

#include "platform/text.h"

#include <algorithm>

namespace kvitor::road {
namespace {

struct Out {
  Step s;
  explicit Out(const InFlight& r) { s.record = r; }
  Out& write() {
    if (s.keep == Step::Keep::same) s.keep = Step::Keep::write;
    return *this;
  }
  Out& add(Do what, std::string text = {}) {
    s.effects.push_back(Effect{what, std::move(text), {}, {}, 0});
    return *this;
  }
  Out& failed(const std::string& error) {
    s.keep = Step::Keep::ends;
    return add(Do::report_failed, error);
  }
  Out& issued(const std::string& id, const std::string& url) {
    s.keep = Step::Keep::ends;
    s.effects.push_back(Effect{Do::report_issued, {}, id, url, 0});
    return *this;
  }
  Out& forget() {
    s.keep = Step::Keep::ends;
    return add(Do::forget);
  }
  Out& check() {
    const InFlight& r = s.record;
    s.effects.push_back(Effect{Do::check, {}, {}, {}, r.sent_at > 0 ? r.sent_at : r.created_at});
    return *this;
  }
  Out& down(const Event& e) {
    s.effects.push_back(Effect{Do::npd_down, e.seen.empty() ? e.error : e.seen, {}, {}, e.retry_after});
    return *this;
  }
};

std::string job_of(const InFlight& r) { return text::one_line(r.job); }

// What an answer showed, for the log: what was seen where it says more than the error code.
std::string told(const Event& e) { return text::one_line(e.seen.empty() ? e.error : e.seen, 200); }

// An answer that said nothing of the record: it is not tried again before its ladder's next step.
void back_off(InFlight& n, const Facts& f, const Waits& w) {
  n.retry_run = f.run + w.back_off(n.retry_step);
  n.retry_step = std::min(n.retry_step + 1, 32);
}

// A look-up that missed, while the proof of absence counted from `end` still waits: the ladder
// spaces the look-ups, but never past the moment the proof can next move on.
void look_again(InFlight& n, double end, double run, const Facts& f, const Waits& w) {
  back_off(n, f, w);
  const double next = !n.missed_run ? end + w.proof_first : std::max(end + w.proof_second, *n.missed_run + w.proof_gap);
  if (next > run) n.retry_run = std::min(*n.retry_run, next);
}

// An income that may be the record's: not sent (again), the seller asked to check it.
Out& hold_similar(Out& o, const std::string& id) {
  o.check();
  return o.add(Do::note, "Чек " + job_of(o.s.record) + ": в «Мой налог» есть похожий доход " + text::one_line(id, 60) +
                             " — повторно не отправляю, проверьте его в «Мой налог»");
}

// Time limits count running time, and none ends a record before this run has tried its step:
// a verdict from before a stop may be out of date (the answer lost, «Мой налог» back).
Step limits(const InFlight& r, const Facts& f, const Waits& w) {
  Out o(r);
  if (o.s.record.clamp_times(f.now)) o.write();  // the clock was set back: count from now
  const InFlight& n = o.s.record;
  if (!f.tried) return o.s;
  const std::string job = job_of(n);
  if (n.stage == Stage::claimed && n.since_claim() >= w.day && n.sends == 0 && f.doubt) {
    // Waiting on a look-up for an income a damaged file may have lost: it may exist, so never a
    // failure; the seller looks.
    o.failed(errors::NPD_CHECK_NEEDED).check();
    o.add(Do::log_warning, "Чек " + job + " не удалось сверить с «Мой налог» за сутки: проверьте его в «Мой налог»");
  } else if (n.stage == Stage::claimed && n.since_claim() >= w.day) {
    // Kept a day under another INN's session, it was never sent: not a network fault.
    std::string error = !f.inn.empty() && n.inn != f.inn ? errors::INN_MISMATCH : n.error.empty() ? errors::NETWORK : n.error;
    o.failed(error);
    if (error == errors::INN_MISMATCH)
      o.add(Do::log_warning, "Чек " + job + " не выпущен: сутки был выполнен вход под другим ИНН");
    else
      o.add(Do::log_warning, "Чек " + job + " не выпущен: «Мой налог» не отвечал сутки (" + text::one_line(error) + ")");
  } else if (n.stage == Stage::claiming && n.ran >= w.unsettled) {
    // Whether the claim is ours stays unknown. An earlier version may have sent its income:
    // then the seller is asked to look.
    o.forget();
    o.add(Do::log_warning, "Чек " + job +
                               " не выпущен: кабинет Квитор двое суток не подтверждал, что чек передан этому "
                               "агенту; чек остаётся в кабинете" +
                               (n.maybe_sent ? std::string(" — проверьте его в «Мой налог»") : std::string()));
    if (n.maybe_sent) o.check();
  } else if (n.stage == Stage::posting && n.since_claim() >= w.unsettled) {
    o.failed(errors::NPD_CHECK_NEEDED).check();
    o.add(Do::log_warning, "Чек " + job + " не удалось сверить с «Мой налог» за двое суток" +
                               (n.inn != f.inn ? " (выполнен вход под другим ИНН)" : "") +
                               ": проверьте его в «Мой налог»");
  }
  return o.s;
}

// A claimed record's income: sent, unless the receipt cannot go or was found already.
void post(Out& o, const Facts& f, bool look_first) {
  InFlight& r = o.s.record;
  if (!f.expected.empty() && r.inn != f.expected) {
    o.failed(errors::INN_MISMATCH);
    o.add(Do::log_error, "ИНН сессии " + text::one_line(r.inn) + " не совпадает с кабинетом " + text::one_line(f.expected));
    o.add(Do::warn, "Вход выполнен под ИНН " + text::one_line(r.inn, 20) + ", а в кабинете подключён " +
                        text::one_line(f.expected, 20) + ". Войдите в «Мой налог» нужным аккаунтом.");
    return;
  }
  if (!r.amount) {
    o.failed(errors::BAD_AMOUNT).add(Do::log_warning, "Чек не выпущен: bad_amount");
    return;
  }
  // What was reported may be forgotten: a receipt never sent is looked up first.
  if (look_first && r.sends == 0 && f.doubt && lookup_window(r)) {
    o.add(Do::look_up);
    return;
  }
  // Written before the request leaves, with its exact times: from here only the list settles it.
  // The request time and the moment are the shell's to stamp (it may wait for the next second).
  r.stage = Stage::posting;
  r.missed_run.reset();
  r.no_id = false;
  r.sends += 1;
  o.write();
  // A receipt issued at the first try is one line, «Чек выпущен»: only the tries after it are named.
  if (r.sends > 1)
    o.add(Do::log_info, "Чек " + job_of(r) + ": доход отправлен в «Мой налог» ещё раз, попытка " + std::to_string(r.sends));
  o.add(Do::send_income);
}

// The claim's answer. A first claim that got no yes leaves the receipt to the cabinet; a claim
// again keeps asking, except where the answer settles it.
Step claimed(const InFlight& r, const Event& e, const Facts& f, const Waits& w) {
  Out o(r);
  InFlight& n = o.s.record;
  const std::string job = job_of(r);
  switch (e.what) {
    case Happened::claim_ours:
      // Ours; one whose income may have gone out already is settled by the list alone.
      n.stage = r.maybe_sent ? Stage::posting : Stage::claimed;
      n.claimed_at = f.now;
      n.ran_claimed = r.ran;
      n.refused_run.reset();
      o.write();
      // Written claimed first: the income's own step follows, in a step of its own.
      if (!r.maybe_sent) o.add(Do::turn);
      return o.s;
    case Happened::claim_held:
      if (f.doubt && r.amount && r.operation_time.is_null() && !r.maybe_sent) {
        // Without a payment time the list cannot tell this receipt: each record's times are its own.
        o.failed(errors::NPD_CHECK_NEEDED).check();
        o.add(Do::log_warning, "Чек " + job + " не выпущен: после повреждённого файла его могли уже выпустить, а найти его "
                               "без времени оплаты нельзя — проверьте его в «Мой налог»");
        return o.s;
      }
      if ((f.again && r.maybe_sent) || (f.doubt && r.amount)) {
        // Held, not known to be ours, and its income may exist: only the list can tell. After a
        // damaged file it may be one this agent held and sent before the damage; its absence is
        // proven from now, and then it is not sent: it is not known to be ours.
        n.stage = Stage::posting;
        n.held = true;
        n.ran_claimed = r.ran;
        if (!r.maybe_sent) n.sent_run = f.run;
        return o.write().s;
      }
      if (!f.again && !f.doubt) return o.forget().s;
      // Held, but not known to be ours: another agent with the same token may be issuing it. (After
      // a damaged file, one without an amount was never sent and the list could not tell it.)
      o.failed(errors::CLAIM_UNKNOWN);
      o.add(Do::log_warning, "Чек " + job + " не выпущен: не удалось подтвердить, что он взят этим агентом");
      return o.s;
    case Happened::claim_gone:
      if (!f.again) return o.forget().s;
      if (!r.refused_run || *r.refused_run > f.run) {
        n.refused_run = f.run;
        return o.write().s;
      }
      if (f.run - *r.refused_run >= w.day) o.forget().add(Do::log_warning, "Чек " + job + " больше не найден в кабинете");
      return o.s;
    case Happened::claim_refused:
      return f.again ? o.s : o.forget().s;
    case Happened::claim_not_sent:
      // A claim that never went out claimed nothing; one that did may have: the stage decides later.
      return f.again ? o.s : o.forget().s;
    default:  // a 5xx, or an answer lost: claimed again next cycle to learn it
      return o.s;
  }
}

// The income request's answer.
Step answered(const InFlight& r, const Event& e, const Facts& f, const Waits& w) {
  Out o(r);
  InFlight& n = o.s.record;
  const std::string job = job_of(r);
  switch (e.what) {
    case Happened::income_registered:
      return o.issued(e.id, e.url).s;
    case Happened::income_not_sent:
      // Nothing was registered and nothing is wrong with the receipt: it waits, still claimed.
      n.stage = Stage::claimed;
      n.sends -= 1;  // this one never left
      n.error = e.error;
      return o.write().down(e).add(Do::waiting).s;
    case Happened::income_blocked:
      // A page in front of «Мой налог» stopped this one request: nothing registered, and the other
      // receipts go on; this one waits on its own ladder.
      n.stage = Stage::claimed;
      n.sends -= 1;
      n.error = e.error;
      back_off(n, f, w);
      o.write().add(Do::log_warning, "Чек " + job + " ждёт: вместо «Мой налог» ответила чужая страница (" + told(e) +
                                         ") — попробую позже");
      return o.add(Do::waiting).s;
    case Happened::income_maybe:
    case Happened::income_no_id:
    case Happened::income_repeat:
    case Happened::income_silent:
      break;
    default:  // refused, or the session with it
      o.failed(e.error).add(Do::log_warning, "Чек не выпущен: " + text::one_line(e.error));
      if (e.what == Happened::income_session_ended) o.add(Do::end_session);
      return o.s;
  }
  // It may be registered: looked up later, never reported on a guess.
  n.error = e.error;
  n.no_id = e.what == Happened::income_no_id;  // a 2xx without a usable receipt id
  if (e.what == Happened::income_silent) n.silent += 1;  // said nothing: not counted among the sends
  if (e.what == Happened::income_repeat && ++n.repeats >= REPEATS_MAX) {
    // Refused as a repeat again and again, yet never listed: a person has to look.
    o.failed(errors::NPD_CHECK_NEEDED).check();
    o.add(Do::log_warning, "Чек " + job + ": «Мой налог» снова принял его за повтор, а в списке доходов его нет — "
                           "проверьте его в «Мой налог»");
    return o.s;
  }
  // A lost answer is looked up at the next cycle (only its misses step the ladder); an answer
  // that said nothing waits a step first.
  if (e.what == Happened::income_silent) back_off(n, f, w);
  o.write();
  o.add(Do::log_warning, "Чек " + job + " ждёт сверки с «Мой налог»: " +
                             (e.what == Happened::income_repeat   ? std::string("«Мой налог» принял его за повтор")
                              : e.what == Happened::income_silent ? "ответ ничего не сказал о чеке (" + told(e) + ")"
                                                                  : "ответ не получен (" + told(e) + ")"));
  return o.add(Do::waiting).s;
}

void found(Out& o, const Event& e, bool before_send) {
  const std::string job = job_of(o.s.record);
  if (before_send) o.add(Do::log_info, "Чек " + job + " уже есть в «Мой налог»: не отправляю снова");
  else if (e.reading == Reading::moscow || e.reading == Reading::utc)
    o.add(Do::log_info, "Чек " + job + ": время оплаты без часового пояса совпало, прочитанное как " +
                            (e.reading == Reading::moscow ? "московское" : "UTC"));
  o.issued(e.id, e.url);
}

// A posting record the list did not show: absence proven twice, then sent again while sends
// and the day last, unless something says the income may be there after all.
Step missed(const InFlight& r, const Event& e, const Facts& f, const Waits& w) {
  Out o(r);
  InFlight& n = o.s.record;
  const std::string job = job_of(r);
  if (proof_after_miss(n, e.looked_run, w) == Proof::wait) {
    look_again(n, latest_end(n, w), e.looked_run, f, w);
    return o.write().s;
  }
  if (n.no_id) {
    // «Мой налог» said yes without a receipt id: never sent again; failed only after a day of misses.
    if (e.looked_run - *n.missed_run < w.day) {
      back_off(n, f, w);
      return o.write().s;
    }
    o.failed(errors::NO_RECEIPT).check();
    o.add(Do::log_warning, "Чек " + job + " не выпущен: «Мой налог» ответил без номера чека, а в списке доходов его "
                           "нет сутки — проверьте его в «Мой налог»");
    return o.s;
  }
  if (n.held) {
    o.failed(errors::CLAIM_UNKNOWN);
    o.add(Do::log_warning, "Чек " + job + " не выпущен: не удалось подтвердить, что он взят этим агентом");
    return o.s;
  }
  if (e.similar) {
    // An income the matcher did not take may still be this one: sending again could make two.
    back_off(n, f, w);
    return hold_similar(o.write(), *e.similar).s;
  }
  // Sends whose answer said nothing of the receipt (a maintenance) are bounded by its ladder and the
  // day, not by the count of sends that may have registered it.
  if (n.sends - n.silent >= SENDS_MAX || n.since_claim() >= w.day) {
    // A repeat refusal among the sends may hide a registered income: the seller looks, never a
    // failure with the refusal's text.
    std::string error = n.repeats > 0 ? errors::NPD_CHECK_NEEDED : n.error.empty() ? errors::NETWORK : n.error;
    o.failed(error);
    if (n.repeats > 0) o.check();
    o.add(Do::log_warning, "Чек " + job + " не выпущен: в «Мой налог» его нет после отправок: " +
                               std::to_string(n.sends) + " (" + text::one_line(error) + ")");
    return o.s;
  }
  o.add(Do::log_info, "Чек " + job + " не найден в «Мой налог» — выпускаю снова");
  post(o, f, false);
  return o.s;
}

// A receipt never sent, looked up first because what was reported may be forgotten. Its income
// may be one whose record was lost, sent before the doubt began and listed late: absence is
// proven as for a posting record, counted from then. Long after the doubt began the first miss
// counts at once, and the second comes a gap later.
Step unseen(const InFlight& r, const Event& e, const Facts& f, const Waits& w) {
  Out o(r);
  InFlight& n = o.s.record;
  if (e.similar) {
    // Maybe the income of a request lost with the damaged file: sending could make two.
    back_off(n, f, w);
    return hold_similar(o.write(), *e.similar).s;
  }
  if (f.doubt && proof_of_absence(f.doubt->run + w.exchange, n.missed_run, e.looked_run, w) == Proof::wait) {
    look_again(n, f.doubt->run + w.exchange, e.looked_run, f, w);
    return o.write().s;
  }
  post(o, f, false);
  return o.s;
}

// The income list's answer: to a look-up before the first send (a claimed record), or to the
// cycle's look-up (a posting one).
Step listed(const InFlight& r, const Event& e, const Facts& f, const Waits& w) {
  Out o(r);
  const bool before_send = r.stage == Stage::claimed;
  if (r.stage == Stage::claiming || !r.amount) return o.s;
  switch (e.what) {
    case Happened::list_found:
      found(o, e, before_send);
      return o.s;
    case Happened::list_missed:
      return before_send ? unseen(r, e, f, w) : missed(r, e, f, w);
    case Happened::list_down:
      return before_send ? o.down(e).s : o.s;
    default:
      // The cycle's look-up that failed stops the cycle before any record: only one before a
      // send keeps why it waits.
      if (!before_send) return o.s;
      o.s.record.error = e.error;
      back_off(o.s.record, f, w);
      o.write();
      if (e.what == Happened::list_session_ended) return o.add(Do::end_session).s;
      return o.add(Do::note, "Чеки ждут сверки с «Мой налог»: список доходов не получен (" + told(e) + ")")
          .s;
  }
}

}  // namespace

bool Step::has(Do what) const {
  return std::any_of(effects.begin(), effects.end(), [&](const Effect& e) { return e.what == what; });
}

void stamp(InFlight& r, const std::string& request_time, double now, double run) {
  r.request_time = request_time;
  r.sent_at = now;
  r.sent_run = run;
  if (r.first_sent_at == 0) r.first_sent_at = now;
}

namespace {

Step decide(const InFlight& r, const Event& e, const Facts& f, const Waits& w) {
  switch (e.what) {
    case Happened::start: {
      // On disk before the claim, so that no stop can leave a claimed receipt unknown.
      Out o(r);
      if (r.stage != Stage::claiming) return o.s;
      return o.write().add(Do::send_claim).s;
    }
    case Happened::turn: {
      Out o(r);
      if (r.stage == Stage::claiming) return o.add(Do::send_claim).s;
      if (r.stage == Stage::claimed) post(o, f, true);
      return o.s;  // a posting record waits for the list
    }
    case Happened::tick:
      return limits(r, f, w);
    case Happened::restarted: {
      Out o(r);
      o.s.keep = Step::Keep::ends;
      o.s.effects.push_back(Effect{Do::settle, e.status, e.id, {}, 0});
      return o.s;
    }
    case Happened::claim_ours:
    case Happened::claim_held:
    case Happened::claim_gone:
    case Happened::claim_failing:
    case Happened::claim_refused:
    case Happened::claim_not_sent:
    case Happened::claim_lost:
      if (r.stage != Stage::claiming) return Out(r).s;
      return claimed(r, e, f, w);
    case Happened::list_found:
    case Happened::list_missed:
    case Happened::list_failed:
    case Happened::list_down:
    case Happened::list_session_ended:
      return listed(r, e, f, w);
    default:
      if (r.stage != Stage::posting) return Out(r).s;
      return answered(r, e, f, w);
  }
}

}  // namespace

// A report goes to the service at once: every step that makes one ends with a flush.
Step step(const InFlight& r, const Event& e, const Facts& f, const Waits& w) {
  Step s = decide(r, e, f, w);
  if (s.has(Do::report_issued) || s.has(Do::report_failed)) s.effects.push_back(Effect{Do::flush, {}, {}, {}, 0});
  return s;
}

std::string_view name_of(Happened what) {
  static constexpr std::string_view NAMES[] = {
      "start", "turn", "tick", "restarted", "claim_ours", "claim_held", "claim_gone", "claim_failing",
      "claim_refused", "claim_not_sent", "claim_lost", "income_registered", "income_no_id", "income_maybe",
      "income_refused", "income_repeat", "income_not_sent", "income_session_ended", "income_silent",
      "income_blocked", "list_found",
      "list_missed", "list_failed", "list_down", "list_session_ended",
  };
  return NAMES[static_cast<int>(what)];
}

std::string_view name_of(Do what) {
  static constexpr std::string_view NAMES[] = {
      "send_claim", "send_income", "look_up", "report_issued", "report_failed", "settle", "forget", "flush",
      "npd_down", "end_session", "log_info", "log_warning", "log_error", "note", "warn", "check", "waiting", "turn",
  };
  return NAMES[static_cast<int>(what)];
}

}  // namespace kvitor::road

namespace kvitor {

road::Event look_up_event(const InFlight& r, const std::vector<json::Json>& incomes,
                          const std::set<std::string>& taken, double looked_run, long long forgotten,
                          std::optional<Doubt> doubt, const std::vector<InFlight>& others) {
  road::Event e;
  e.looked_run = looked_run;
  if (auto found = match_income(r, incomes, taken, forgotten, others)) {
    e.what = road::Happened::list_found;
    e.reading = match_reading(r, incomes[*found]);
    e.id = json::text(incomes[*found], "approvedReceiptUuid");
    return e;
  }
  e.what = road::Happened::list_missed;
  std::optional<double> since;
  if (doubt) since = doubt->wall;
  if (auto similar = look_alike(r, incomes, taken, forgotten, since))
    e.similar = json::text(incomes[*similar], "approvedReceiptUuid");
  return e;
}

}  // namespace kvitor

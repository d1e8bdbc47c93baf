// Everything the sandbox knows, behind one mutex: the cabinet's queue, claims and reports,
// the «Мой налог» incomes, annulments and tokens, the faults waiting to fire and the counters.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string_view>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "faults.h"
#include "util.h"

namespace kvitor::sandbox {

// What can be changed at run time through the control API.
struct Config {
  Ordered inn;                 // the cabinet's INN in the pending list; null leaves the member out
  std::string npd_inn;         // the taxpayer's INN at «Мой налог»
  Ordered manifest;            // /downloads/latest.json
  bool heartbeat_422 = false;  // refuse heartbeats of kind "desktop" with 422
  bool inactive = false;       // pending and cancellations answer 409
  std::string inactive_detail = "Подписка истекла";
  // "full", "no_inn" (profile without inn), "number_inn" (its inn a JSON number), "absent" (no profile)
  std::string login_profile = "full";
  bool taxpayer_fail = false;          // /api/v1/taxpayer answers 500
  bool user_fail = false;              // /api/v1/user answers 500
  std::string incomes_filter = "register";  // the income list's from/to filter: "register" or "operation" time
  bool login_decoy = false;            // the login page also loads look-alike answers outside the API
  bool auto_login = false;             // the login page at "/" logs in by itself on load
  std::string login_frame;             // a page of another origin the login page embeds ("" none)
  long long token_ttl = 0;             // access token lifetime in seconds; 0: until expired on command
  bool rotate_refresh = true;          // a refresh hands out a new refresh token and voids the old one
  std::string sms_code = "123456";
  std::string display_name = "Иванова Анна Сергеевна";
  long long register_delay_ms = 0;  // an income is registered, and answered, this long after its request
  long long list_lag_ms = 0;        // the income list shows an income this long after its registration
  bool reoffer_claimed = false;     // pending offers claimed receipts again until a result is taken
  bool reclaim_ok = false;          // a claim of a receipt this token holds without a result is 200 again
  // The repeat refusal ("receipt.duplication") of an income: "off"; "request_time" (another
  // income's request time in the same second); "income" (an income with the same operation
  // instant, amount and name); "both".
  std::string repeat_refusal = "off";
  long long list_page_max = 100;     // the income list gives at most this many a page, hasMore honest
  std::string list_times = "sent";   // the list's operation and request times: "sent" (offset kept) or "utc"
  std::string naive_times = "moscow";  // a sent time without an offset read as "moscow" or "utc" time
  bool reoffer_taken = false;       // even with a taken result: offered again, and claimed again with 200
  // How a cancel of an annulled or unknown receipt is refused: "codes" (the codes production
  // clients recorded, words without «аннул») or "words" (the words alone, as this stand-in once did).
  std::string cancel_refusals = "codes";

  Ordered to_json() const;
};

class State {
 public:
  State(std::string agent_token, const std::string& inn);

  // Set once before the servers start.
  void set_origins(std::string agent_url, std::string npd_url);
  std::string agent_url() const { return agent_url_; }
  std::string npd_url() const { return npd_url_; }

  // Counters; take_fault also counts the request. A fault with `match` is for requests whose
  // body holds that text only: the others neither meet it nor count towards its skip and times.
  void count_connection(const std::string& origin);
  std::optional<Fault> take_fault(const std::string& endpoint, const std::string& body = "");

  // Agent API. `authorization` is the request's Authorization header.
  bool agent_token_ok(const std::string& authorization) const;
  Reply pending();
  Reply claim(const std::string& id);
  // How long an income request is held before its answer (the service is slow).
  long long income_hold_ms();
  Reply result(const std::string& id, const std::string& body);
  Reply cancellations();
  Reply cancel_result(const std::string& id, const std::string& body);
  Reply heartbeat(const std::string& body);
  Reply manifest();

  // «Мой налог».
  Reply income(const std::string& authorization, const std::string& body);
  Reply cancel(const std::string& authorization, const std::string& body);
  Reply refresh(const std::string& body);
  Reply taxpayer(const std::string& authorization);
  Reply user(const std::string& authorization);
  // GET /api/v1/incomes with its query parameters (each name with all its values).
  Reply incomes(const std::string& authorization, const std::multimap<std::string, std::string>& query);
  Reply sms_start(const std::string& body);
  Reply sms_verify(const std::string& body);
  Reply print(const std::string& inn, const std::string& uuid);
  Config config();

  // Control API: each answers 200 with a JSON result or 400 with {"detail"}.
  Reply add_receipts(const Ordered& body);
  Reply add_cancellations(const Ordered& body);
  Reply add_faults(const Ordered& body);
  Reply expire_tokens(const Ordered& body);
  Reply set_config(const Ordered& body);
  Reply mint_session(const Ordered& body);
  // Claims receipts as another agent with the same token would: {"id"}, a list or {"ids": [...]}.
  Reply claim_elsewhere(const Ordered& body);
  // Set once before the servers start: whether «Мой налог» listens, for the state.
  void set_npd_listening(std::function<bool()> probe) { npd_listening_ = std::move(probe); }
  Ordered snapshot();

  // Demo receipts for the command line and the control API.
  std::vector<std::string> add_demo_receipts(int count);

 private:
  struct Job {
    Ordered job;  // the receipt job as the pending list shows it
    std::string id;
    bool claimed = false;
    bool elsewhere = false;  // claimed by another agent
    bool result_taken = false;  // a result was accepted (200)
  };
  struct Reports {
    int count = 0;
    Ordered bodies = Ordered::array();
    Ordered statuses = Ordered::array();  // what the sandbox answered to each
  };
  struct Income {
    std::string uuid, inn, raw;
    Ordered body;
    bool annulled = false;
    long long registered_ms = 0;  // may lie ahead: accepted, registered later
    std::string device;
  };
  struct Access {
    std::string inn, device;
    long long expires_at = 0;  // 0: no time limit
    bool valid = true;
  };
  struct Refresh {
    std::string inn, device;
  };
  struct Pair {
    std::string token, refresh;
  };

  // All below run with mutex_ held.
  bool registered(const Income& i, long long now_ms) const { return i.registered_ms <= now_ms; }
  // Whether «Мой налог» takes an income body for a repeat (Config::repeat_refusal).
  bool repeat_of(const std::string& inn, const Ordered& body) const;
  std::string next_receipt_id();
  std::string add_job(Ordered job);
  std::optional<std::string> add_receipt_locked(const Ordered& def, std::string& error);
  Pair issue_tokens(const std::string& inn, const std::string& device);
  // The INN behind a valid access token in the Authorization header.
  std::optional<std::string> taxpayer_of(const std::string& authorization);
  Reply record_report(std::map<std::string, Reports>& into, const std::string& id, const std::string& body, bool known,
                      bool cancel);

  const std::string agent_token_;
  std::string agent_url_, npd_url_;

  std::mutex mutex_;
  Config config_;
  std::vector<Job> jobs_;  // every receipt ever queued, in order
  std::map<std::string, std::size_t> job_index_;
  std::vector<std::string> claimed_;
  std::map<std::string, Reports> results_;
  std::vector<Ordered> cancellations_;            // waiting: {"id", "provider_id"}
  std::map<std::string, bool> cancellation_ids_;  // every id ever asked to annul
  std::map<std::string, Reports> cancel_results_;
  std::vector<Income> incomes_;
  std::map<std::string, std::size_t> income_index_;
  std::vector<Ordered> annulments_;
  std::vector<Ordered> heartbeats_;
  std::map<std::string, Access> access_;
  std::map<std::string, Refresh> refresh_;
  std::map<std::string, std::string> challenges_;  // challenge token -> phone
  int logins_ = 0;
  Ordered last_login_;  // null, or {"device_id", "token", "refresh_token"} of the latest login
  int refreshes_ = 0;
  Ordered last_refresh_;  // null, or {"device_id", "token", "refresh_token"} of the latest refresh
  std::set<std::string> retired_;  // refresh tokens a rotation voided
  int retired_refreshes_ = 0;      // refreshes asked with one of them
  std::map<std::string, long long> connections_;
  std::map<std::string, long long> requests_;
  std::deque<Fault> faults_;
  std::function<bool()> npd_listening_;
  long long receipt_counter_ = 0;
};

}  // namespace kvitor::sandbox

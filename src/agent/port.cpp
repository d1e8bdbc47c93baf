/*
 * Joins the work cycle to the outside world by passing each call on to the vault, the cabinet
 * client, the tax service client, the outbox or the in-flight file. The outbox, the in-flight file
 * and the HTTP session are shared objects handed in at construction, while the two clients are
 * built later. connect makes the AgentApi behind pending, cancellations, claim, heartbeat and
 * flush; sign_in makes the Fns behind income, incomes and cancel. Neither pointer is checked
 * before use, so connect and sign_in must come before the calls that rest on them.
 */
#include "agent/port.h"

#include "agent/vault.h"
#include "platform/files.h"

#include <chrono>
#include <thread>

namespace kvitor {

LivePort::LivePort(std::string server, std::shared_ptr<http::Session> http, std::shared_ptr<Outbox> outbox,
                   std::shared_ptr<InFlightFile> in_flight, std::function<double()> clock,
                   std::function<double()> ticks)
    : server_(std::move(server)),
      http_(std::move(http)),
      outbox_(std::move(outbox)),
      in_flight_(std::move(in_flight)),
      clock_(std::move(clock)),
      ticks_(std::move(ticks)) {}

std::string LivePort::token() {
  auto stored = vault::load(vault::AGENT_TOKEN);
  return stored ? json::text_of(*stored) : "";
}

std::optional<json::Json> LivePort::session() {
  auto session = vault::load(vault::SESSION);
  // A stored value that is not a JSON object is reported as no session, so callers may read
  // members of whatever they get.
  if (session && !session->is_object()) session.reset();
  return session;
}

void LivePort::save_session(const json::Json& session) { vault::save(vault::SESSION, session); }
void LivePort::remove_session() { vault::remove(vault::SESSION); }

// Replaces any earlier client, so after a change of token the next cabinet call already uses the
// new one. The HTTP session is shared with Fns.
void LivePort::connect(const std::string& token) { api_ = std::make_unique<AgentApi>(token, server_, http_); }
json::Json LivePort::pending() { return api_->pending(); }
std::vector<json::Json> LivePort::cancellations() { return api_->cancellations(); }
http::Response LivePort::claim(const std::string& job) {
  return api_->request(AgentApi::receipt_path(job, "/claim"), "POST");
}
void LivePort::heartbeat(const std::string& mode) { api_->heartbeat(mode); }
int LivePort::flush() { return outbox_->flush(*api_); }

void LivePort::sign_in(json::Json& session, std::function<void(const json::Json&)> on_refresh) {
  // The session goes in by reference because a token refresh changes the caller's own object; keep
  // that object alive while this Fns is in use.
  fns_ = std::make_unique<Fns>(session, std::move(on_refresh), http_);
}
IssueResult LivePort::income(const Income& income) { return fns_->issue_income(income); }
IncomeList LivePort::incomes(long long from_ms, long long to_ms, ReceiptType type) {
  return fns_->incomes(from_ms, to_ms, type);
}
// The cancellation is stamped with the current Moscow time at the moment of the call.
IssueResult LivePort::cancel(const json::Json& job) { return fns_->cancel(job, msk_now()); }

void LivePort::outbox_add(const std::string& path, const json::Ordered& body, const std::string& stamp) {
  outbox_->add(path, body, stamp);
}
int LivePort::outbox_size() { return outbox_->size(); }
std::map<std::string, Outbox::Reported> LivePort::outbox_reported() { return outbox_->reported(); }
// Reads and clears the flag in one step, so one damaged file is announced once and a flag raised
// meanwhile is not lost.
bool LivePort::outbox_set_aside() { return outbox_->set_aside.exchange(false); }
std::vector<std::string> LivePort::outbox_refused() { return outbox_->take_refused(); }

// Its own file, not a work file rewritten as it is: a write cut by the power leaves nothing the
// agent reads, and nothing that only memory holds reaches the disk behind the road's back.
void LivePort::probe_folder() {
  // Placed beside the in-flight file, so the answer holds for the folder that the real records are
  // written to.
  const std::filesystem::path probe = in_flight_->path.parent_path() / "write-check.json";
  std::filesystem::path temp = probe;
  temp.replace_extension(".tmp");
  try {
    // The same call, with the same turning of errors into WriteFailure, as InFlightFile::_write
    // makes, so a full or locked folder shows here as it would there.
    files::atomic_replace(probe, temp, "{}", true);
  } catch (const std::system_error& e) {
    throw files::WriteFailure(e, probe);
  }
  // Reached only when the write went through.
  files::remove_file(probe);
}

std::vector<InFlight> LivePort::records() { return in_flight_->records(); }
std::set<std::string> LivePort::taken() { return in_flight_->taken(); }
long long LivePort::forgotten() { return in_flight_->forgotten(); }
bool LivePort::holds(const std::string& path) { return in_flight_->holds(path); }
std::optional<Memory> LivePort::memory(const std::string& job) { return in_flight_->memory(job); }
void LivePort::offered(const std::set<std::string>& jobs, double run) { in_flight_->offered(jobs, run); }
void LivePort::delivered_again(const std::string& job, double run) { in_flight_->delivered_again(job, run); }
void LivePort::report_refused(const std::string& job) { in_flight_->refused(job); }
long long LivePort::last_request() { return in_flight_->last_request(); }
std::optional<Doubt> LivePort::in_doubt() { return in_flight_->in_doubt(); }
void LivePort::put(const InFlight& record) { in_flight_->put(record); }
void LivePort::remove(const std::string& path) { in_flight_->remove(path); }
void LivePort::settle(const InFlight& record, const std::string& status, const std::string& taken_uuid,
                      const json::Ordered& report) {
  in_flight_->settle(record, status, taken_uuid, report);
}
void LivePort::add_running(double seconds) { in_flight_->add_running(seconds); }
double LivePort::running() { return in_flight_->running(); }
void LivePort::doubt(double wall, double run) { in_flight_->doubt(wall, run); }
std::vector<Annulment> LivePort::annulments() { return in_flight_->annulments(); }
void LivePort::put_annulment(const Annulment& annulment) { in_flight_->put_annulment(annulment); }
void LivePort::drop_annulment(const std::string& job) { in_flight_->drop_annulment(job); }

double LivePort::now() { return clock_(); }
double LivePort::ticks() { return ticks_(); }
double LivePort::request_clock() {
  // A replaced clock must give Unix seconds too, fractions included, as the system clock does
  // below.
  if (request_clock_source) return request_clock_source();
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}
void LivePort::sleep(double seconds) {
  if (sleeper) return sleeper(seconds);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace kvitor

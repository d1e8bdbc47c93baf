/*
 * Answers session questions from the World, and registers incomes under the INN of the session
 * last signed in, or the World's own before that.
 */
#include "sim/sim_port.h"

namespace kvitor::sim {

std::optional<json::Json> SimPort::session() {
  if (!world_.signed_in()) return std::nullopt;
  json::Json s = json::Json::object();
  s["inn"] = world_.inn;
  s["token"] = "npd-token";
  s["refreshToken"] = "npd-refresh";
  return s;
}

// session() rebuilds it from the World.
void SimPort::save_session(const json::Json&) {}

void SimPort::remove_session() { world_.sign_out(); }

IssueResult SimPort::income(const Income& income) {
  const std::string inn = session_ ? json::text(*session_, "inn") : world_.inn;
  return world_.income(income, inn);
}

}  // namespace kvitor::sim

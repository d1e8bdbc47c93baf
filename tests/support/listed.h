// A receipt's record and incomes as «Мой налог»'s list gives them, as the tests of the matching,
// the record and the in-flight file build them. Header only: the tests of the road's pure rooms
// link nothing else.
#pragma once

#include "agent/record.h"
#include "platform/json.h"

#include <string>
#include <utility>

namespace kvitor::test {

// 2026-12-15T10:00:00+03:00, the operation time of the record below.
inline constexpr long long PAID_MS = 1797318000000;

inline InFlight record(json::Json operation_time = "2026-12-15T10:00:00+03:00") {
  InFlight r;
  r.job = "r1";
  r.path = "/api/agent/receipts/r1/result";
  r.inn = "770000000001";
  r.amount = 1500.5;
  r.amount_text = "1500.50";
  r.name = "Урок английского";
  r.operation_time = std::move(operation_time);
  r.request_time = "2026-12-15T12:00:00+03:00";
  r.sent_at = 1797325200;
  return r;
}

inline json::Json income(const std::string& id, const std::string& name, double amount, const std::string& operation_time,
            const std::string& request_time = "2026-12-15T09:00:00Z", const std::string& registered = "") {
  json::Json i{{"approvedReceiptUuid", id},
         {"name", name},
         {"services", json::Json::array({json::Json{{"name", name}, {"quantity", 1}, {"serviceNumber", 0}, {"amount", amount}}})},
         {"totalAmount", amount},
         {"operationTime", operation_time},
         {"requestTime", request_time}};
  if (!registered.empty()) i["registerTime"] = registered;
  return i;
}

}  // namespace kvitor::test

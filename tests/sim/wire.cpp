#include "sim/wire.h"

#include <cmath>

namespace kvitor::sim {

namespace {

using Error = http::RequestError;

http::Response page(long status, std::string body, std::string type) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  if (!type.empty()) r.headers["content-type"] = std::move(type);
  return r;
}

}  // namespace

http::Response Wire::exchange(const http::Request& request) {
  const Call call = read_call(request);
  std::optional<Fault> fault = world_.take(call.endpoint), wire;
  if (fault && wire_kind(fault->kind)) wire.swap(fault);
  const Kind kind = wire ? wire->kind : Kind::clock_set;  // clock_set: nothing of the wire's
  const int arg = wire ? wire->arg : 0;
  switch (kind) {
    case Kind::refused:
      throw Error("Couldn't connect to server", false, Error::Kind::connect);
    case Kind::cut_before:
      // A dead kept connection: libcurl sends what it may again on a new one, and that one arrives.
      if (!request.replayable)
        throw Error("connection closed after the request went out; not sent again", true, Error::Kind::cut);
      world_.note("wire: a kept connection was dead; the request went again on a new one");
      break;
    case Kind::page: {
      static const long statuses[] = {200, 403, 502};
      return page(statuses[arg % 3], "<html><body>Доступ к сайту ограничен</body></html>", "text/html");
    }
    case Kind::redirect: {
      auto r = page(302, "", "text/html");
      r.headers["location"] = "https://portal.example/login?back=" + call.path;
      return r;
    }
    case Kind::odd_status:
      // A filter in front that answers with a code of its own.
      if (arg % 2) return page(418, "", "");
      break;
    case Kind::maintenance:
      if (arg % 2) return page(404, R"({"message":"Не найдено"})", "application/json");
      return page(503, "<html><body>Ведутся технические работы</body></html>", "text/html");
    default:
      break;
  }
  http::Response r = world_.serve(call, fault);
  switch (kind) {
    case Kind::cut_after:
      if (!request.replayable)
        throw Error("connection closed after the request went out; not sent again", true, Error::Kind::cut);
      world_.note("wire: the connection died before the answer; the request went again on a new one");
      r = world_.serve(call, std::nullopt);
      break;
    case Kind::slow:
      // The answer trickles past the time-out: the whole exchange ends at twice it.
      world_.pass(2.0 * static_cast<double>(request.timeout.count()) / 1000);
      throw Error("Operation timed out", true, Error::Kind::timeout);
    case Kind::partial:
      throw Error("Transferred a partial file", true, Error::Kind::cut);
    case Kind::empty:
      // Carried out; what came back lost its body on the way (its status stays).
      r.body.clear();
      r.headers.erase("content-type");
      break;
    case Kind::odd_status:
      // A gateway that could not read the server's answer.
      if (arg % 2 == 0) r = page(520, "", "");
      break;
    default:
      break;
  }
  if (r.body.size() > request.max_body)
    throw Error("answer larger than the cap, not read", true, Error::Kind::too_large);
  return r;
}

}  // namespace kvitor::sim

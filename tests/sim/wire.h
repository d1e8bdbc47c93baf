// The network between the agent and the world: an http::Transport that carries each request to
// the world's servers, as libcurl would, with the faults of the wire: no connection, a kept
// connection that dies before or after the request is taken (a request the session allows to
// be sent again is sent again, as libcurl does: the server then carries it out twice), answers
// past the time-out, answers cut in their body, pages of proxies, redirects, empty bodies and
// codes nobody names. Answers past the request's size cap fail as libcurl fails them.
#pragma once

#include "platform/http.h"
#include "sim/world.h"

namespace kvitor::sim {

class Wire : public http::Transport {
 public:
  explicit Wire(World& world) : world_(world) {}
  http::Response exchange(const http::Request& request) override;

 private:
  World& world_;
};

}  // namespace kvitor::sim

// The once-a-day check for a newer agent version (a notice only; nothing is downloaded).
#pragma once

#include "agent/server.h"
#include "platform/http.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvitor {

inline constexpr int CHECK_EVERY = 86400;  // seconds between checks
inline constexpr std::size_t NOTES_MAX_CHARS = 300;
// A manifest holds a version, a link and a few lines of notes; anything longer is not one.
inline constexpr std::size_t MANIFEST_MAX_BYTES = 64 * 1024;

// The download page on the service's own site: service_origin() + "/agent/".
std::string DOWNLOAD_PAGE();

struct UpdateNotice {
  std::string version;  // trimmed
  std::string page;     // always on the service's own site
  std::string notes;    // at most 300 characters
  bool operator==(const UpdateNotice&) const = default;
};

class UpdateChecker {
 public:
  // `server` is the configured server; the manifest is server + "/downloads/latest.json".
  UpdateChecker(const std::string& server, std::shared_ptr<http::Session> http = nullptr,
                std::function<double()> clock = {});  // default clock: wall time in seconds

  bool due();
  // Never throws for HTTP trouble; a notice once found is kept for the rest of the run.
  std::optional<UpdateNotice> check();

  // "1.2.3" -> {1, 2, 3}: 2 to 4 groups of 1 to 4 digits, surrounding blanks ignored.
  static std::optional<std::vector<int>> parse(const std::string& text);
  static bool is_newer(const std::string& candidate, const std::string& current = AGENT_VERSION);
  // The page when it lies on the service's own site and holds only URL characters (RFC 3986),
  // else DOWNLOAD_PAGE().
  static std::string vet_page(const std::string& page);
  // The notice a manifest answer announces, or nothing when it announces no newer version
  // (then check() keeps the previous notice).
  static std::optional<UpdateNotice> notice_of(const http::Response& answer);

  std::string url;
  std::shared_ptr<http::Session> http;
  std::function<double()> clock;
  double checked_at = 0;
  std::optional<UpdateNotice> available;
};

}  // namespace kvitor

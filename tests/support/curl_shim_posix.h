// A libcurl that knows fewer options than the one installed: this program's own
// curl_easy_setopt, which the agent's code (linked statically into the test program) calls
// instead of libcurl's. It refuses the options named in `refused` with CURLE_UNKNOWN_OPTION,
// as a library older than the option does, and hands every other call to libcurl. Include it
// in exactly one source of a test program; without refusals it changes nothing.
#pragma once

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <set>

namespace kvitor::test::curl_shim {

inline std::mutex mutex;
inline std::set<int> refused;  // options answered CURLE_UNKNOWN_OPTION
inline std::set<int> seen;     // every option the program set, refused or not

struct Refuse {
  explicit Refuse(std::set<int> options) {
    std::lock_guard<std::mutex> g(mutex);
    refused = std::move(options);
    seen.clear();
  }
  ~Refuse() {
    std::lock_guard<std::mutex> g(mutex);
    refused.clear();
  }
};

}  // namespace kvitor::test::curl_shim

extern "C" CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  namespace shim = kvitor::test::curl_shim;
  {
    std::lock_guard<std::mutex> g(shim::mutex);
    shim::seen.insert(option);
    if (shim::refused.count(option)) return CURLE_UNKNOWN_OPTION;
  }
  using Setopt = CURLcode (*)(CURL*, CURLoption, ...);
  static const Setopt real = reinterpret_cast<Setopt>(dlsym(RTLD_NEXT, "curl_easy_setopt"));
  // The argument's type follows from the option's number range.
  std::va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = real(handle, option, va_arg(args, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = real(handle, option, va_arg(args, curl_off_t));
  } else {
    rc = real(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

#include "agent/login.h"

#include "agent/fns.h"
#include "agent/paths.h"
#include "agent/secret_check.h"
#include "platform/browser.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/text.h"

#include <ctime>
#include <system_error>
#include <thread>

namespace kvitor {
namespace browser_login {

std::vector<std::string> _channels() {
  if (IS_WINDOWS) return {"msedge", "chrome", "chromium"};
  return {"chrome", "msedge", "chromium"};
}

using text::trim;

// Each early return leaves `device` as it was: a later body without an id erases nothing, one with
// an id replaces it. For example {"deviceInfo":{"sourceDeviceId":" a1 "}} gives "a1".
void observe_request(const std::string& url, const std::string& body, std::string& device) {
  if (!is_npd_api(url) || body.empty()) return;
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return;
  const json::Json* info = json::member(*doc, "deviceInfo");
  if (json::is_empty(info)) info = json::member(*doc, "deviceData");
  if (!info || !info->is_object()) return;
  const json::Json* id = json::member(*info, "sourceDeviceId");
  if (!id || !id->is_string()) return;
  std::string value = trim(id->get<std::string>());
  if (!value.empty()) device = value;
}

bool own_traffic(const std::string& url, const std::string& document_url, const std::string& resource_type) {
  // The observers test only the URL again, so this filter is the one place where the page's origin
  // and the request type are checked.
  return is_npd_api(url) && is_npd_origin(document_url) && (resource_type == "XHR" || resource_type == "Fetch");
}

bool wanted_response(const std::string& url, int status, const std::string& content_type) {
  return is_npd_api(url) && status == 200 && content_type.find("json") != std::string::npos;
}

void observe_response(const std::string& url, int status, const std::string& content_type,
                      const std::string& body, std::optional<Auth>& auth) {
  if (!wanted_response(url, status, content_type)) return;
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return;
  std::string refresh = json::text(*doc, "refreshToken");
  // Without a refresh token the answer is ignored and the wait goes on. The access token may be
  // empty here; login refuses that later.
  if (refresh.empty()) return;
  Auth captured;
  captured.token = json::text(*doc, "token");
  captured.refresh_token = refresh;
  const json::Json* profile = json::member(*doc, "profile");
  captured.profile = json::is_empty(profile) ? json::Json::object() : *profile;
  auth = std::move(captured);
}

}  // namespace browser_login

namespace {

using namespace browser_login;

// The profile holds a logged-in cabinet's cookies: it goes with the login. A browser's helper
// processes may hold its files for a moment after it quits (on Windows a held file cannot be
// removed), so removal is tried a few times; a failure is logged.
void remove_profile(const std::filesystem::path& profile) noexcept {
  std::error_code ec;
  for (int attempt = 0; attempt < 10; ++attempt) {
    // The first try does not wait; nine pauses of 200 ms make about 1.8 s of waiting at most.
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ec.clear();
    std::filesystem::remove_all(profile, ec);
    if (!ec && !std::filesystem::exists(profile, ec)) return;
  }
  // This runs from a destructor and is noexcept: an exception from building or logging the message
  // would end the program, so it is swallowed.
  try {
    log::warning("Не удалось удалить папку профиля браузера " + profile.filename().string() + ": " +
                 (ec ? ec.message() : std::string("папка осталась")) + "; она будет удалена при следующем запуске");
  } catch (...) {
  }
}

// Closes the browser and removes the profile on every way out.
struct Cleanup {
  // A reference, because login launches the browser only after this object exists.
  std::unique_ptr<browser::Browser>& browser;
  std::filesystem::path profile;
  ~Cleanup() {
    // The browser goes first, so that it can let go of its files before the folder is removed.
    if (browser) browser->close();
    browser.reset();
    remove_profile(profile);
  }
};

// The seller's INN from a profile request of «Мой налог» ("/api/v1/taxpayer", "/api/v1/user");
// "" when it has none that can be an INN, or cannot be asked.
std::string profile_inn(const std::string& path, const std::string& token) {
  try {
    http::Session session;
    auto answer = session.request("GET", NPD() + path,
                                  {{"Accept", "application/json"},
                                   {"Authorization", "Bearer " + token},
                                   {"User-Agent", npd_user_agent()}},
                                  std::nullopt, std::chrono::seconds(20));
    if (answer.status >= 400) return "";
    auto doc = json::parse(answer.body);
    return doc ? secret_check::inn_of(json::member(*doc, "inn")) : "";
  } catch (const http::RequestError&) {
    return "";
  }
}

}  // namespace

json::Json login(Event& cancel, std::function<void(const std::string&)> on_progress, std::chrono::seconds timeout) {
  std::filesystem::path profile = browser_profile_dir();
  files::remove_tree(profile);  // a folder left by a crash must not bring its cookies along
  if (cancel.is_set()) throw LoginError("Вход отменён");
  std::filesystem::create_directories(profile);

  std::unique_ptr<browser::Browser> browser;
  std::optional<Auth> auth;
  std::string device;
  {
    Cleanup cleanup{browser, profile};
    std::string last_error;
    for (const auto& channel : _channels()) {
      browser::LaunchOptions options;
      options.channel = channel;
      options.user_data_dir = profile;
      options.headless = false;
      options.locale = "ru-RU";
      options.timezone_id = "Europe/Moscow";
      options.args = {"--no-first-run", "--no-default-browser-check"};
      try {
        browser = browser::Browser::launch(options);
        break;
      } catch (const std::exception& e) {
        last_error = e.what();
      }
    }
    if (!browser) {
      std::string message = std::string("Не удалось открыть браузер для входа. Установите Google Chrome (") +
                            CHROME_PAGE + ") и повторите вход.";
      if (!last_error.empty()) message += " (" + json::cut_chars(last_error, 120) + ")";
      throw LoginError(message);
    }

    // Only the tax service's own API traffic is looked at; nothing else of the pages is fetched.
    browser->on_request([&device](const browser::RequestEvent& r) { observe_request(r.url, r.post_data, device); },
                        [](const browser::RequestEvent& r) { return own_traffic(r.url, r.document_url, r.resource_type); });
    browser->on_response(
        [&auth](const browser::ResponseEvent& r) {
          observe_response(r.url, r.status, r.header("content-type"), r.body, auth);
        },
        [](const browser::ResponseEvent& r) {
          return own_traffic(r.url, r.document_url, r.resource_type) &&
                 wanted_response(r.url, r.status, r.header("content-type"));
        });

    // Starting a browser takes seconds: a cancel (the agent closing) may have come meanwhile.
    if (cancel.is_set()) throw LoginError("Вход отменён");
    auto pages = browser->pages();
    std::string page = pages.empty() ? browser->new_page() : pages.front();
    browser->navigate(page, NPD() + "/");
    if (on_progress) on_progress("Войдите в «Мой налог» в открывшемся окне браузера: телефон, капча, код из SMS.");

    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!auth) {
      if (cancel.is_set()) throw LoginError("Вход отменён");
      if (std::chrono::steady_clock::now() >= deadline) throw LoginError("Вход не завершён за 15 минут");
      if (browser->pages().empty()) throw LoginError("Окно браузера закрыто до завершения входа");
      browser->pump(std::chrono::milliseconds(500));
    }
    // Requests that follow the answer may still carry the device id.
    auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < settle && browser->alive())
      browser->pump(std::chrono::duration_cast<std::chrono::milliseconds>(settle - std::chrono::steady_clock::now()));
  }

  // Nothing captured is sent anywhere (the profile request carries the token) before it is checked.
  auto refuse = [](const std::string& what) {
    throw LoginError("«Мой налог» выдал данные входа в непонятном виде (" + what +
                     "). Попробуйте войти ещё раз.");
  };
  if (!auth->token.empty() && !secret_check::token(auth->token)) refuse("токен");
  if (!secret_check::token(auth->refresh_token)) refuse("токен обновления");
  if (!device.empty() && !secret_check::device_id(device)) refuse("идентификатор устройства");
  std::string inn = secret_check::inn_of(json::member(auth->profile, "inn"));
  if (inn.empty() && !auth->token.empty()) inn = profile_inn("/api/v1/taxpayer", auth->token);
  if (inn.empty() && !auth->token.empty()) inn = profile_inn("/api/v1/user", auth->token);
  if (device.empty() || inn.empty() || auth->token.empty())
    throw LoginError("Не удалось получить данные сессии. Попробуйте войти ещё раз.");

  json::Json session{{"token", auth->token},
                     {"refresh_token", auth->refresh_token},
                     {"device_id", device},
                     {"inn", inn},
                     {"created_at", static_cast<std::int64_t>(std::time(nullptr))}};
  if (auto fault = secret_check::session_fault(session); !fault.empty()) refuse(fault);
  return session;
}

}  // namespace kvitor

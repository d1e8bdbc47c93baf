#include "agent/paths.h"

#include "platform/files.h"
#include "platform/log.h"

#include <cstdlib>
#include <cstring>

#include <mutex>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include "platform/owner_only_windows.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace kvitor {

std::optional<std::string> env(const char* name) {
#ifdef _WIN32
  std::wstring wname(name, name + std::strlen(name));
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  auto u8 = fs::path(value).u8string();
  return std::string(u8.begin(), u8.end());
#else
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
#endif
}

fs::path utf8_path(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

namespace {

// A variable naming a folder counts only with an absolute path: a relative one would put the
// agent's files (secrets among them) wherever the program happened to be started.
std::optional<fs::path> absolute_env(const char* name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  fs::path p = utf8_path(*v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// The account's home folder as the system knows it, for a process started without HOME
// (USERPROFILE): the user database, or on Windows the profile folder's known-folder entry (some
// service and scheduler contexts start programs with no profile variables at all).
std::optional<fs::path> account_home() {
#ifdef _WIN32
  PWSTR folder = nullptr;
  HRESULT got = SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DONT_VERIFY, nullptr, &folder);
  std::optional<fs::path> home;
  if (SUCCEEDED(got) && folder && fs::path(folder).is_absolute()) home = fs::path(folder);
  CoTaskMemFree(folder);
  return home;
#else
  std::vector<char> buffer(16384);
  struct passwd entry, *found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
    return std::nullopt;
  fs::path p(found->pw_dir);
  if (!p.is_absolute()) return std::nullopt;
  return p;
#endif
}

#ifdef _WIN32
std::string text_of(const fs::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

std::string unusable_text(const fs::path& dir, const win::FolderCheck& check) {
  using Where = win::FolderCheck::Where;
  const std::string folder = "«" + text_of(dir) + "»", what = "«" + text_of(check.path.filename()) + "»";
  const bool theirs = check.access == win::FolderAccess::not_owned;
  if (check.where == Where::link)
    return "Путь к папке данных агента " + folder + " идёт через ссылку «" + text_of(check.path) +
           "», которую может перенаправить другой пользователь этого компьютера. В папке данных хранятся "
           "вход в «Мой налог», токен и отчёты о чеках, поэтому агент туда не пишет. Удалите эту ссылку "
           "или укажите папку данных на другом пути. Затем запустите агента снова.";
  std::string why =
      check.where == Where::folder
          ? "Папка данных агента " + folder +
                (theirs ? " создана другим пользователем этого компьютера" : " открыта другим пользователям этого компьютера")
          : "В папке данных агента " + folder + " есть объект " + what +
                (theirs ? ", созданный другим пользователем этого компьютера" : ", открытый другим пользователям этого компьютера");
  return why +
         ". В ней хранятся вход в «Мой налог», токен и отчёты о чеках, поэтому агент в ней не работает. "
         "Не удаляйте её: в ней могут ждать отчёты о чеках, которые ещё не дошли до кабинета. В её "
         "свойствах, на вкладке «Безопасность», нажмите «Дополнительно»: сделайте владельцем себя, отметив «Заменить "
         "владельца подконтейнеров и объектов», оставьте доступ только себе, системе и администраторам и "
         "отметьте «Заменить все записи разрешений дочернего объекта наследуемыми от этого объекта». "
         "Затем запустите агента снова.";
}

// The data folder outside the profile, once this process has taken it; data_dir() runs on every
// thread that asks for a path.
std::mutex held_lock;
win::HeldFolder held;

// Outside the user's profile its ACL no longer keeps other users out: a folder made there gets
// an ACL of its own, and one that was there already is used only when it and everything in it
// is as private as that. It is held open from then on, so the path keeps leading to the folder
// that was checked; every later call checks that it still does and that the folder's own rights
// still keep others out (then nobody else can have added an entry).
void take_outside_profile(const fs::path& dir) {
  std::lock_guard<std::mutex> g(held_lock);
  win::FolderCheck check;
  if (held.holds(dir) && held.still_at(dir, check)) {
    if (check.ok()) return;
    held.release();
    throw UnusableDataDir(unusable_text(dir, check));
  }
  bool made = win::create_owner_only_dir(dir);
  check = held.take(dir, /*contents=*/!made);
  if (!check.ok()) throw UnusableDataDir(unusable_text(dir, check));
}
#endif

}  // namespace

fs::path home_dir() {
  if (auto h = absolute_env(IS_WINDOWS ? "USERPROFILE" : "HOME")) return *h;
  if (auto h = account_home()) return *h;
  throw std::runtime_error(IS_WINDOWS ? "Не найдена папка профиля пользователя: переменная USERPROFILE не задана, "
                                        "и Windows не назвала папку профиля"
                                      : "Не найдена домашняя папка пользователя: переменная HOME не задана "
                                        "полным путём, и в списке пользователей системы её нет");
}

fs::path data_dir_location() {
  if (auto forced = env("KVITOR_AGENT_HOME"); forced && !forced->empty()) return utf8_path(*forced);
  if (IS_WINDOWS) {
    auto base = absolute_env("LOCALAPPDATA");
    return (base ? *base : home_dir() / "AppData" / "Local") / APP_NAME;
  }
  if (IS_MAC) return home_dir() / "Library" / "Application Support" / APP_NAME;
  auto base = absolute_env("XDG_DATA_HOME");  // the base directory rules: a relative value is ignored
  return (base ? *base : home_dir() / ".local" / "share") / APP_NAME;
}

fs::path data_dir() {
  fs::path dir = data_dir_location();
#ifdef _WIN32
  // Inside the user's profile its ACL keeps other users out; elsewhere (another drive, a shared
  // folder) the parent's ACL may let every user in.
  if (!win::within(dir, home_dir())) take_outside_profile(dir);
#endif
  fs::create_directories(dir);
  // Set only when they differ: an idle agent asks for the folder every cycle and changes nothing.
  if (!IS_WINDOWS && (fs::status(dir).permissions() & fs::perms::all) != fs::perms::owner_all)
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  return dir;
}

void release_data_dir() {
#ifdef _WIN32
  std::lock_guard<std::mutex> g(held_lock);
  held.release();
#endif
}

fs::path outbox_file() { return data_dir() / "outbox.json"; }
fs::path in_flight_file() { return data_dir() / "in-flight.json"; }
fs::path settings_file() { return data_dir() / "settings.json"; }
fs::path log_file() { return data_dir() / "agent.log"; }
fs::path browser_profile_dir() { return data_dir() / "login-profile"; }
fs::path secret_file(const std::string& name) { return data_dir() / utf8_path(name + ".bin"); }
fs::path lock_file() { return data_dir() / "agent.lock"; }
fs::path self_test_file() { return data_dir() / "self-test.json"; }

json::Json load_settings() {
  try {
    auto text = files::read(settings_file());
    if (!text) return json::Json::object();
    auto value = json::parse(*text);
    if (!value || !value->is_object()) return json::Json::object();
    return *value;
  } catch (...) {
    return json::Json::object();
  }
}

void save_settings(const json::Json& settings) {
  files::write_in_place(settings_file(), json::dump(settings));
}

std::optional<json::Ordered> read_work_file(const fs::path& file, bool (*usable)(const json::Ordered&)) {
  if (!files::exists(file)) return std::nullopt;
  auto text = files::read(file);
  auto doc = text ? json::parse_ordered(*text) : std::nullopt;
  if (doc && usable(*doc)) return doc;
  // What cannot be read is still somebody's work: keep the file for a person to look at. An empty
  // one is damaged too: a power cut let its rename reach the disk and not its data, and what it
  // held is lost, which only a damaged file's caution can make up for.
  const bool blank = text && text->find_first_not_of(" \t\r\n") == std::string::npos;
  auto aside = files::set_aside(file);
  log::warning("Файл " + file.filename().string() +
               (blank ? " пуст (запись могло прервать отключение питания)" : " не читается") + "; он сохранён как " +
               aside.filename().string() + ", начат новый список");
  return std::nullopt;
}

}  // namespace kvitor

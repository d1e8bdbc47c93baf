// Secrets in files protected with DPAPI for the current Windows user.
#include "agent/vault.h"

#include "platform/files.h"

#include <windows.h>
#include <bcrypt.h>
#include <dpapi.h>

#include <system_error>

namespace kvitor::dpapi {
namespace {

// Files written under one entropy value can only be read under the same one.
constexpr char ENTROPY[] = "KvitorAgent.v1.0x";
static_assert(sizeof(ENTROPY) - 1 == 17);

DATA_BLOB blob(const std::string& s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

std::string take(DATA_BLOB& out) {
  std::string result;
  try {
    result.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  } catch (...) {
    LocalFree(out.pbData);
    throw;
  }
  LocalFree(out.pbData);
  return result;
}

[[noreturn]] void fail() {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
}

}  // namespace

std::string _protect(const std::string& bytes, const std::string& entropy) {
  DATA_BLOB in = blob(bytes), extra = blob(entropy), out{};
  if (!CryptProtectData(&in, L"KvitorAgent", &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) fail();
  return take(out);
}

std::string _unprotect(const std::string& bytes, const std::string& entropy) {
  DATA_BLOB in = blob(bytes), extra = blob(entropy), out{};
  if (!CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) fail();
  return take(out);
}

std::string protect(const std::string& bytes) { return _protect(bytes, std::string(ENTROPY, 17)); }
std::string unprotect(const std::string& bytes) { return _unprotect(bytes, std::string(ENTROPY, 17)); }

void save_json(const std::filesystem::path& path, const json::Json& value) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  files::atomic_replace(path, temp, protect(json::dump(value)), true);
}

std::optional<json::Json> load_json(const std::filesystem::path& path) {
  try {
    auto bytes = files::read(path);
    if (!bytes) return std::nullopt;
    return json::parse(unprotect(*bytes));
  } catch (...) {
    return std::nullopt;
  }
}

void wipe(const std::filesystem::path& path) {
  // One handle for the overwrite and the flush: a second, exclusive open would fail (and skip
  // the flush) whenever anyone else has the file open, a reader or a virus scanner.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    LARGE_INTEGER size{};
    if (GetFileSizeEx(h, &size)) {
      std::string noise(64 * 1024, '\0');
      for (LONGLONG left = size.QuadPart; left > 0;) {
        ULONG chunk = static_cast<ULONG>(left < LONGLONG(noise.size()) ? left : LONGLONG(noise.size()));
        DWORD written = 0;
        if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(noise.data()), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0 ||
            !WriteFile(h, noise.data(), chunk, &written, nullptr) || written == 0)
          break;  // the overwrite is best effort; the deletion below still runs
        left -= written;
      }
      FlushFileBuffers(h);
    }
    CloseHandle(h);
  }
  files::remove_file(path);
}

}  // namespace kvitor::dpapi

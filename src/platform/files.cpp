#include "platform/files.h"

#include "platform/text.h"

#include <ctime>
#include <system_error>

namespace kvitor::files {

fs::path set_aside(const fs::path& file) {
  std::string stamp = text::local_time(static_cast<double>(std::time(nullptr)), "%Y%m%d-%H%M%S");
  for (int n = 0;; ++n) {
    // In steps: GCC 12 at -O3 (the Windows build) warns falsely on "-" + std::string (-Wrestrict).
    fs::path target = file.parent_path() / file.stem();
    target += ".broken-";
    target += stamp;
    if (n) {
      target += "-";
      target += std::to_string(n);
    }
    target += file.extension();
    std::error_code ec;
    if (fs::exists(target, ec)) continue;
    fs::rename(file, target, ec);
    if (ec) throw std::system_error(ec, "set aside " + file.string());
    return target;
  }
}

std::string failure_text(const std::system_error& error) {
  const std::error_condition c = error.code().default_error_condition();
  if (c == std::errc::no_space_on_device || c == std::errc::file_too_large) return "на диске нет места";
  if (c == std::errc::read_only_file_system) return "диск или папка доступны только для чтения";
  if (c == std::errc::permission_denied || c == std::errc::operation_not_permitted) return "нет прав на запись в папку агента";
  if (c == std::errc::io_error) return "ошибка диска";
#ifdef _WIN32
  // Windows names these in its own codes, which the generic conditions do not all cover.
  switch (error.code().value()) {
    case 39: case 112: return "на диске нет места";  // ERROR_HANDLE_DISK_FULL, ERROR_DISK_FULL
    case 19: return "диск или папка доступны только для чтения";  // ERROR_WRITE_PROTECT
    case 5: return "нет прав на запись в папку агента";  // ERROR_ACCESS_DENIED
    default: break;
  }
#endif
  return error.what();
}

void remove_tree(const fs::path& path) noexcept {
  std::error_code ec;
  fs::remove_all(path, ec);
}

void remove_file(const fs::path& path) noexcept {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace kvitor::files

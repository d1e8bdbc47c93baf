/*
 * Routes file operations through one current disk, which the free functions look up through disk()
 * on every call. Until use_disk installs another, that is the real disk, which leaves reads and
 * writes to the os functions and does the rest with std::filesystem. Setting a file aside is built
 * from the disk's own clock, exists and rename, so it works on a substitute too.
 */
#include "platform/files.h"

#include "platform/files_os.h"
#include "platform/text.h"

#include <atomic>
#include <ctime>
#include <system_error>

namespace kvitor::files {
namespace {

class RealDisk : public Disk {
 public:
  void replace(const fs::path& target, const fs::path& temp, std::string_view data, bool owner_only) override {
    os::atomic_replace(target, temp, data, owner_only);
  }
  void write_in_place(const fs::path& target, std::string_view data) override { os::write_in_place(target, data); }
  std::optional<std::string> read(const fs::path& path) override { return os::read(path); }
  bool exists(const fs::path& path) override {
    std::error_code ec;
    return fs::exists(path, ec);
  }
  void rename(const fs::path& from, const fs::path& to) override {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) throw std::system_error(ec, "rename " + from.string());
  }
  void remove_file(const fs::path& path) noexcept override {
    // An exception leaving a noexcept method would end the process, so the error code overload
    // takes the failure and it is dropped.
    std::error_code ec;
    fs::remove(path, ec);
  }
  void remove_tree(const fs::path& path) noexcept override {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // Whole seconds: two files set aside within one second get the same stamp, and set_aside tells
  // them apart by number.
  double now() override { return static_cast<double>(std::time(nullptr)); }
};

// Null stands for the real disk. The pointer is not owned: a substitute must outlive its use here.
std::atomic<Disk*> in_use{nullptr};

}  // namespace

Disk& real_disk() {
  static RealDisk real;
  return real;
}

void use_disk(Disk* d) { in_use = d; }

Disk& disk() {
  Disk* d = in_use;
  return d ? *d : real_disk();
}

void atomic_replace(const fs::path& target, const fs::path& temp, std::string_view data, bool owner_only) {
  disk().replace(target, temp, data, owner_only);
}

void write_in_place(const fs::path& target, std::string_view data) { disk().write_in_place(target, data); }

std::optional<std::string> read(const fs::path& path) { return disk().read(path); }

bool exists(const fs::path& path) { return disk().exists(path); }

fs::path set_aside(const fs::path& file) {
  Disk& d = disk();
  std::string stamp = text::local_time(d.now(), "%Y%m%d-%H%M%S");
  // The stamp is taken once, so only the number changes between tries: with
  // outbox.broken-20261216-153012.json taken, n = 1 gives outbox.broken-20261216-153012-1.json.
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
    if (d.exists(target)) continue;
    try {
      d.rename(file, target);
    } catch (const std::system_error& e) {
      // Same code, so failure_text still recognises the cause; only the text now names the file.
      throw std::system_error(e.code(), "set aside " + file.string());
    }
    return target;
  }
}

std::string failure_text(const std::system_error& error) {
  // Comparing portable conditions lets errno values and mapped system codes share the branches
  // below.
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

void remove_tree(const fs::path& path) noexcept { disk().remove_tree(path); }

void remove_file(const fs::path& path) noexcept { disk().remove_file(path); }

}  // namespace kvitor::files

/*
 * Moves a file aside under a free time-stamped name, and deletes files or trees without reporting
 * errors.
 */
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
    // The first try carries no number; the second ends in "-1" before the extension.
    if (n) {
      target += "-";
      target += std::to_string(n);
    }
    target += file.extension();
    std::error_code ec;
    // rename can replace an existing file, so a taken name is skipped first.
    if (fs::exists(target, ec)) continue;
    fs::rename(file, target, ec);
    if (ec) throw std::system_error(ec, "set aside " + file.string());
    return target;
  }
}

void remove_tree(const fs::path& path) noexcept {
  std::error_code ec;
  // The error_code overload reports failures without throwing; an exception leaving a noexcept
  // function would end the program.
  fs::remove_all(path, ec);
}

void remove_file(const fs::path& path) noexcept {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace kvitor::files

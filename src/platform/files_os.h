// The real disk's operations that differ between systems: files_posix.cpp, files_windows.cpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kvitor::files::os {

namespace fs = std::filesystem;

void atomic_replace(const fs::path& target, const fs::path& temp, std::string_view data, bool owner_only);
void write_in_place(const fs::path& target, std::string_view data);
std::optional<std::string> read(const fs::path& path);

}  // namespace kvitor::files::os

// Small Win32 helpers for the Windows tests' file checks.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace kvitor::test {

// Which file a path names now (volume and file index): equal ids mean the same file, so a
// changed id shows a file was replaced by another rather than rewritten in place.
std::uint64_t file_id(const std::filesystem::path& path);

// An open handle held by the test, as another program (a reader, a virus scanner) would hold one.
class OpenFile {
 public:
  OpenFile(const std::filesystem::path& path, DWORD share);
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  // The whole file as read through this handle, from its start.
  std::string read_all() const;
  void close();

 private:
  HANDLE handle_;
};

}  // namespace kvitor::test

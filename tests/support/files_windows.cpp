/*
 * Identifies files by volume and index, and holds handles open under a sharing mode the caller
 * picks.
 */
#include "support/files_windows.h"

#include <stdexcept>

namespace kvitor::test {

std::uint64_t file_id(const std::filesystem::path& path) {
  // Asking only for attributes and sharing everything lets this open files that others hold; the
  // backup flag admits directories.
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("file_id: cannot open");
  BY_HANDLE_FILE_INFORMATION info{};
  BOOL ok = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!ok) throw std::runtime_error("file_id: no information");
  // The index fills 64 bits, high 1 and low 2 giving 0x100000002. Only the serial's low 16 bits
  // survive the shift, XORed into the top.
  return (std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow) ^
         (std::uint64_t{info.dwVolumeSerialNumber} << 48);
}

OpenFile::OpenFile(const std::filesystem::path& path, DWORD share)
    : handle_(CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {
  if (handle_ == INVALID_HANDLE_VALUE) throw std::runtime_error("OpenFile: cannot open");
}

OpenFile::~OpenFile() { close(); }

void OpenFile::close() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  // Resetting the handle makes a second close, such as the destructor's, do nothing.
  handle_ = INVALID_HANDLE_VALUE;
}

std::string OpenFile::read_all() const {
  // Rewinding lets repeated calls each start from the first byte.
  SetFilePointer(handle_, 0, nullptr, FILE_BEGIN);
  std::string data;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(handle_, buf, sizeof buf, &n, nullptr) && n > 0) data.append(buf, n);
  return data;
}

}  // namespace kvitor::test

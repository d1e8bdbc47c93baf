#include "platform/owner_only_windows.h"

#include <sddl.h>

#include <memory>
#include <system_error>
#include <vector>

namespace kvitor::win {
namespace {

[[noreturn]] void fail(const char* what, DWORD code = GetLastError()) {
  throw std::system_error(static_cast<int>(code), std::system_category(), what);
}

// The components of an absolute, normalised, preferred-separator form of `p`, without the
// empty one a trailing separator leaves.
std::vector<std::wstring> parts(const std::filesystem::path& p) {
  std::vector<std::wstring> out;
  auto normal = std::filesystem::absolute(p).lexically_normal();
  for (const auto& part : normal.make_preferred())
    if (!part.empty()) out.push_back(part.native());
  return out;
}

bool same_name(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace

std::wstring current_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) fail("OpenProcessToken");
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size ? size : 1);
  BOOL got = GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  DWORD error = GetLastError();
  CloseHandle(token);
  if (!got) fail("GetTokenInformation", error);
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) fail("ConvertSidToStringSid");
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

OwnerOnly::OwnerOnly(Kind kind) {
  const std::wstring sid = current_user_sid();
  // "P": the DACL is protected, so nothing of the parent's entries is inherited; "FA": all
  // file (and pipe) rights; "OICI": files and folders made inside inherit the entry.
  const std::wstring sddl =
      L"O:" + sid + L"D:P(A;" + (kind == Kind::folder ? L"OICI" : L"") + L";FA;;;" + sid + L")";
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr))
    fail("ConvertStringSecurityDescriptorToSecurityDescriptor");
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = descriptor_;
  attributes_.bInheritHandle = FALSE;
}

OwnerOnly::~OwnerOnly() {
  if (descriptor_) LocalFree(descriptor_);
}

bool within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const auto inner = parts(path), outer = parts(folder);
  if (outer.empty() || inner.size() < outer.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i)
    if (!same_name(inner[i], outer[i])) return false;
  return true;
}

bool create_owner_only_dir(const std::filesystem::path& dir) {
  auto target = std::filesystem::absolute(dir).lexically_normal();
  if (!target.has_filename()) target = target.parent_path();  // a trailing separator names the same folder
  std::filesystem::create_directories(target.parent_path());
  OwnerOnly security(OwnerOnly::Kind::folder);
  if (CreateDirectoryW(target.c_str(), security.attributes())) return true;
  DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) return false;
  fail("CreateDirectory", error);
}

}  // namespace kvitor::win

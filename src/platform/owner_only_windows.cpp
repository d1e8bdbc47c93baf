#include "platform/owner_only_windows.h"

#include <aclapi.h>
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

// The process token's TOKEN_USER record (the SID points into the buffer).
std::vector<unsigned char> token_user() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) fail("OpenProcessToken");
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size ? size : 1);
  BOOL got = GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  DWORD error = GetLastError();
  CloseHandle(token);
  if (!got) fail("GetTokenInformation", error);
  return buffer;
}

PSID user_of(std::vector<unsigned char>& token_user) {
  return reinterpret_cast<TOKEN_USER*>(token_user.data())->User.Sid;
}

// Entries that let in nobody new: this user; SYSTEM and the Administrators group, which read
// any file of the computer anyway (the OS itself; backup and take-ownership rights), as every
// profile folder grants them; CREATOR OWNER and OWNER RIGHTS, which stand for the owner.
bool harmless(PSID sid, PSID me) {
  return EqualSid(sid, me) || IsWellKnownSid(sid, WinLocalSystemSid) ||
         IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinCreatorOwnerSid) ||
         IsWellKnownSid(sid, WinCreatorOwnerRightsSid);
}

FolderAccess access_in(PSECURITY_DESCRIPTOR descriptor, PSID me) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || !owner || !EqualSid(owner, me))
    return FolderAccess::not_owned;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) return FolderAccess::shared;
  if (!present || !dacl) return FolderAccess::shared;  // no DACL: everybody may do everything
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return FolderAccess::shared;
    switch (static_cast<ACE_HEADER*>(ace)->AceType) {
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
        continue;  // takes rights away only
      case ACCESS_ALLOWED_ACE_TYPE: {
        // Inherit-only entries count too: they let others into the files made inside.
        auto allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Mask == 0 || harmless(&allowed->SidStart, me)) continue;
        return FolderAccess::shared;
      }
      default:
        return FolderAccess::shared;  // an entry of another kind grants on terms not read here
    }
  }
  return FolderAccess::owner_only;
}

FolderAccess access_of(HANDLE object, PSID me) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD error = GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, nullptr, nullptr, &descriptor);
  if (error == ERROR_ACCESS_DENIED) return FolderAccess::not_owned;  // an owner may always read it
  if (error != ERROR_SUCCESS) fail("GetSecurityInfo", error);
  std::unique_ptr<void, HLOCAL (*)(HLOCAL)> hold(descriptor, &LocalFree);
  return access_in(descriptor, me);
}

FolderAccess access_of(const std::filesystem::path& dir, bool link_itself, PSID me) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (link_itself ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE object = CreateFileW(dir.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, flags, nullptr);
  if (object == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) return FolderAccess::not_owned;
    fail("CreateFile", error);
  }
  try {
    auto access = access_of(object, me);
    CloseHandle(object);
    return access;
  } catch (...) {
    CloseHandle(object);
    throw;
  }
}

}  // namespace

std::wstring current_user_sid() {
  auto user = token_user();
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(user_of(user), &text)) fail("ConvertSidToStringSid");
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

FolderAccess descriptor_access(PSECURITY_DESCRIPTOR descriptor) {
  auto user = token_user();
  return access_in(descriptor, user_of(user));
}

FolderAccess folder_access(const std::filesystem::path& dir) {
  auto user = token_user();
  // A link made by somebody else can be pointed elsewhere by them, whatever it leads to now.
  auto access = access_of(dir, true, user_of(user));
  return access == FolderAccess::owner_only ? access_of(dir, false, user_of(user)) : access;
}

}  // namespace kvitor::win

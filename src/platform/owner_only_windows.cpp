#include "platform/owner_only_windows.h"

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <optional>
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

// The owner of a link, as the user reads it: whose link it is decides whether it may be followed.
bool harmless_owner(HANDLE object, PSID me) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS)
    return false;
  std::unique_ptr<void, HLOCAL (*)(HLOCAL)> hold(descriptor, &LocalFree);
  return owner && (EqualSid(owner, me) || IsWellKnownSid(owner, WinLocalSystemSid) ||
                   IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
}

// `p` absolute and in the form that passes MAX_PATH (a Chromium profile's files lie deep).
std::wstring long_form(const std::filesystem::path& p) {
  std::wstring text = std::filesystem::absolute(p).lexically_normal().make_preferred().native();
  while (text.size() > 3 && text.back() == L'\\') text.pop_back();
  if (text.rfind(L"\\\\", 0) == 0) return text;  // \\?\… or a share's \\server\…
  return L"\\\\?\\" + text;
}

// Opens an entry itself (a link is not followed) to read its security and attributes. Nothing
// (INVALID_HANDLE_VALUE) with the error in `error`.
HANDLE open_itself(const std::wstring& path, DWORD& error) {
  HANDLE h = CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  error = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  return h;
}

struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

bool gone(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// Every link from the drive down to `dir` itself must be this user's, SYSTEM's or the
// Administrators'.
FolderCheck links_on_the_way(const std::filesystem::path& dir, PSID me) {
  auto full = std::filesystem::absolute(dir).lexically_normal().make_preferred();
  std::filesystem::path prefix;
  for (const auto& part : full) {
    prefix /= part;
    if (part.empty() || !prefix.has_relative_path()) continue;  // the drive or the share itself
    DWORD attributes = GetFileAttributesW(long_form(prefix).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      DWORD error = GetLastError();
      if (error == ERROR_ACCESS_DENIED) return {FolderAccess::not_owned, FolderCheck::Where::link, prefix};
      fail("GetFileAttributes", error);
    }
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    DWORD error = ERROR_SUCCESS;
    Handle link{open_itself(long_form(prefix), error)};
    if (link.h == INVALID_HANDLE_VALUE && error != ERROR_ACCESS_DENIED) fail("CreateFile", error);
    if (link.h == INVALID_HANDLE_VALUE || !harmless_owner(link.h, me))
      return {FolderAccess::not_owned, FolderCheck::Where::link, prefix};
  }
  return {};
}

// Every entry inside the folder, at any depth, must be this user's alone. A link inside is
// judged itself and not followed. An entry that goes while it is read is no longer there to
// matter; one whose security cannot be read is not this user's.
FolderCheck entries_of(const std::filesystem::path& dir, PSID me) {
  std::vector<std::filesystem::path> folders{dir};  // a list, not recursion: depth is unbounded
  while (!folders.empty()) {
    std::filesystem::path folder = std::move(folders.back());
    folders.pop_back();
    WIN32_FIND_DATAW found;
    HANDLE listing = FindFirstFileExW((long_form(folder) + L"\\*").c_str(), FindExInfoBasic, &found,
                                      FindExSearchNameMatch, nullptr, 0);
    if (listing == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      if (gone(error) || error == ERROR_NO_MORE_FILES) continue;
      if (error == ERROR_ACCESS_DENIED) return {FolderAccess::not_owned, FolderCheck::Where::entry, folder};
      fail("FindFirstFile", error);
    }
    std::unique_ptr<void, BOOL (*)(HANDLE)> hold(listing, &FindClose);
    do {
      std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      std::filesystem::path entry = folder / name;
      DWORD error = ERROR_SUCCESS;
      Handle h{open_itself(long_form(entry), error)};
      if (h.h == INVALID_HANDLE_VALUE) {
        if (gone(error)) continue;
        if (error == ERROR_ACCESS_DENIED) return {FolderAccess::not_owned, FolderCheck::Where::entry, entry};
        fail("CreateFile", error);
      }
      if (auto access = access_of(h.h, me); access != FolderAccess::owner_only)
        return {access, FolderCheck::Where::entry, entry};
      bool is_folder = found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
      bool is_link = found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
      if (is_folder && !is_link) folders.push_back(entry);
    } while (FindNextFileW(listing, &found));
    DWORD error = GetLastError();
    if (error != ERROR_NO_MORE_FILES) fail("FindNextFile", error);
  }
  return {};
}

// Volume and file number: which folder a handle is, whatever path led to it.
std::pair<DWORD, ULONGLONG> identity(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) fail("GetFileInformationByHandle");
  return {info.dwVolumeSerialNumber, (ULONGLONG{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

// Where `dir` leads now, opened as any later use of the path opens it (links followed); nothing
// when nothing is there.
std::optional<std::pair<DWORD, ULONGLONG>> identity_at(const std::filesystem::path& dir) {
  Handle h{CreateFileW(long_form(dir).c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (h.h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (gone(error)) return std::nullopt;
    fail("CreateFile", error);
  }
  return identity(h.h);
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

FolderCheck HeldFolder::take(const std::filesystem::path& dir, bool contents) {
  release();
  auto user = token_user();
  PSID me = user_of(user);
  // Held first, so that what is checked below is what stays: the links on the way, then that the
  // path still leads to the folder held.
  HANDLE h = CreateFileW(long_form(dir).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) return {FolderAccess::not_owned, FolderCheck::Where::folder, dir};
    fail("CreateFile", error);
  }
  Handle held{h};
  if (auto links = links_on_the_way(dir, me); !links.ok()) return links;
  // Moved meanwhile: somebody is changing the path under the agent.
  if (identity_at(dir) != identity(h)) return {FolderAccess::not_owned, FolderCheck::Where::link, dir};
  if (auto access = access_of(h, me); access != FolderAccess::owner_only)
    return {access, FolderCheck::Where::folder, dir};
  if (contents)
    if (auto inside = entries_of(dir, me); !inside.ok()) return inside;
  held.h = INVALID_HANDLE_VALUE;
  handle_ = h;
  path_ = dir;
  return {};
}

bool HeldFolder::holds(const std::filesystem::path& dir) const {
  return handle_ != INVALID_HANDLE_VALUE && path_ == dir;
}

bool HeldFolder::still_at(const std::filesystem::path& dir, FolderCheck& check) const {
  if (identity_at(dir) != identity(handle_)) return false;
  auto user = token_user();
  check = {access_of(handle_, user_of(user)), FolderCheck::Where::folder, dir};
  return true;
}

void HeldFolder::release() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  path_.clear();
}

}  // namespace kvitor::win

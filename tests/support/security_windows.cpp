/*
 * Turns the owner and DACL of a handle or a path into plain text and numbers, and creates folders
 * and files from an SDDL string. Both access_of overloads only fetch the descriptor; read()
 * unpacks it and frees it. SIDs leave here as strings, so results stay valid after the Windows
 * buffers are gone.
 */
#include "support/security_windows.h"

#include <aclapi.h>
#include <sddl.h>

namespace kvitor::test {
namespace {

// Empty for a null SID or a failed conversion. The system allocates the string, so it is copied
// before LocalFree.
std::wstring sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!sid || !ConvertSidToStringSidW(sid, &text)) return {};
  std::wstring out(text);
  LocalFree(text);
  return out;
}

// Takes over `descriptor`: `owner` and `dacl` point inside it, so it is freed only after the last
// entry is copied.
Access read(DWORD error, PSID owner, PACL dacl, PSECURITY_DESCRIPTOR descriptor) {
  Access out;
  out.error = error;
  if (error != ERROR_SUCCESS) return out;
  out.owner = sid_text(owner);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(descriptor, &control, &revision))
    out.dacl_protected = (control & SE_DACL_PROTECTED) != 0;
  // A DACL with no entries is not a missing one: it gives has_dacl true and an empty list, and
  // grants nobody access.
  out.has_dacl = dacl != nullptr;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto header = static_cast<ACE_HEADER*>(ace);
    AccessEntry entry{header->AceType, header->AceFlags, 0, std::wstring()};
    // Other ACE types may be laid out differently, so they keep mask 0 and an empty SID but still
    // count as entries.
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      auto allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);  // the denied entry has the same shape
      entry.mask = allowed->Mask;
      // The SID lies inside the ACE itself: SidStart is its first DWORD, so its address is the
      // SID's.
      entry.sid = sid_text(&allowed->SidStart);
    }
    out.entries.push_back(entry);
  }
  LocalFree(descriptor);
  return out;
}

}  // namespace

Access access_of(HANDLE object) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD error = GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                &owner, nullptr, &dacl, nullptr, &descriptor);
  return read(error, owner, dacl, descriptor);
}

Access access_of(const std::filesystem::path& file) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD error = GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      &owner, nullptr, &dacl, nullptr, &descriptor);
  return read(error, owner, dacl, descriptor);
}

bool create_folder_with(const std::filesystem::path& dir, const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return false;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  BOOL made = CreateDirectoryW(dir.c_str(), &attributes);
  LocalFree(descriptor);
  return made != FALSE;
}

bool create_file_with(const std::filesystem::path& file, const std::wstring& sddl, const std::string& text) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return false;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  // CREATE_NEW fails on an existing file, which would otherwise keep its old descriptor.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  LocalFree(descriptor);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // Empty text skips the write and counts as success; a failed write returns false but leaves the
  // file.
  BOOL ok = text.empty() || WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
  return ok != FALSE;
}

std::wstring this_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  // Holds the TOKEN_USER and the SID it points to: 16 + at most 68 bytes in a 64-bit build.
  alignas(TOKEN_USER) unsigned char buffer[512];
  DWORD size = 0;
  BOOL got = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  CloseHandle(token);
  return got ? sid_text(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid) : std::wstring();
}

}  // namespace kvitor::test

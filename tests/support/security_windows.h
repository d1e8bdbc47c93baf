// Reading back who may open a Windows object, for the tests of owner-only pipes and folders.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kvitor::test {

struct AccessEntry {
  BYTE type = 0;   // ACCESS_ALLOWED_ACE_TYPE, ACCESS_DENIED_ACE_TYPE, …
  BYTE flags = 0;  // OBJECT_INHERIT_ACE, CONTAINER_INHERIT_ACE, INHERITED_ACE, …
  ACCESS_MASK mask = 0;
  std::wstring sid;  // "S-1-5-21-…"
};

// An object's owner and DACL as its security descriptor holds them.
struct Access {
  DWORD error = ERROR_SUCCESS;  // of reading the descriptor
  std::wstring owner;
  bool has_dacl = false;  // false: no DACL, everyone may open it
  bool dacl_protected = false;
  std::vector<AccessEntry> entries;
};

Access access_of(HANDLE object);
Access access_of(const std::filesystem::path& file);

// Creates the folder `dir` with the security descriptor written in SDDL (owner, DACL); false
// when either fails.
bool create_folder_with(const std::filesystem::path& dir, const std::wstring& sddl);

// Creates the file `file` holding `text` with the security descriptor written in SDDL; false when
// either fails.
bool create_file_with(const std::filesystem::path& file, const std::wstring& sddl, const std::string& text = "");

// The SID of the user this test runs as, read from its process token.
std::wstring this_user_sid();

}  // namespace kvitor::test

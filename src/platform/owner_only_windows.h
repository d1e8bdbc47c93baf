// Windows objects that only the current user may open: the browser's pipes and the agent's data
// folder where no profile folder's ACL already keeps other users out.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <string>

namespace kvitor::win {

// The SID of the user this process runs as, in string form ("S-1-5-21-…"). Throws
// std::system_error when the process token cannot be read.
std::wstring current_user_sid();

// Security attributes whose descriptor names the current user as owner and holds a protected
// DACL (nothing inherited from the parent) with one entry: full access for that user. Nobody
// else gets in, administrators' groups and SYSTEM included. For a folder the entry is inherited
// by the files and folders made inside it.
class OwnerOnly {
 public:
  enum class Kind { object, folder };
  explicit OwnerOnly(Kind kind = Kind::object);  // throws std::system_error
  ~OwnerOnly();
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// Whether `path` is `folder` or lies inside it, compared component by component after making
// both absolute, ignoring case as Windows file names do.
bool within(const std::filesystem::path& path, const std::filesystem::path& folder);

// Who may use an existing folder, as its owner and DACL say.
enum class FolderAccess {
  owner_only,  // this user owns it; the DACL lets in nobody else but SYSTEM and Administrators
  not_owned,   // somebody else owns it (or this user cannot even read its security)
  shared,      // this user owns it, but the DACL lets in others too (or there is no DACL)
};
// The judgement on a security descriptor (owner and DACL) as the current user reads it.
FolderAccess descriptor_access(PSECURITY_DESCRIPTOR descriptor);
// Checks the folder entry itself and, when it is a link, what it leads to: the worse of the two.
// Throws std::system_error when the folder cannot be opened for any other reason than access.
FolderAccess folder_access(const std::filesystem::path& dir);

// Creates `dir` with an OwnerOnly folder ACL (its missing parents as usual). True when this call
// created it; false when it already existed (its ACL is left as it is). Throws
// std::system_error on any other failure.
bool create_owner_only_dir(const std::filesystem::path& dir);

}  // namespace kvitor::win

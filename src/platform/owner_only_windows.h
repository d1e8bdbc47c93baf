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

// Who may use an existing folder, or an entry in it, as its owner and DACL say.
enum class FolderAccess {
  owner_only,  // this user owns it; the DACL lets in nobody else but SYSTEM and Administrators
  not_owned,   // somebody else owns it (or this user cannot even read its security)
  shared,      // this user owns it, but the DACL lets in others too (or there is no DACL)
};
// The judgement on a security descriptor (owner and DACL) as the current user reads it.
FolderAccess descriptor_access(PSECURITY_DESCRIPTOR descriptor);

// What keeps a folder from being this user's alone, and where: the folder, an entry in it, or a
// link (junction, symbolic link, mount point) on its path.
struct FolderCheck {
  enum class Where { folder, entry, link };
  FolderAccess access = FolderAccess::owner_only;
  Where where = Where::folder;
  std::filesystem::path path;  // the entry or the link; the folder itself for Where::folder
  bool ok() const { return access == FolderAccess::owner_only; }
};

// An existing folder taken for private files: opened and held open, not shared for deleting,
// so that nobody can rename or remove it while it is held (nor any folder above it: Windows
// refuses to rename a folder that has an open handle inside).
class HeldFolder {
 public:
  HeldFolder() = default;
  ~HeldFolder() { release(); }
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  // Takes `dir`: every link on its path must be this user's, SYSTEM's or the Administrators'
  // (another user's link could be pointed elsewhere at any moment); then the folder it leads to
  // is opened and held, and it, and with `contents` every entry in it at any depth (links inside
  // are judged themselves, not followed), must be this user's alone. On a problem nothing is
  // held. Throws std::system_error on other failures.
  FolderCheck take(const std::filesystem::path& dir, bool contents);
  // Whether `dir` is the path this one was taken by.
  bool holds(const std::filesystem::path& dir) const;
  // For a held folder: whether `dir` still leads to it (false: take it anew) and, in `check`, how
  // its own rights are now. Throws std::system_error.
  bool still_at(const std::filesystem::path& dir, FolderCheck& check) const;
  void release();

 private:
  std::filesystem::path path_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Creates `dir` with an OwnerOnly folder ACL (its missing parents as usual). True when this call
// created it; false when it already existed (its ACL is left as it is). Throws
// std::system_error on any other failure.
bool create_owner_only_dir(const std::filesystem::path& dir);

}  // namespace kvitor::win

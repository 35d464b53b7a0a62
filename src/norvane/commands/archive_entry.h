#pragma once
// What an archive entry records of a file on this system: its kind, mode,
// size, owner and times, and its name in the form libarchive takes. POSIX
// systems give these through lstat/fstat and the thread's locale
// (archive_entry_posix.cpp); Windows through file handles and UTF-16 names
// (archive_entry_windows.cpp).
#include <filesystem>
#include <string>

#include "norvane/process/files.h"

struct archive_entry;

namespace norvane::commands {

/// For the object's lifetime, the calling thread reads names as UTF-8, as
/// libarchive needs to write them into pax headers; the process's settings
/// and other threads stay as they are.
class Utf8Names {
 public:
  Utf8Names();
  ~Utf8Names();
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  void* utf8_ = nullptr;
  void* previous_ = nullptr;
};

/// Records in `entry` what a header keeps of `file` itself; true when it is
/// a symbolic link (described, not followed). Throws ArchiveError.
bool describe_path(archive_entry* entry, const std::filesystem::path& file);
/// The same for a file opened to be read.
void describe_open_file(archive_entry* entry, const process::File& file);
/// Sets the entry's name, and its link target when `link_target` is not
/// null, from the text the walk made of them.
void set_entry_names(archive_entry* entry, const std::string& name, const std::string* link_target);
/// A link target as the text the entry records (bytes as they are on POSIX
/// systems, UTF-8 on Windows).
std::string link_target_text(const std::filesystem::path& target);

}  // namespace norvane::commands

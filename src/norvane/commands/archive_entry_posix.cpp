#include "norvane/commands/archive_entry.h"

#include <locale.h>
#include <sys/stat.h>

#include <archive_entry.h>

#include <cerrno>
#include <system_error>

#include "norvane/commands/tree_archive.h"

namespace norvane::commands {

namespace {

[[noreturn]] void fail_errno(const std::string& what) {
  throw ArchiveError(what + ": " + std::system_category().message(errno));
}

}  // namespace

// libarchive reads a name's character set from the thread's locale, and a
// process that never set one runs in "C", where no name beyond ASCII could be
// written as the UTF-8 that pax headers hold.
Utf8Names::Utf8Names() {
  locale_t utf8 = static_cast<locale_t>(nullptr);
  for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "UTF-8"}) {
    utf8 = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
    if (utf8 != static_cast<locale_t>(nullptr)) break;
  }
  // Without any UTF-8 locale every name beyond ASCII still keeps its bytes:
  // libarchive then writes it under hdrcharset=BINARY.
  if (utf8 == static_cast<locale_t>(nullptr)) return;
  utf8_ = utf8;
  previous_ = ::uselocale(utf8);
}

Utf8Names::~Utf8Names() {
  if (utf8_ == nullptr) return;
  ::uselocale(static_cast<locale_t>(previous_));
  ::freelocale(static_cast<locale_t>(utf8_));
}

bool describe_path(archive_entry* entry, const std::filesystem::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) fail_errno("cannot inspect " + file.string());
  archive_entry_copy_stat(entry, &info);
  return S_ISLNK(info.st_mode);
}

void describe_open_file(archive_entry* entry, const process::File& file) {
  struct stat info {};
  if (::fstat(static_cast<int>(file.native()), &info) != 0) fail_errno("cannot inspect " + file.path().string());
  archive_entry_copy_stat(entry, &info);
}

void set_entry_names(archive_entry* entry, const std::string& name, const std::string* link_target) {
  archive_entry_set_pathname(entry, name.c_str());
  if (link_target != nullptr) archive_entry_set_symlink(entry, link_target->c_str());
}

std::string link_target_text(const std::filesystem::path& target) { return target.native(); }

}  // namespace norvane::commands

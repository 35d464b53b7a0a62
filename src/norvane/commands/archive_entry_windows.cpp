#include "norvane/commands/archive_entry.h"

#include <archive_entry.h>

#include <system_error>

#include "norvane/commands/tree_archive.h"
#include "norvane/process/windows_text.h"

namespace norvane::commands {

namespace {

[[noreturn]] void fail(const std::string& what, DWORD error = ::GetLastError()) {
  throw ArchiveError(what + ": " + std::system_category().message(static_cast<int>(error)));
}

// 100-nanosecond intervals since 1601 as seconds and nanoseconds since 1970.
void set_modified(archive_entry* entry, FILETIME when) {
  constexpr long long EPOCH_DIFFERENCE = 116444736000000000LL;
  const long long ticks =
      (static_cast<long long>(when.dwHighDateTime) << 32 | when.dwLowDateTime) - EPOCH_DIFFERENCE;
  archive_entry_set_mtime(entry, ticks / 10000000, static_cast<long>(ticks % 10000000) * 100);
}

void describe(archive_entry* entry, DWORD attributes, unsigned long long size, FILETIME modified) {
  const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  archive_entry_set_filetype(entry, link ? AE_IFLNK : AE_IFREG);
  // Windows has no mode bits: a file is readable by all and writable by its
  // owner, as tar on Windows writes it; a read-only file loses the write bit.
  archive_entry_set_perm(entry, link ? 0777 : (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0644);
  archive_entry_set_size(entry, link ? 0 : static_cast<la_int64_t>(size));
  set_modified(entry, modified);
}

}  // namespace

// Names reach libarchive as UTF-16 through set_entry_names, which the pax
// writer turns into UTF-8: no code page is involved.
Utf8Names::Utf8Names() = default;
Utf8Names::~Utf8Names() = default;

bool describe_path(archive_entry* entry, const std::filesystem::path& file) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) fail("cannot inspect " + file.string());
  const unsigned long long size = static_cast<unsigned long long>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
  describe(entry, data.dwFileAttributes, size, data.ftLastWriteTime);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

void describe_open_file(archive_entry* entry, const process::File& file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(reinterpret_cast<HANDLE>(file.native()), &info)) {
    fail("cannot inspect " + file.path().string());
  }
  const unsigned long long size = static_cast<unsigned long long>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  describe(entry, info.dwFileAttributes, size, info.ftLastWriteTime);
}

void set_entry_names(archive_entry* entry, const std::string& name, const std::string* link_target) {
  // Not as UTF-8: on Windows libarchive would pass a UTF-8 name through the
  // ANSI code page on its way to the header, and a name that the code page
  // cannot hold (Greek, Chinese on a Western system) would be lost.
  archive_entry_copy_pathname_w(entry, process::windows::widen(name).c_str());
  if (link_target != nullptr) archive_entry_copy_symlink_w(entry, process::windows::widen(*link_target).c_str());
}

std::string link_target_text(const std::filesystem::path& target) { return target.generic_string(); }

}  // namespace norvane::commands

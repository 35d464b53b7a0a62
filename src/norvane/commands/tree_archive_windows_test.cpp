/*
 * Checks on Windows that write_tree_archive keeps non-ASCII names, uses "/" between components,
 * and leaves file bytes untouched. The test builds a small tree, archives it, then reads the
 * archive back with libarchive into a map from entry name to content. It compares that map with a
 * fixed expectation, so any extra entry or changed byte fails the test.
 */
#include "norvane/commands/tree_archive.h"

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "norvane/process/windows_text.h"
#include "support/scoped_env.h"

namespace norvane::commands {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Building the path from a u8string makes std::filesystem read the bytes as UTF-8, whatever the
// active code page.
fs::path utf8_path(const char8_t* text) { return fs::path(std::u8string(text)); }

// Every entry of a gzip-compressed tar file: its UTF-8 name and its content.
std::map<std::string, std::string> read_back(const fs::path& file) {
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // The path's c_str() is wide on Windows, so the wide-name open is used; 65536 is the read block
  // size.
  EXPECT_EQ(archive_read_open_filename_w(reader.get(), file.c_str(), 65536), ARCHIVE_OK);
  std::map<std::string, std::string> entries;
  archive_entry* entry = nullptr;
  while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
    // The buffer is sized from the header's entry size, so an entry that stores no content reads
    // back as an empty string.
    std::string content(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
    archive_read_data(reader.get(), content.data(), content.size());
    // Read through the wide name, as libarchive on Windows keeps it.
    const wchar_t* name = archive_entry_pathname_w(entry);
    entries[name != nullptr ? process::windows::narrow(name) : "<no name>"] = content;
  }
  return entries;
}

TEST(TreeArchiveWindows, NamesComeBackAsUtf8WithSlashesAndContentsUnchanged) {
  TempDir dir;
  const fs::path root = dir.path() / "outputs";
  const fs::path nested = root / "results" / utf8_path(u8"m\u00e9sures-\u03a9");
  fs::create_directories(nested);
  std::ofstream(nested / utf8_path(u8"\u6e29\u5ea6.csv"), std::ios::binary) << "1,2\r\n3,4\n";
  std::ofstream(root / ".hidden", std::ios::binary) << "h";
  std::ofstream(root / "top.txt", std::ios::binary) << std::string(100'000, 'x');
  fs::create_directories(root / "empty");

  const fs::path archive_file = dir.path() / "outputs.tar.gz";
  write_tree_archive(root, archive_file);
  // Only three entries are expected: the empty directory and the directories on the nested path
  // get none. The CRLF in the CSV content shows that no line-ending translation happens.
  const std::map<std::string, std::string> expected = {
      {"results/m\xC3\xA9sures-\xCE\xA9/\xE6\xB8\xA9\xE5\xBA\xA6.csv", "1,2\r\n3,4\n"},
      {".hidden", "h"},
      {"top.txt", std::string(100'000, 'x')},
  };
  EXPECT_EQ(read_back(archive_file), expected);
}

}  // namespace
}  // namespace norvane::commands

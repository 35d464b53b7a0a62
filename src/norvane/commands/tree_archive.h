#pragma once
// The outgoing archive of a directory tree: tar in the POSIX pax format,
// compressed with gzip at level 9, and its Base64 text.
#include <filesystem>
#include <stdexcept>
#include <string>

namespace norvane::commands {

/// An archive that cannot be built or read.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Writes the tree under `root` to the file `archive`. The walk reaches every
/// depth, names starting with "." included, and does not descend into links
/// to directories. Regular files are stored with their content; a symbolic
/// link that resolves to a regular file is stored as a link (its target text,
/// never the target's content); nothing else gets an entry, directories
/// included. Entry names are relative to `root` with "/" between components,
/// in the order of the walk. Names and link targets keep their bytes whatever
/// the process locale: UTF-8 ones are written as the UTF-8 of pax headers, and
/// an entry with one that is not UTF-8 is marked hdrcharset=BINARY (that entry
/// alone). Throws ArchiveError.
void write_tree_archive(const std::filesystem::path& root, const std::filesystem::path& archive);

/// The archive that write_tree_archive writes, as Base64 text without line
/// breaks. The text is made as the compressor puts out its blocks, into one
/// allocation sized from the tree's listing: the archive is never held whole
/// beside it, nor written and read back. Throws ArchiveError.
std::string tree_archive_base64(const std::filesystem::path& root);

}  // namespace norvane::commands

#include "norvane/commands/tree_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "norvane/commands/archive_entry.h"
#include "norvane/commands/gzip_writer.h"
#include "norvane/process/files.h"
#include "norvane/text/base64.h"
#include "norvane/text/large_text.h"
#include "norvane/text/unicode.h"

namespace norvane::commands {
namespace {

namespace fs = std::filesystem;

constexpr int GZIP_LEVEL = 9;
constexpr std::size_t READ_CHUNK = 3 * 256 * 1024;  // a multiple of 3: Base64 pieces join without padding

struct ArchiveDeleter {
  void operator()(archive* a) const noexcept { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const noexcept { archive_entry_free(e); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;
using EntryPtr = std::unique_ptr<archive_entry, EntryDeleter>;

[[noreturn]] void fail(archive* a, const std::string& what) {
  const char* reason = archive_error_string(a);
  throw ArchiveError(what + ": " + (reason != nullptr ? reason : "unknown error"));
}

/// Where libarchive's output goes, and what stopped it when writing failed.
struct ArchiveOutput {
  GzipWriter gzip;
  std::exception_ptr failure;
};

/// One writer's way to the output; none once the writer has nothing more to
/// add, so that freeing it (which closes it) writes nowhere.
struct WriterSink {
  ArchiveOutput* output;
};

la_ssize_t write_to_gzip(archive* a, void* client, const void* bytes, std::size_t size) {
  ArchiveOutput* output = static_cast<WriterSink*>(client)->output;
  if (output == nullptr) return static_cast<la_ssize_t>(size);
  try {
    output->gzip.write(std::string_view(static_cast<const char*>(bytes), size));
    return static_cast<la_ssize_t>(size);
  } catch (...) {
    // No exception may cross libarchive's C frames: kept, and raised by fail.
    output->failure = std::current_exception();
    archive_set_error(a, EIO, "the compressed archive could not be written");
    return -1;
  }
}

/// fail, but the compressor's own fault first when it had one.
[[noreturn]] void fail(const ArchiveOutput& output, archive* a, const std::string& what) {
  if (output.failure) {
    try {
      std::rethrow_exception(output.failure);
    } catch (const std::exception& failure) {
      throw ArchiveError(what + ": " + failure.what());
    }
  }
  fail(a, what);
}

void finish(ArchiveOutput& output, const std::string& archive_name) {
  try {
    output.gzip.finish();
  } catch (const std::exception& failure) {
    throw ArchiveError("cannot finish " + archive_name + ": " + failure.what());
  }
}

/// Opens `file` to read; a failure becomes an ArchiveError.
process::File open_for_reading(const fs::path& file) {
  try {
    return process::open_for_reading(file);
  } catch (const std::system_error& failure) {
    throw ArchiveError(failure.what());
  }
}

/// Reads up to buffer.size() bytes; fewer only at the end.
std::size_t read_full(process::File& file, std::vector<char>& buffer) {
  try {
    return file.read(buffer.data(), buffer.size());
  } catch (const std::system_error& failure) {
    throw ArchiveError(failure.what());
  }
}

/// How the names of an entry are written.
enum class NameBytes {
  Utf8,    ///< every name is UTF-8: pax "path" and "linkpath" as they are
  Binary,  ///< some name is not: all of them with their bytes unchanged, marked hdrcharset=BINARY
};

/// A pax writer whose every byte goes to `sink`.
ArchivePtr open_pax_writer(WriterSink& sink, NameBytes names, const std::string& archive_name) {
  ArchivePtr a(archive_write_new());
  if (!a) throw ArchiveError("cannot create an archive writer");
  if (archive_write_set_format_pax(a.get()) != ARCHIVE_OK) fail(a.get(), "pax format");
  if (names == NameBytes::Binary &&
      archive_write_set_format_option(a.get(), "pax", "hdrcharset", "BINARY") != ARCHIVE_OK) {
    fail(a.get(), "pax names as bytes");
  }
  // Every byte goes straight to the compressor, which gathers its own blocks.
  if (archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK) fail(a.get(), "blocking");
  if (archive_write_open(a.get(), &sink, nullptr, write_to_gzip, nullptr) != ARCHIVE_OK) {
    fail(a.get(), "cannot start " + archive_name);
  }
  return a;
}

/// One pax stream written by two writers in turn, one entry at a time: names
/// that are UTF-8 go through the first and reach the archive as UTF-8;
/// entries with a name or link target that is not (Linux allows any bytes)
/// go through the second, which keeps the bytes and marks that entry alone
/// with hdrcharset=BINARY. libarchive would decide per entry too, but it
/// takes a surrogate pair encoded in two halves for UTF-8 and re-encodes it.
/// Each entry is finished, its padding written, before the next one starts,
/// so the two writers' entries follow each other whole; only the first
/// writes the end of the archive (finish), and nothing else is written once
/// the writers are destroyed.
class PaxWriters {
 public:
  PaxWriters(ArchiveOutput& output, const std::string& archive_name)
      : utf8_sink_{&output},
        binary_sink_{&output},
        utf8_(open_pax_writer(utf8_sink_, NameBytes::Utf8, archive_name)),
        binary_(open_pax_writer(binary_sink_, NameBytes::Binary, archive_name)),
        archive_name_(archive_name) {}

  ~PaxWriters() {
    utf8_sink_.output = nullptr;
    binary_sink_.output = nullptr;
  }

  PaxWriters(const PaxWriters&) = delete;
  PaxWriters& operator=(const PaxWriters&) = delete;

  archive* for_names(std::string_view name, std::string_view link_target) const {
    return text::is_utf8(name) && text::is_utf8(link_target) ? utf8_.get() : binary_.get();
  }

  /// Writes the end of the archive.
  void finish(const ArchiveOutput& output) {
    if (archive_write_close(utf8_.get()) != ARCHIVE_OK) fail(output, utf8_.get(), "cannot finish " + archive_name_);
  }

 private:
  WriterSink utf8_sink_;
  WriterSink binary_sink_;
  ArchivePtr utf8_;
  ArchivePtr binary_;
  std::string archive_name_;
};

/// Writes the entry's header. ARCHIVE_WARN means libarchive wrote the names
/// as bytes under hdrcharset=BINARY (without a UTF-8 locale): the entry is
/// whole all the same.
void write_header(const ArchiveOutput& output, archive* a, archive_entry* entry, const std::string& name) {
  const int status = archive_write_header(a, entry);
  if (status != ARCHIVE_OK && status != ARCHIVE_WARN) fail(output, a, "cannot add " + name);
}

void add_entry(const ArchiveOutput& output, const PaxWriters& writers, const fs::path& file, const std::string& name,
               std::vector<char>& buffer) {
  EntryPtr entry(archive_entry_new());
  if (describe_path(entry.get(), file)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(file, ec);
    if (ec) throw ArchiveError("cannot read the link " + file.string() + ": " + ec.message());
    const std::string target_text = link_target_text(target);
    set_entry_names(entry.get(), name, &target_text);
    archive_entry_set_size(entry.get(), 0);
    archive* a = writers.for_names(name, target_text);
    write_header(output, a, entry.get(), name);
    if (archive_write_finish_entry(a) != ARCHIVE_OK) fail(output, a, "cannot finish " + name);
    return;
  }

  process::File in = open_for_reading(file);
  describe_open_file(entry.get(), in);
  set_entry_names(entry.get(), name, nullptr);
  archive* a = writers.for_names(name, {});
  write_header(output, a, entry.get(), name);
  // The header promised the size found above: a file that changes size
  // meanwhile is cut or padded by libarchive, never mixed with the next entry.
  for (;;) {
    const std::size_t n = read_full(in, buffer);
    if (n == 0) break;
    if (archive_write_data(a, buffer.data(), n) < 0) fail(output, a, "cannot write " + name);
    if (n < buffer.size()) break;
  }
  if (archive_write_finish_entry(a) != ARCHIVE_OK) fail(output, a, "cannot finish " + name);
}

/// What goes into the archive, in the order of the walk.
struct TreeEntry {
  fs::path path;
  std::string name;  ///< relative to the root, "/" between components
};

struct TreeListing {
  std::vector<TreeEntry> entries;
  std::uint64_t content_bytes = 0;  ///< the sizes of the files (of a link's target, for a link)
};

TreeListing list_tree(const fs::path& root) {
  TreeListing listing;
  std::error_code ec;
  // The default options neither follow directory links nor skip hidden names.
  fs::recursive_directory_iterator it(root, ec);
  if (ec) throw ArchiveError("cannot read " + root.string() + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    // This follows a link: only links that resolve to regular files are kept
    // (and stored as links by add_entry); a broken link is skipped.
    std::error_code status_ec;
    if (!fs::is_regular_file(path, status_ec)) continue;
    const std::uintmax_t size = fs::file_size(path, status_ec);
    if (!status_ec) listing.content_bytes += size;
    listing.entries.push_back({path, path.lexically_relative(root).generic_string()});
  }
  if (ec) throw ArchiveError("cannot walk " + root.string() + ": " + ec.message());
  return listing;
}

/// An upper bound of the compressed archive of `listing`, unless its files
/// grow meanwhile: each entry's content padded to 512 bytes behind a header
/// and a pax header whose records (names, link target, times) fit in 8 KiB,
/// the two zero blocks at the end, and what deflate adds to bytes that do not
/// compress (a few bytes per stored block and per flushed piece).
std::uint64_t archive_size_bound(const TreeListing& listing) {
  constexpr std::uint64_t PER_ENTRY = 512 + 512 + 8192 + 511;
  const std::uint64_t tar = listing.content_bytes + listing.entries.size() * PER_ENTRY + 1024;
  return tar + tar / 1024 + 4096;
}

/// Writes the archive of `listing` through `sink`.
void write_archive(const TreeListing& listing, GzipWriter::Sink sink, const std::string& archive_name) {
  ArchiveOutput output{GzipWriter(std::move(sink), GZIP_LEVEL), nullptr};
  // Before the writers exist: each takes the character set of names once.
  const Utf8Names utf8_names;
  PaxWriters writers(output, archive_name);
  std::vector<char> buffer(READ_CHUNK);
  for (const TreeEntry& entry : listing.entries) add_entry(output, writers, entry.path, entry.name, buffer);
  writers.finish(output);
  finish(output, archive_name);
}

}  // namespace

void write_tree_archive(const fs::path& root, const fs::path& archive_path) {
  const TreeListing listing = list_tree(root);
  process::File out;
  try {
    out = process::create_private_file(archive_path);
  } catch (const std::system_error& failure) {
    throw ArchiveError(failure.what());
  }
  write_archive(listing, [&out](std::string_view bytes) { out.write(bytes); }, archive_path.string());
  try {
    out.close();
  } catch (const std::system_error& failure) {
    throw ArchiveError(failure.what());
  }
}

std::string tree_archive_base64(const fs::path& root) {
  const TreeListing listing = list_tree(root);
  std::string text;
  // One allocation for the whole text: pages that the archive does not reach
  // are never touched, so the room costs no memory. A bound that the system
  // will not reserve (a huge tree that compresses well) leaves the text to
  // grow as it is written.
  try {
    text::reserve_large(text, text::base64_encoded_size(archive_size_bound(listing)));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  text::Base64Encoder encoder(text);
  write_archive(listing, [&encoder](std::string_view bytes) { encoder.add(bytes); }, "the archive of " + root.string());
  encoder.finish();
  return text;
}

}  // namespace norvane::commands

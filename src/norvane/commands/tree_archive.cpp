#include "norvane/commands/tree_archive.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <vector>

#include "norvane/commands/gzip_writer.h"
#include "norvane/process/unique_fd.h"
#include "norvane/text/base64.h"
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

[[noreturn]] void fail_errno(const std::string& what) {
  throw ArchiveError(what + ": " + std::system_category().message(errno));
}

/// LC_CTYPE of UTF-8 on the calling thread for the object's lifetime; the
/// process's locale and other threads stay as they are. libarchive reads a
/// name's character set from the thread's locale, and a process that never
/// set one runs in "C", where no name beyond ASCII could be written as the
/// UTF-8 that pax headers hold.
class Utf8CharacterTypes {
 public:
  Utf8CharacterTypes() {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "UTF-8"}) {
      utf8_ = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
      if (utf8_ != static_cast<locale_t>(nullptr)) break;
    }
    // Without any UTF-8 locale every name beyond ASCII still keeps its bytes:
    // libarchive then writes it under hdrcharset=BINARY.
    if (utf8_ != static_cast<locale_t>(nullptr)) previous_ = ::uselocale(utf8_);
  }
  ~Utf8CharacterTypes() {
    if (utf8_ == static_cast<locale_t>(nullptr)) return;
    ::uselocale(previous_);
    ::freelocale(utf8_);
  }
  Utf8CharacterTypes(const Utf8CharacterTypes&) = delete;
  Utf8CharacterTypes& operator=(const Utf8CharacterTypes&) = delete;

 private:
  locale_t utf8_ = static_cast<locale_t>(nullptr);
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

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

void finish(ArchiveOutput& output, const fs::path& archive_path) {
  try {
    output.gzip.finish();
  } catch (const std::exception& failure) {
    throw ArchiveError("cannot finish " + archive_path.string() + ": " + failure.what());
  }
}

process::UniqueFd open_for_reading(const fs::path& file) {
  process::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) fail_errno("cannot open " + file.string());
  return fd;
}

// Reads up to buffer.size() bytes, retrying short reads; fewer only at the end.
std::size_t read_full(int fd, std::vector<char>& buffer, const fs::path& file) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno("cannot read " + file.string());
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

/// How the names of an entry are written.
enum class NameBytes {
  Utf8,    ///< every name is UTF-8: pax "path" and "linkpath" as they are
  Binary,  ///< some name is not: all of them with their bytes unchanged, marked hdrcharset=BINARY
};

/// A pax writer whose every byte goes to `sink`.
ArchivePtr open_pax_writer(WriterSink& sink, NameBytes names, const fs::path& archive_path) {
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
    fail(a.get(), "cannot start " + archive_path.string());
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
  PaxWriters(ArchiveOutput& output, const fs::path& archive_path)
      : utf8_sink_{&output},
        binary_sink_{&output},
        utf8_(open_pax_writer(utf8_sink_, NameBytes::Utf8, archive_path)),
        binary_(open_pax_writer(binary_sink_, NameBytes::Binary, archive_path)),
        archive_path_(archive_path) {}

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
    if (archive_write_close(utf8_.get()) != ARCHIVE_OK) fail(output, utf8_.get(), "cannot finish " + archive_path_);
  }

 private:
  WriterSink utf8_sink_;
  WriterSink binary_sink_;
  ArchivePtr utf8_;
  ArchivePtr binary_;
  std::string archive_path_;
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
  struct stat link_info {};
  if (::lstat(file.c_str(), &link_info) != 0) fail_errno("cannot inspect " + file.string());
  EntryPtr entry(archive_entry_new());
  archive_entry_copy_stat(entry.get(), &link_info);
  archive_entry_set_pathname(entry.get(), name.c_str());
  if (S_ISLNK(link_info.st_mode)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(file, ec);
    if (ec) throw ArchiveError("cannot read the link " + file.string() + ": " + ec.message());
    archive_entry_set_symlink(entry.get(), target.c_str());
    archive_entry_set_size(entry.get(), 0);
    archive* a = writers.for_names(name, target.native());
    write_header(output, a, entry.get(), name);
    if (archive_write_finish_entry(a) != ARCHIVE_OK) fail(output, a, "cannot finish " + name);
    return;
  }

  process::UniqueFd fd = open_for_reading(file);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) fail_errno("cannot inspect " + file.string());
  archive_entry_copy_stat(entry.get(), &info);
  archive_entry_set_pathname(entry.get(), name.c_str());
  archive* a = writers.for_names(name, {});
  write_header(output, a, entry.get(), name);
  // The header promised st_size bytes: a file that changes size meanwhile is
  // cut or padded by libarchive, never mixed with the next entry.
  for (;;) {
    const std::size_t n = read_full(fd.get(), buffer, file);
    if (n == 0) break;
    if (archive_write_data(a, buffer.data(), n) < 0) fail(output, a, "cannot write " + name);
    if (n < buffer.size()) break;
  }
  if (archive_write_finish_entry(a) != ARCHIVE_OK) fail(output, a, "cannot finish " + name);
}

}  // namespace

void write_tree_archive(const fs::path& root, const fs::path& archive_path) {
  process::UniqueFd fd(::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) fail_errno("cannot create " + archive_path.string());
  ArchiveOutput output{GzipWriter(fd.get(), GZIP_LEVEL), nullptr};

  // Before the writers exist: each takes the character set of names once.
  const Utf8CharacterTypes utf8_names;
  PaxWriters writers(output, archive_path);

  std::vector<char> buffer(READ_CHUNK);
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
    add_entry(output, writers, path, path.lexically_relative(root).generic_string(), buffer);
  }
  if (ec) throw ArchiveError("cannot walk " + root.string() + ": " + ec.message());
  writers.finish(output);
  finish(output, archive_path);
  if (::close(fd.release()) != 0) fail_errno("cannot write " + archive_path.string());
}

std::string base64_of_file(const fs::path& file) {
  process::UniqueFd fd = open_for_reading(file);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) fail_errno("cannot inspect " + file.string());
  std::string text;
  text.reserve(text::base64_encoded_size(static_cast<std::size_t>(info.st_size)));
  std::vector<char> buffer(READ_CHUNK);
  for (;;) {
    const std::size_t n = read_full(fd.get(), buffer, file);
    text::base64_append(text, std::string_view(buffer.data(), n));
    if (n < buffer.size()) break;
  }
  return text;
}

}  // namespace norvane::commands

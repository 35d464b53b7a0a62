#pragma once
// The files the connector makes and reads itself: keys, staged archives,
// downloads to pack, private temporary directories. A new file or directory
// is private from its creation (mode 0600/0700 on POSIX systems; on Windows an
// access list that grants only the current user and SYSTEM), and a link in
// the last place of a name is refused rather than followed.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

namespace norvane::process {

/// An open file, closed on destruction. Failures throw std::system_error
/// naming the file.
class File {
 public:
  File() noexcept = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();  ///< closes, ignoring errors: call close() to see them

  /// Takes ownership of an open descriptor (POSIX) or HANDLE (Windows);
  /// `path` names it in failures.
  static File adopt(std::intptr_t handle, std::filesystem::path path) noexcept { return File(handle, std::move(path)); }

  explicit operator bool() const noexcept;
  const std::filesystem::path& path() const noexcept { return path_; }
  /// The descriptor (POSIX) or HANDLE (Windows), still owned by this File.
  std::intptr_t native() const noexcept { return handle_; }

  /// Reads up to `size` bytes, fewer only at the end of the file.
  std::size_t read(char* data, std::size_t size);
  /// Writes all of `bytes`.
  void write(std::string_view bytes);
  /// The file's size now.
  std::uint64_t size() const;
  /// Closes the file, reporting a write error that the system delayed.
  void close();

 private:
  File(std::intptr_t handle, std::filesystem::path path) noexcept;
  friend File open_for_reading(const std::filesystem::path& file);
  friend File create_private_file(const std::filesystem::path& file);

  std::intptr_t handle_ = -1;
  std::filesystem::path path_;
};

/// Opens `file` to read; a link at its last name is refused.
File open_for_reading(const std::filesystem::path& file);
/// Creates `file`, which must not exist, to write, readable by its owner only.
File create_private_file(const std::filesystem::path& file);
/// Creates a new directory under `parent` named `prefix` and six random
/// characters, open to its owner only, and returns its path.
std::filesystem::path make_private_directory(const std::filesystem::path& parent, std::string_view prefix);

/// Makes `directory` open to its owner only: created so from the start when
/// it is missing (its missing parents get the system's default access), its
/// access set when it exists.
void ensure_private_directory(const std::filesystem::path& directory);

/// Who may use an existing file or directory.
enum class Access {
  OwnerOnly,     ///< 0700 for a directory, 0600 for a file; Windows: the user and SYSTEM
  OthersRead,    ///< 0644; Windows: the inherited access list
};
/// Sets `path`'s access. Throws std::system_error.
void set_access(const std::filesystem::path& path, Access access);
/// Whether others than the owner (and, on Windows, SYSTEM and the
/// administrators) may read `directory`; `description` receives its mode or
/// the accounts in its access list, for a report.
bool readable_by_others(const std::filesystem::path& directory, std::string& description);

}  // namespace norvane::process

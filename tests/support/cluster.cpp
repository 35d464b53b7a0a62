/*
 * Supports tests against the loopback cluster. It reads the facts.env file into ClusterFacts, and
 * its fixture skips or fails when that file is absent. AuthorizedKey and AuthorizedKeysHold change
 * the test account's authorized keys only while holding an exclusive flock on the file's
 * directory. They write through replace_file, so the file's owner and mode are kept. SshTestHome
 * points HOME and PATH at a temporary directory holding an ssh config and an ssh wrapper that
 * hands the real ssh "-F" with that config.
 */
#include "support/cluster.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "norvane/text/quote.h"

namespace norvane::testing {
namespace {

namespace fs = std::filesystem;

/// Owns one file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// errno is read here, so callers must call this right after the failing system call, before
// anything else can change errno.
[[noreturn]] void throw_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string read_existing_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Unlike slurp in the tests, a missing or unreadable file throws instead of reading as empty.
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& file, std::string_view text, fs::perms mode) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot create " + file.string());
  out << text;
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + file.string());
  // The mode is applied after writing, so the file exists briefly with the default creation mode.
  fs::permissions(file, mode);
}

/// The first executable `name` in a PATH-style list.
fs::path find_program(const std::string& name, const std::string& path_list) {
  std::istringstream dirs(path_list);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // Empty entries, for example from "::" or a trailing ":", are skipped rather than read as the
    // current directory.
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("no " + name + " on PATH " + path_list);
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  // For example, "  ab \n" trims to "ab", and a string of only whitespace trims to "".
  return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

/// Holds an exclusive lock on a directory while it lives.
class DirectoryLock {
 public:
  explicit DirectoryLock(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_.get() < 0) throw_errno("cannot open " + dir.string());
    // flock blocks until other holders of the directory's lock release it. The lock lasts until
    // fd_ closes when this object is destroyed, and it only excludes processes that also take it.
    if (::flock(fd_.get(), LOCK_EX) != 0) throw_errno("cannot lock " + dir.string());
  }

 private:
  UniqueFd fd_;
};

/// Replaces `file` with `text` in one rename, keeping its owner and mode.
void replace_file(const fs::path& file, std::string_view text) {
  struct stat st {};
  // stat supplies the owner, group and mode the replacement must carry, and it throws if the file
  // does not exist.
  if (::stat(file.c_str(), &st) != 0) throw_errno("cannot stat " + file.string());
  // The temporary sits in the same directory, so rename swaps it in atomically on the same
  // filesystem.
  const fs::path temporary = file.string() + ".norvane-tmp";
  {
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw_errno("cannot create " + temporary.string());
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) throw_errno("cannot chown " + temporary.string());
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) throw_errno("cannot chmod " + temporary.string());
    // write may store fewer bytes than asked, so the loop continues from where the last call
    // stopped.
    for (std::size_t done = 0; done < text.size();) {
      const auto n = ::write(fd.get(), text.data() + done, text.size() - done);
      if (n < 0) throw_errno("cannot write " + temporary.string());
      done += static_cast<std::size_t>(n);
    }
  }
  // The descriptor was closed at the end of the block above, before the rename.
  if (::rename(temporary.c_str(), file.c_str()) != 0) throw_errno("cannot replace " + file.string());
}

}  // namespace

std::string ClusterFacts::known_hosts_line() const {
  return "[" + host + "]:" + std::to_string(port) + " " + host_public_key;
}

fs::path cluster_dir() {
  const fs::path source = NORVANE_SOURCE_DIR;
  const auto configured = env("NORVANE_CLUSTER_DIR");
  if (configured && !configured->empty()) return source / *configured;  // an absolute path replaces `source`
  return source / "build" / "cluster";
}

ClusterFacts parse_cluster_facts(const fs::path& file) {
  ClusterFacts facts;
  for (const auto& raw : lines_of(read_existing_file(file))) {
    const std::string line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos) throw std::runtime_error("malformed line in " + file.string() + ": " + line);
    std::string value = line.substr(equals + 1);
    // Only one pair of enclosing single quotes is stripped, with no escape handling:
    // SSH_PORT='2222' stores "2222".
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    // A key that appears again overwrites the earlier value.
    facts.values[line.substr(0, equals)] = value;
  }
  auto required = [&](const char* key) -> const std::string& {
    const auto found = facts.values.find(key);
    // An empty value counts as missing.
    if (found == facts.values.end() || found->second.empty()) {
      throw std::runtime_error(std::string("no ") + key + " in " + file.string());
    }
    return found->second;
  };
  facts.host = required("SSH_HOST");
  // stoi throws on a port that is not a number.
  facts.port = std::stoi(required("SSH_PORT"));
  facts.user = required("CLUSTER_USER");
  facts.password = required("CLUSTER_PASSWORD");
  facts.authorized_keys = required("CLUSTER_AUTHORIZED_KEYS");
  facts.host_public_key = required("SSH_HOST_PUBLIC_KEY");
  return facts;
}

std::optional<ClusterFacts> load_cluster_facts() {
  const fs::path file = cluster_dir() / "facts.env";
  if (!fs::exists(file)) return std::nullopt;
  return parse_cluster_facts(file);
}

bool running_under_ci() {
  const auto ci = env("CI");
  return ci && !ci->empty();
}

void ClusterTest::SetUp() {
  facts_ = load_cluster_facts();
  if (facts_) return;
  const std::string why = "no loopback cluster: " + (cluster_dir() / "facts.env").string() +
                          " is missing (run scripts/cluster start)";
  // Under CI the missing cluster is reported as a failure. Otherwise the test is skipped.
  if (running_under_ci()) FAIL() << why;
  GTEST_SKIP() << why;
}

AuthorizedKey::AuthorizedKey(const ClusterFacts& facts, const std::string& public_key_line)
    : file_(facts.authorized_keys), line_(trim(public_key_line)) {
  // Trimming drops the newline that ends a whole public key file, so exactly one key line may
  // remain.
  if (line_.empty() || line_.find('\n') != std::string::npos) throw std::invalid_argument("not one key line");
  DirectoryLock lock(file_.parent_path());
  std::string text = read_existing_file(file_);
  for (const auto& line : lines_of(text)) {
    // Lines are compared after trimming, so whitespace differences still count as the same key.
    if (trim(line) == line_) return;  // already there: not ours to remove
  }
  // This keeps the new key on its own line when the file lacks a final newline.
  if (!text.empty() && text.back() != '\n') text += '\n';
  replace_file(file_, text + line_ + '\n');
  // added_ is set only after the write succeeds, so the destructor never removes a line it did not
  // add.
  added_ = true;
}

AuthorizedKey::~AuthorizedKey() {
  if (!added_) return;
  // Errors are reported rather than thrown, because an exception escaping a destructor would end
  // the program.
  try {
    DirectoryLock lock(file_.parent_path());
    std::string kept;
    for (const auto& line : lines_of(read_existing_file(file_))) {
      // Every line equal to the key is dropped, and each kept line is rewritten ending in '\n'.
      if (trim(line) != line_) kept += line + '\n';
    }
    replace_file(file_, kept);
  } catch (const std::exception& error) {
    std::cerr << "cannot remove the test key from " << file_ << ": " << error.what() << '\n';
  }
}

AuthorizedKeysHold::AuthorizedKeysHold(const ClusterFacts& facts) : file_(facts.authorized_keys) {
  const fs::path dir = file_.parent_path();
  lock_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock_fd_ < 0) throw_errno("cannot open " + dir.string());
  // If the constructor throws, the destructor does not run, so each failure path closes lock_fd_
  // itself.
  if (::flock(lock_fd_, LOCK_EX) != 0) {
    ::close(lock_fd_);
    throw_errno("cannot lock " + dir.string());
  }
  try {
    original_ = read_existing_file(file_);
    original_mode_ = mode();
  } catch (...) {
    ::close(lock_fd_);
    throw;
  }
}

AuthorizedKeysHold::~AuthorizedKeysHold() {
  try {
    // replace_file copies the file's current mode, not the original one. That is why the mode is
    // restored separately afterwards.
    if (current() != original_) replace_file(file_, original_);
    if (mode() != original_mode_ && ::chmod(file_.c_str(), original_mode_) != 0) throw_errno("cannot chmod " + file_.string());
  } catch (const std::exception& error) {
    std::cerr << "cannot restore " << file_ << ": " << error.what() << '\n';
  }
  ::close(lock_fd_);  // releases the lock
}

std::string AuthorizedKeysHold::current() const { return read_existing_file(file_); }

unsigned AuthorizedKeysHold::mode() const {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) throw_errno("cannot stat " + file_.string());
  // The 07777 mask keeps the setuid, setgid and sticky bits along with the rwx bits.
  return st.st_mode & 07777;
}

// Members initialise in declaration order: dir_, outer_path_, home_, path_. So outer_path_
// captures PATH before path_ puts the wrapper's bin first.
SshTestHome::SshTestHome()
    : outer_path_(env("PATH").value_or("/usr/bin:/bin")),
      home_("HOME", dir_.path().string()),
      path_(path_with_first(dir_.path() / "bin")) {
  // Looking ssh up on the earlier PATH makes the wrapper exec the real program and not itself.
  const fs::path real_ssh = find_program("ssh", outer_path_);
  fs::create_directory(path() / ".ssh");
  fs::permissions(path() / ".ssh", fs::perms::owner_all);
  fs::create_directory(path() / "bin");
  write_file(path() / ".ssh" / "config",
             "# Known hosts under the test home, then the system's defaults.\n"
             "UserKnownHostsFile \"" + known_hosts().string() + "\"\n"
             "Include /etc/ssh/ssh_config\n",
             fs::perms::owner_read | fs::perms::owner_write);
  // "$@" passes every argument on unchanged after the -F option.
  write_script(path() / "bin", "ssh",
               "# ssh reads ~ from the account database; keep it on the test home.\n"
               "exec " + text::shell_quote(real_ssh.string()) + " -F " +
                   text::shell_quote((path() / ".ssh" / "config").string()) + " \"$@\"\n");
}

void SshTestHome::add_known_host(const std::string& line) const {
  // Opening in append mode creates the file if it does not exist yet.
  std::ofstream out(known_hosts(), std::ios::app);
  out << line << '\n';
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + known_hosts().string());
}

}  // namespace norvane::testing

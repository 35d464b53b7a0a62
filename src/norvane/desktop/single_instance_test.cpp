/*
 * Tests the POSIX guard end to end. It covers the default path under HOME, the creation of missing
 * directories and the process id written on a first acquire, and refusal while another process, or
 * a second guard in this process, holds the flock. It also checks recovery once the holding
 * process is killed and the best-effort success when the file cannot be opened. LockHolder waits
 * for its shell to report "held" on a pipe before returning, so every refusal is checked against a
 * lock already in place.
 */
#include "norvane/desktop/single_instance.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/scoped_env.h"

// Passed to posix_spawnp so the spawned shell runs with this process's environment.
extern char** environ;

namespace norvane::desktop {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::read_file;

// Another process that holds the same kind of lock on `file` until it is
// killed: a shell opens the file, flock(1) locks it, and the shell becomes
// `sleep` with the file still open.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& file) {
    int ready[2];
    // The child's stdout becomes the pipe's write end; the parent reads the first byte of "held"
    // from the read end.
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, ready[0]);
    // The lock path reaches the script as $0; fd 9 is opened for appending so the file's content
    // is kept, and exec sleep keeps fd 9, and with it the lock, open in the same process.
    std::string sh = "sh", c = "-c", script = "exec 9>>\"$0\" && flock -n 9 && echo held && exec sleep 60",
                path = file.string();
    char* argv[] = {sh.data(), c.data(), script.data(), path.data(), nullptr};
    const int spawned = ::posix_spawnp(&pid_, "sh", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    char first = 0;
    const bool held = spawned == 0 && ::read(ready[0], &first, 1) == 1 && first == 'h';
    ::close(ready[0]);
    // The child is killed before throwing, so a failed setup leaves no process behind.
    if (!held) {
      kill();
      throw std::runtime_error("the other process did not take the lock");
    }
  }
  ~LockHolder() { kill(); }
  void kill() {
    // pid_ is 0 after a failed spawn or an earlier kill, so an explicit kill followed by the
    // destructor is harmless.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

TEST(SingleInstance, DefaultLockFileIsUnderTheHomeDirectory) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  // Both paths are computed while HOME points at the temporary directory.
  EXPECT_EQ(SingleInstance().path(), dir.path() / ".norvane" / "connector.lock");
  EXPECT_EQ(default_lock_file(), dir.path() / ".norvane" / "connector.lock");
}

TEST(SingleInstance, FirstAcquireCreatesTheFileWithTheProcessId) {
  TempDir dir;
  // Two directory levels are missing: the POSIX acquire creates the grandparent with
  // create_directories and the last level with mkdir.
  const fs::path file = dir.path() / "missing" / "dirs" / "connector.lock";
  SingleInstance guard(file);
  EXPECT_FALSE(guard.acquired());
  ASSERT_TRUE(guard.acquire());
  EXPECT_TRUE(guard.acquired());
  EXPECT_EQ(read_file(file), std::to_string(::getpid()));
  guard.release();
  EXPECT_FALSE(guard.acquired());
  // A second release, with no handle left, returns at once.
  guard.release();
  // The file stays with the last holder's id.
  EXPECT_EQ(read_file(file), std::to_string(::getpid()));
}

TEST(SingleInstance, LockHeldByAnotherProcessRefusesUntilThatProcessDies) {
  TempDir dir;
  const fs::path file = dir.path() / "connector.lock";
  // An id already in the file shows that a refused acquire leaves the content untouched.
  std::ofstream(file) << "4242";
  LockHolder other(file);

  SingleInstance guard(file);
  EXPECT_FALSE(guard.acquire());
  EXPECT_FALSE(guard.acquired());
  EXPECT_EQ(read_file(file), "4242");
  guard.release();

  // Killed without releasing: the system drops its lock and the id is replaced.
  other.kill();
  // The holder's descriptor closed with its death, so the flock is gone and this acquire truncates
  // the file and writes this process's id.
  EXPECT_TRUE(guard.acquire());
  EXPECT_EQ(read_file(file), std::to_string(::getpid()));
}

TEST(SingleInstance, SecondGuardInTheSameProcessIsRefused) {
  // flock locks belong to the open file, so a second open is refused as a
  // second process would be.
  TempDir dir;
  SingleInstance first(dir.path() / "connector.lock");
  SingleInstance second(dir.path() / "connector.lock");
  ASSERT_TRUE(first.acquire());
  EXPECT_FALSE(second.acquire());
  first.release();
  EXPECT_TRUE(second.acquire());
}

TEST(SingleInstance, UnusableLockFileLetsTheStartGoOn) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  // The first path lies under a regular file and cannot be opened, and an empty path is never
  // opened; both take the best-effort branch.
  for (const fs::path& file : {dir.path() / "file" / "sub" / "connector.lock", fs::path{}}) {
    SingleInstance guard(file);
    EXPECT_TRUE(guard.acquire()) << file;
    EXPECT_TRUE(guard.acquired());
    guard.release();
  }
}

TEST(SingleInstance, ReleaseWithoutAcquireDoesNothing) {
  TempDir dir;
  SingleInstance guard(dir.path() / "connector.lock");
  guard.release();
  guard.release();
  EXPECT_FALSE(guard.acquired());
  // Releasing without an acquire neither creates nor touches the file.
  EXPECT_FALSE(fs::exists(dir.path() / "connector.lock"));
}

TEST(ScopedSingleInstance, ReleasesWhenTheScopeEndsByAnException) {
  TempDir dir;
  SingleInstance guard(dir.path() / "connector.lock");
  SingleInstance other(dir.path() / "connector.lock");
  // The throw unwinds ScopedSingleInstance, whose destructor releases the guard before
  // EXPECT_THROW catches the exception.
  EXPECT_THROW(
      {
        ScopedSingleInstance scope(guard);
        EXPECT_TRUE(guard.acquired());
        EXPECT_FALSE(other.acquire());
        throw std::runtime_error("front end failed");
      },
      std::runtime_error);
  EXPECT_FALSE(guard.acquired());
  EXPECT_TRUE(other.acquire());
}

}  // namespace
}  // namespace norvane::desktop

/*
 * Runs a program in the background through `sh -c 'exec "$@"'`, with its standard output sent to a
 * file in its own TempDir. The constructor spawns the program. wait_exit reaps it and sets pid_ to
 * -1 so that the destructor skips it; otherwise the destructor sends SIGKILL and reaps. output()
 * reopens the file on each call, so wait_for_output polls it every 10 ms until the text shows up
 * or the deadline passes.
 */
#include "support/spawned.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

// The child gets the tests' current environment, so ScopedEnv changes made before construction
// reach it.
extern char** environ;

namespace norvane::testing {

void Spawned::interrupt() const { signal(SIGINT); }

Spawned::Spawned(std::vector<std::string> argv, bool ignore_interrupt) : output_((dir_.path() / "out").string()) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The stop signals start at their defaults even when the tests run with
  // them ignored.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, number);
  posix_spawnattr_setsigdefault(&attributes, &stop_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  // exec replaces the shell, so pid_ is the program's own pid. The trailing "sh" fills $0, so
  // argv[0] becomes $1. With ignore_interrupt, `trap '' INT` sets SIGINT to ignored before exec,
  // and an ignored signal stays ignored across exec.
  std::vector<std::string> args = {"sh", "-c", std::string(ignore_interrupt ? "trap '' INT; " : "") + "exec \"$@\"",
                                   "sh"};
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<char*> pointers;
  for (auto& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  EXPECT_EQ(posix_spawnp(&pid_, "sh", &actions, &attributes, pointers.data(), environ), 0);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

Spawned::~Spawned() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Spawned::signal(int number) const { ::kill(pid_, number); }

int Spawned::wait_exit() {
  int status = 0;
  EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
  pid_ = -1;
  // An end by signal, such as SIGKILL or an unhandled SIGINT, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Spawned::running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

std::string Spawned::output() const {
  std::ifstream file(output_);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool Spawned::wait_for_output(const std::string& text, Millis timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace norvane::testing

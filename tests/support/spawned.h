#pragma once
// A program started in the background with its standard output in a file,
// for tests that signal it and watch what it prints and how it ends.
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/fake_relay.h"
#include "support/scoped_env.h"

namespace norvane::testing {

class Spawned {
 public:
  /// Starts `argv` (argv[0] a path) in the tests' environment with SIGINT,
  /// SIGTERM and SIGHUP at their defaults. `ignore_interrupt`: started the way
  /// a non-interactive shell starts a background job, with SIGINT ignored.
  explicit Spawned(std::vector<std::string> argv, bool ignore_interrupt = false);
  /// Kills the program if it still runs.
  ~Spawned();
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  void interrupt() const;
  void signal(int number) const;

  /// The exit status, or -1 when it ended otherwise.
  int wait_exit();
  bool running() const;
  /// What it printed on standard output so far.
  std::string output() const;
  /// Waits (bounded) until the output holds `text`.
  bool wait_for_output(const std::string& text, Millis timeout = PATIENCE) const;

 private:
  TempDir dir_;
  std::string output_;
  pid_t pid_ = -1;
};

}  // namespace norvane::testing

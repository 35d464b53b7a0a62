#pragma once
// The fake relay and helpers for tests that run the connector against it.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devrelay/relay_server.h"
#include "norvane/json/wire.h"
#include "norvane/relay/session.h"

namespace norvane::testing {

using devrelay::Millis;
using devrelay::Peer;
using devrelay::RelayServer;
using json::Json;

/// Generous bound for waits that normally end at once.
inline constexpr Millis PATIENCE{10'000};

/// Connection timings short enough for tests.
relay::Timeouts fast_timeouts();

/// Collects "[connector] " console lines while alive.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  std::vector<std::string> lines() const;
  /// Waits until a line containing `text` was printed.
  bool wait_for(const std::string& text, Millis timeout = PATIENCE) const;
  /// How many lines contain `text`.
  int count(const std::string& text) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

/// A thread-safe event sink that records the names it receives.
class EventLog {
 public:
  relay::EventSink sink();
  std::vector<std::string> events() const;
  /// Waits until `event` has been recorded; true when it was.
  bool wait_for(const std::string& event, Millis timeout = PATIENCE) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
};

/// run_connector on a background thread with its own stop flag. The
/// destructor stops the run and joins.
class ConnectorThread {
 public:
  explicit ConnectorThread(relay::ConnectorOptions options);
  ~ConnectorThread();
  relay::StopFlag& stop_flag() { return stop_; }
  /// Waits for run_connector to return; true when it did.
  bool wait_finished(Millis timeout = PATIENCE);
  /// The failure that run_connector let through, if any.
  std::exception_ptr failure();

 private:
  relay::StopFlag stop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

/// A test CA and a server certificate for `subject_alt_names` (openssl's
/// form: "DNS:localhost,IP:127.0.0.1"), written into `dir` as PEM files.
struct TestCertificates {
  std::string ca_file;
  std::string certificate_chain;
  std::string private_key;
  static TestCertificates make(const std::filesystem::path& dir, const std::string& subject_alt_names);
};

/// Options for a connector that holds the credential of `relay`'s session.
relay::ConnectorOptions options_for(const RelayServer& relay, const std::string& session = "s1",
                                    const std::string& secret = "secret-1");

/// The next control socket, its "auth" received; fails the test if none comes.
std::shared_ptr<Peer> accept_control(RelayServer& relay);

/// Receives the next text message as JSON (null on time-out).
Json receive_json(Peer& peer, Millis timeout = PATIENCE);

/// A "shell" command whose shell writes its own pid and that of a background
/// `sleep 600` to `pids`, one a line, then waits for the sleep.
Json long_shell_command(const std::filesystem::path& pids, int command_id = 1);

/// The pids written one a line to `file` by a test program, once there are
/// `count` of them (fewer after a generous wait).
std::vector<int> wait_for_pids(const std::filesystem::path& file, std::size_t count);

/// Waits (bounded) until none of `pids` runs any more; a zombie counts as ended.
bool processes_end(const std::vector<int>& pids);

}  // namespace norvane::testing

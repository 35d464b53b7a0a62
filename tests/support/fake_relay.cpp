#include "support/fake_relay.h"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "norvane/process/runner.h"
#include "norvane/relay/console.h"

namespace norvane::testing {

relay::Timeouts fast_timeouts() {
  relay::Timeouts timeouts;
  timeouts.pairing = Millis(3'000);
  timeouts.handshake = Millis(1'000);
  timeouts.connect_step = Millis(1'500);
  timeouts.close_wait = Millis(1'000);
  timeouts.ping_interval = Millis(5'000);
  timeouts.auth_wait = Millis(3'000);
  return timeouts;
}

ConsoleCapture::ConsoleCapture() {
  relay::set_console_sink([this](std::string_view line) {
    {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    }
    changed_.notify_all();
  });
}

ConsoleCapture::~ConsoleCapture() { relay::set_console_sink({}); }

std::vector<std::string> ConsoleCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool ConsoleCapture::wait_for(const std::string& text, Millis timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

int ConsoleCapture::count(const std::string& text) const {
  std::lock_guard lock(mutex_);
  int found = 0;
  for (const auto& line : lines_) found += line.find(text) != std::string::npos ? 1 : 0;
  return found;
}

relay::EventSink EventLog::sink() {
  return [this](std::string_view event) {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(event);
    }
    changed_.notify_all();
  };
}

bool EventLog::wait_for(const std::string& event, Millis timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
}

std::vector<std::string> EventLog::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

ConnectorThread::ConnectorThread(relay::ConnectorOptions options) {
  options.stop_event = &stop_;
  thread_ = std::thread([this, options = std::move(options)] {
    std::exception_ptr failure;
    try {
      relay::run_connector(options);
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    failure_ = failure;
    finished_ = true;
    changed_.notify_all();
  });
}

ConnectorThread::~ConnectorThread() {
  stop_.set();
  thread_.join();
}

bool ConnectorThread::wait_finished(Millis timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return finished_; });
}

std::exception_ptr ConnectorThread::failure() {
  std::lock_guard lock(mutex_);
  return failure_;
}

TestCertificates TestCertificates::make(const std::filesystem::path& dir, const std::string& subject_alt_names) {
  const std::string ca_key = (dir / "ca.key").string();
  const std::string ca_cert = (dir / "ca.pem").string();
  const std::string key = (dir / "server.key").string();
  const std::string csr = (dir / "server.csr").string();
  const std::string cert = (dir / "server.pem").string();
  const std::string ext = (dir / "server.ext").string();
  {
    std::FILE* file = std::fopen(ext.c_str(), "w");
    std::fprintf(file, "subjectAltName=%s\n", subject_alt_names.c_str());
    std::fclose(file);
  }
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       ca_key, "-out", ca_cert, "-days", "2", "-subj", "/CN=Norvane Test CA"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
       "-out", csr, "-subj", "/CN=relay under test"},
      {"openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
       "-days", "2", "-extfile", ext},
  };
  for (const auto& step : steps) {
    auto outcome = process::detail::run(step, std::chrono::seconds(30), process::StdinMode::Null);
    if (outcome.returncode != 0) throw std::runtime_error("openssl failed: " + outcome.stderr_text);
  }
  return {ca_cert, cert, key};
}

relay::ConnectorOptions options_for(const RelayServer& relay, const std::string& session, const std::string& secret) {
  relay::ConnectorOptions options;
  options.relay = relay.base_url();
  options.session = session;
  options.session_secret = secret;
  options.poll_seconds = std::chrono::seconds(1);
  options.timeouts = fast_timeouts();
  return options;
}

std::shared_ptr<Peer> accept_control(RelayServer& relay) {
  auto peer = relay.next_control(PATIENCE);
  EXPECT_NE(peer, nullptr) << "the connector opened no control socket";
  if (peer) {
    EXPECT_TRUE(peer->first_message(PATIENCE).has_value()) << "no auth message";
  }
  return peer;
}

Json receive_json(Peer& peer, Millis timeout) {
  auto message = peer.receive(timeout);
  if (!message) return Json();
  auto parsed = json::parse(message->data);
  return parsed ? *parsed : Json("<not JSON>");
}

Json long_shell_command(const std::filesystem::path& pids, int command_id) {
  Json command = {{"command_id", command_id}, {"command_type", "shell"}};
  command["payload"]["command"] =
      "echo $$ > '" + pids.string() + "'; sleep 600 & echo $! >> '" + pids.string() + "'; wait; echo late";
  return command;
}

std::vector<int> wait_for_pids(const std::filesystem::path& file, std::size_t count) {
  std::vector<int> pids;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    pids.clear();
    std::ifstream in(file);
    for (int pid = 0; in >> pid;) pids.push_back(pid);
    if (pids.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pids;
}

bool processes_end(const std::vector<int>& pids) {
  auto ended = [](int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, name, state;
    return !(stat >> pid_field >> name >> state) || state == "Z";
  };
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (std::all_of(pids.begin(), pids.end(), ended)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace norvane::testing

#include "support/fake_relay.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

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

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

[[noreturn]] void openssl_failed(const std::string& what) {
  throw std::runtime_error("cannot make the test " + what + ": " + ERR_error_string(ERR_get_error(), nullptr));
}

// A P-256 certificate for `key` named `common_name`, with the extensions
// given as openssl's configuration texts, signed by `issuer` (itself when
// there is none) and valid from an hour ago for two days.
Certificate certificate(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key,
                        const std::vector<std::pair<int, std::string>>& extensions) {
  Certificate made(X509_new(), &X509_free);
  X509* cert = made.get();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 2L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) openssl_failed("certificate's extension " + value);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  if (X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) openssl_failed("signature");
  return made;
}

void write_pem(const std::filesystem::path& file, const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(file.string().c_str(), "w"), &BIO_free);
  if (!out || write(out.get()) == 0) openssl_failed("file " + file.string());
}

}  // namespace

TestCertificates TestCertificates::make(const std::filesystem::path& dir, const std::string& subject_alt_names) {
  // Made in the process with the library, so that the tests need no openssl
  // program (the Windows build's tests run under Wine, which has none).
  const Key ca_key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  const Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!ca_key || !key) openssl_failed("keys");
  const Certificate ca = certificate(ca_key.get(), "Norvane Test CA", 1, nullptr, nullptr,
                                     {{NID_basic_constraints, "critical,CA:TRUE"},
                                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                      {NID_subject_key_identifier, "hash"}});
  const Certificate server = certificate(key.get(), "relay under test", 2, ca.get(), ca_key.get(),
                                         {{NID_basic_constraints, "CA:FALSE"},
                                          {NID_subject_alt_name, subject_alt_names},
                                          {NID_authority_key_identifier, "keyid"}});
  const TestCertificates made{(dir / "ca.pem").string(), (dir / "server.pem").string(),
                              (dir / "server.key").string()};
  write_pem(made.ca_file, [&](BIO* out) { return PEM_write_bio_X509(out, ca.get()); });
  write_pem(made.certificate_chain, [&](BIO* out) { return PEM_write_bio_X509(out, server.get()); });
  write_pem(made.private_key, [&](BIO* out) {
    return PEM_write_bio_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return made;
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

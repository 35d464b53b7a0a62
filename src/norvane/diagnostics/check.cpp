/*
 * Runs a fixed sequence of diagnostic steps, and Report prints one line for each step while
 * remembering whether any step failed. The relay check opens a single connection through a
 * coroutine on a local io_context, which fills an OpenTrace as it goes. Afterwards the trace is
 * read in connection order to tell which stage stopped: name lookup, TCP, proxy tunnel, TLS, or
 * the HTTP answer. The program and key-directory checks run next whatever the relay's outcome, and
 * run_check returns true only if no step called fail.
 */
#include "norvane/diagnostics/check.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>

#include "norvane/credentials/keys.h"
#include "norvane/process/files.h"
#include "norvane/process/runner.h"
#include "norvane/relay/errors.h"
#include "norvane/relay/protocol.h"
#include "norvane/relay/transport.h"

namespace norvane::diagnostics {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Prints a mark, the step and the detail for each step; all_passed_ starts true and only fail
// clears it.
class Report {
 public:
  explicit Report(std::ostream& out) : out_(out) {}
  void pass(const std::string& step, const std::string& detail) { line(true, step, detail); }
  void fail(const std::string& step, const std::string& reason) {
    all_passed_ = false;
    line(false, step, reason);
  }
  bool all_passed() const { return all_passed_; }

 private:
  void line(bool ok, const std::string& step, const std::string& detail) {
    out_ << (ok ? "\u2713 " : "\u2717 ") << step << ": " << detail << std::endl;
  }
  std::ostream& out_;
  bool all_passed_ = true;
};

std::string failure_text(std::exception_ptr failure) {
  // A null pointer means no exception was caught; otherwise the relay's description gives kind
  // then detail, for example "ConnectionRefused …".
  if (!failure) return "no answer";
  const auto text = relay::describe_failure(failure);
  return text.kind + " " + text.detail;
}

std::string join(const std::vector<std::string>& items) {
  std::string joined;
  // Separates the items with ", ": {"a", "b"} gives "a, b", and an empty list gives "".
  for (const auto& item : items) joined += (joined.empty() ? "" : ", ") + item;
  return joined;
}

// Opens a connection as the session would, then asks the pairing endpoint for
// any answer with a GET (which pairs nothing).
asio::awaitable<unsigned> reach_pairing_endpoint(relay::Endpoint endpoint, relay::OpenTrace& trace,
                                                 const CheckOptions& options) {
  // open_stream records each stage it reaches in the trace, so even after a throw the caller can
  // see how far the connection got; connect_limit is one deadline shared by all stages.
  relay::OpenStream opened = co_await relay::open_stream(endpoint, Clock::now() + options.connect_limit, &trace);
  // An HTTP/1.1 GET to the pairing target; 11 is Beast's encoding of version 1.1.
  http::request<http::empty_body> request{http::verb::get, endpoint.target, 11};
  request.set(http::field::host, endpoint.host_header);
  request.set(http::field::user_agent, std::string("norvane-connector/") + VERSION);
  auto exchange = [&](auto& stream) -> asio::awaitable<unsigned> {
    // answer_limit starts a new timeout for the write and the header read, separate from the
    // connect deadline.
    beast::get_lowest_layer(stream).expires_after(options.answer_limit);
    auto [write_ec, written] = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
    if (write_ec) throw relay::connection_failure(write_ec);
    beast::flat_buffer buffer;
    // Only the header is read, through an empty-body parser, since the status code is the whole
    // answer.
    http::response_parser<http::empty_body> parser;
    auto [read_ec, read] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (read_ec) throw relay::connection_failure(read_ec);
    co_return parser.get().result_int();
  };
  // One generic lambda serves both alternatives of the stream variant, plain and TLS.
  if (auto* plain = std::get_if<relay::PlainStream>(&opened.stream)) co_return co_await exchange(*plain);
  co_return co_await exchange(std::get<relay::TlsStream>(opened.stream));
}

void check_relay(const CheckOptions& options, Report& report) {
  // The URL is parsed before any network step; if parsing fails, the relay check ends with only
  // this line.
  const std::string url = relay::pairing_url(options.relay);
  relay::Endpoint endpoint;
  try {
    endpoint = relay::parse_endpoint(url);
  } catch (...) {
    report.fail("relay URL", failure_text(std::current_exception()));
    return;
  }
  report.pass("relay URL", options.relay + " (pairing endpoint " + url + ")");

  try {
    // A throw from proxy_for ends the relay check before any connection is tried.
    if (auto proxy = relay::proxy_for(endpoint)) {
      report.pass("proxy", proxy->shown() + " (from " + proxy->variable + ")");
    } else {
      report.pass("proxy", "none, connecting directly");
    }
  } catch (...) {
    report.fail("proxy", failure_text(std::current_exception()));
    return;
  }
  // Printed only when a CA file is in use; there is no line otherwise, so this step never fails.
  if (auto ca_file = relay::ca_file_in_use()) report.pass("CA file", *ca_file + " (added to the system trust store)");

  relay::OpenTrace trace;
  asio::io_context io;
  // use_future turns the coroutine into a future. io.run() returns once the coroutine has
  // finished, and get() rethrows any exception it raised, which is kept for the stage lines below.
  auto answer = asio::co_spawn(io, reach_pairing_endpoint(endpoint, trace, options), asio::use_future);
  io.run();
  std::exception_ptr failure;
  unsigned status = 0;
  try {
    status = answer.get();
  } catch (...) {
    failure = std::current_exception();
  }

  // Through a proxy, the name looked up is the proxy's host, not the relay's.
  const std::string looked_up = trace.proxy ? trace.proxy->host : endpoint.host;
  // Each stage is judged by what the trace recorded, in order. The first stage that is missing
  // fails with the caught exception's text and returns, so no later stage prints a line.
  if (trace.addresses.empty()) return report.fail("name lookup of " + looked_up, failure_text(failure));
  report.pass("name lookup of " + looked_up, join(trace.addresses));
  if (!trace.connect_time) return report.fail("TCP connect", failure_text(failure));
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(*trace.connect_time).count();
  report.pass("TCP connect", trace.connected_to + " in " + std::to_string(millis) + " ms");
  if (trace.proxy) {
    const std::string tunnel = "CONNECT " + endpoint.host_header;
    if (!trace.tunnel_open) return report.fail("proxy tunnel", failure_text(failure));
    report.pass("proxy tunnel", tunnel + " accepted");
  }
  if (endpoint.tls) {
    if (!trace.tls_done) {
      std::string reason = failure_text(failure);
      // Any certificate verification error the trace recorded is appended to the failure text.
      if (!trace.verify_error.empty()) reason += " (" + trace.verify_error + ")";
      return report.fail("TLS handshake", reason);
    }
    report.pass("TLS handshake", "certificate verified for " + endpoint.host + " (issuer " + trace.certificate_issuer +
                                     ", expires " + trace.certificate_expiry + ")");
  }
  // Every connection stage passed but the request itself failed, for example because no answer
  // came before answer_limit. Any status code counts as a pass, since the GET only shows that the
  // endpoint answers.
  if (failure) return report.fail("pairing endpoint", failure_text(failure));
  report.pass("pairing endpoint", "HTTP " + std::to_string(status) + " from " + url);
}

// The text up to the first newline, or the whole text when there is no newline.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

void check_program(const std::string& name, const std::vector<std::string>& version_query,
                   const CheckOptions& options, Report& report) {
  const auto found = process::find_program(name);
  if (!found) return report.fail(name, "not found on PATH");
  // An empty query checks only that the program is on PATH; ssh-keygen is checked this way.
  if (version_query.empty()) return report.pass(name, found->string());
  try {
    const auto outcome = process::detail::run(version_query, options.program_limit, process::StdinMode::Null);
    // Falls back to stderr when stdout is empty; ssh -V, for example, writes its version to
    // stderr.
    const std::string version = first_line(outcome.stdout_text.empty() ? outcome.stderr_text : outcome.stdout_text);
    // A non-zero exit or an empty first line fails the step, naming the query's last argument,
    // such as "-V".
    if (outcome.returncode != 0 || version.empty()) {
      return report.fail(name, found->string() + " does not answer " + version_query.back());
    }
    report.pass(name, found->string() + " (" + version + ")");
  } catch (const std::exception& e) {
    report.fail(name, found->string() + " cannot be started: " + e.what());
  }
}

void check_key_directory(Report& report) {
  const fs::path dir = credentials::key_directory();
  std::error_code ec;
  // A missing directory passes, because the key directory is created later.
  if (!fs::exists(dir, ec)) return report.pass("key directory", dir.string() + " not created yet");
  if (!fs::is_directory(dir, ec)) return report.fail("key directory", dir.string() + " is not a directory");
  std::string access;
  try {
    // access receives the mode text that both outcomes print, for example "mode 755" or "mode
    // 700".
    if (process::readable_by_others(dir, access)) {
      return report.fail("key directory", dir.string() + " has " + access + ": others may read it (should be 700)");
    }
  } catch (const std::system_error& failure) {
    return report.fail("key directory", failure.what());
  }
  report.pass("key directory", dir.string() + " " + access);
}

}  // namespace

// The output lines follow the order of these calls; every check runs even after an earlier one
// fails.
bool run_check(const CheckOptions& options, std::ostream& out) {
  Report report(out);
  check_relay(options, report);
  check_program("ssh", {"ssh", "-V"}, options, report);
  check_program("ssh-keygen", {}, options, report);
  check_program("rsync", {"rsync", "--version"}, options, report);
  check_key_directory(report);
  return report.all_passed();
}

}  // namespace norvane::diagnostics

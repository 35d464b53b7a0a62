#pragma once
// Failures of a relay session, and the kind words that console lines show.
#include <exception>
#include <stdexcept>
#include <string>

#include <boost/system/error_code.hpp>

namespace norvane::relay {

/// The relay refused the session credential at authentication; final.
class PairingRejected : public std::runtime_error {
 public:
  explicit PairingRejected(const std::string& reason) : std::runtime_error(reason) {}
};

/// The relay closed the control socket with a session-ending status; final.
class RelayClosedSession : public std::runtime_error {
 public:
  explicit RelayClosedSession(int code)
      : std::runtime_error("relay closed the session with status " + std::to_string(code)), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

/// A failure at an I/O boundary, with the CamelCase kind word it is reported as.
class ConnectionFailure : public std::runtime_error {
 public:
  ConnectionFailure(std::string kind, const std::string& detail) : std::runtime_error(detail), kind_(std::move(kind)) {}
  const std::string& kind() const noexcept { return kind_; }

 private:
  std::string kind_;
};

/// Turns an Asio, Beast or OpenSSL error code into a ConnectionFailure.
ConnectionFailure connection_failure(const boost::system::error_code& ec);

/// The kind word and detail text of any failure, for "{kind} {detail}" lines.
struct FailureText {
  std::string kind;
  std::string detail;
};
FailureText describe_failure(std::exception_ptr failure);

}  // namespace norvane::relay

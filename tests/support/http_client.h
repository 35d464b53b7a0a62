#pragma once
// A plain HTTP/1.1 client for tests, and the local API served on a loopback
// port for the lifetime of a test.
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/beast/http/verb.hpp>

#include "norvane/json/wire.h"
#include "norvane/localapi/server.h"

namespace norvane::testing {

struct HttpCall {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string target = "/";
  std::string body{};
  /// Extra header fields; "Host" replaces the default "127.0.0.1:<port>".
  std::vector<std::pair<std::string, std::string>> headers{};
};

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  ///< names in lower case
  std::string body{};

  /// The header's value, empty when absent.
  std::string header(const std::string& lower_case_name) const;
  /// The body parsed as JSON; a failed test assertion when it is not JSON.
  json::Json json() const;
};

/// Sends one request on a fresh connection to 127.0.0.1:`port` and reads the answer.
HttpReply http_call(unsigned short port, const HttpCall& call);

/// POST `body` as application/json.
HttpReply post_json(unsigned short port, const std::string& target, const json::Json& body);

/// The local API on a free loopback port, run on a thread of its own;
/// stopped and joined on destruction.
class ServedLocalApi {
 public:
  explicit ServedLocalApi(std::string relay_base_url = "https://relay.norvane.example");
  ~ServedLocalApi();
  ServedLocalApi(const ServedLocalApi&) = delete;
  ServedLocalApi& operator=(const ServedLocalApi&) = delete;

  unsigned short port() const { return port_; }
  /// Stops the server as a stop signal would (see LocalApiServer::stop).
  void stop() { server_.stop(); }

 private:
  localapi::LocalApiServer server_;
  unsigned short port_;
  std::thread thread_;
};

}  // namespace norvane::testing

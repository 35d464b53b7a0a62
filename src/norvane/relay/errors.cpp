#include "norvane/relay/errors.h"

#include "norvane/json/convert.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/url/error.hpp>
#include <nlohmann/json.hpp>

namespace norvane::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

std::string kind_of(const boost::system::error_code& ec) {
  if (ec == asio::error::connection_refused) return "ConnectionRefused";
  if (ec == asio::error::timed_out || ec == beast::error::timeout || ec == asio::error::operation_aborted) {
    return "TimedOut";
  }
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
      ec == asio::error::no_data || ec == asio::error::no_recovery) {
    return "NameResolutionFailed";
  }
  if (ec == asio::error::network_unreachable || ec == asio::error::host_unreachable) return "NetworkUnreachable";
  if (ec == asio::error::connection_reset || ec == asio::error::eof || ec == asio::error::broken_pipe ||
      ec == beast::websocket::error::no_connection) {
    return "ConnectionLost";
  }
  if (ec == beast::websocket::error::closed) return "ConnectionClosed";
  if (ec == beast::websocket::error::upgrade_declined) return "InvalidStatus";
  if (ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated) {
    return "HandshakeFailed";
  }
  if (ec.category() == beast::websocket::make_error_code(beast::websocket::error::closed).category()) {
    return "ProtocolError";
  }
  return "ConnectionError";
}

}  // namespace

ConnectionFailure connection_failure(const boost::system::error_code& ec) {
  return ConnectionFailure(kind_of(ec), ec.message());
}

FailureText describe_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ConnectionFailure& e) {
    return {e.kind(), e.what()};
  } catch (const boost::system::system_error& e) {
    return {kind_of(e.code()), e.code().message()};
  } catch (const json::PayloadError& e) {
    return {"InvalidPayload", e.what()};
  } catch (const nlohmann::json::exception& e) {
    return {"InvalidPayload", e.what()};
  } catch (const std::invalid_argument& e) {
    return {"InvalidPayload", e.what()};
  } catch (const std::system_error& e) {
    return {"OSError", e.what()};
  } catch (const std::exception& e) {
    return {"Error", e.what()};
  } catch (...) {
    return {"Error", ""};
  }
}

}  // namespace norvane::relay

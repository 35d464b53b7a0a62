#pragma once
// The system's trusted certificate authorities for a TLS client context.
#include <boost/asio/ssl/context.hpp>

namespace norvane::relay {

/// Adds the system's trusted authorities to `context`: OpenSSL's default
/// paths (with SSL_CERT_FILE and SSL_CERT_DIR) on POSIX systems; on Windows,
/// where a static OpenSSL has no store of its own, those and the
/// certificates of the system's ROOT store.
void add_system_trust(boost::asio::ssl::context& context);

}  // namespace norvane::relay

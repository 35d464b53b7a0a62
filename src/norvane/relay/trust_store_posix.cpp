#include "norvane/relay/trust_store.h"

namespace norvane::relay {

void add_system_trust(boost::asio::ssl::context& context) { context.set_default_verify_paths(); }

}  // namespace norvane::relay

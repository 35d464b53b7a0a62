// A build without the SSH client library answers with its no-library record.
#include "norvane/credentials/bootstrap.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "norvane/credentials/keys.h"
#include "support/scoped_env.h"

namespace norvane::credentials {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Without the library, the handler still creates the key pair, then answers ssh_library_missing
// and hands back the key text for manual registration.
TEST(BootstrapWithoutLibrary, HandsOverThePublicKeyAndContactsNothing) {
  testing::TempDir home;
  testing::ScopedEnv home_env("HOME", home.path().string());
  const Json payload{{"host", "127.0.0.1"}, {"user", "u"}, {"port", 1}, {"password", "pw"}, {"cluster_name", "c"}};

  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, bootstrap_passwordless_ssh_local(payload), boost::asio::use_future);
  io.run();
  const Json record = future.get();

  EXPECT_FALSE(ssh_library_available());
  // The identity is the same as the payload's, and both files already exist after the handler ran,
  // so this returns the handler's pair rather than generating a new one.
  const KeyPaths key = ensure_local_ssh_key("c", "ed25519", "u", "127.0.0.1");
  std::ostringstream text;
  text << std::ifstream(key.public_key).rdbuf();
  std::string public_key_text = text.str();
  // Only trailing newlines are stripped to form the expected text, which also appears as the last
  // message.
  public_key_text.erase(public_key_text.find_last_not_of("\n") + 1);
  const Json expected{
      {"ok", false},
      {"reason", "ssh_library_missing"},
      {"error", "SshLibraryMissing: this connector was built without an SSH client library"},
      {"private_key", key.private_key},
      {"public_key", key.public_key},
      {"public_key_text", public_key_text},
      {"messages",
       {"[auth] This Connector build cannot do password bootstrap (the SSH library is missing).",
        "[auth] Register the public key below with your resource, then Check SSH Access.", public_key_text}},
  };
  EXPECT_EQ(record, expected) << record.dump(2);
  // No known_hosts file was written, so no host check and no connection took place.
  EXPECT_FALSE(fs::exists(home.path() / ".ssh" / "known_hosts"));
}

}  // namespace
}  // namespace norvane::credentials

/*
 * Exercises the bootstrap handler on inputs that need no network: each payload either fails
 * validation or meets a spoiled public key, so each case must end before any contact. run_handler
 * drives the coroutine to completion on a private io_context. The fixture points HOME at a fresh
 * temporary directory, so any_key_made can tell whether a key pair was generated. Exceptions
 * thrown by the handler reach the test through the future's get.
 */
#include "norvane/credentials/bootstrap.h"

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "norvane/credentials/keys.h"
#include "norvane/json/convert.h"
#include "support/scoped_env.h"

namespace norvane::credentials {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::ScopedEnv;
using testing::TempDir;

// With use_future, the coroutine's result or exception comes out of get(), which is how the
// PayloadError cases below observe a throw.
Json run_handler(const Json& payload) {
  boost::asio::io_context io;
  auto record = boost::asio::co_spawn(io, bootstrap_passwordless_ssh_local(payload), boost::asio::use_future);
  io.run();
  return record.get();
}

class BootstrapHandler : public ::testing::Test {
 protected:
  TempDir home_;
  // Members initialize in declaration order, so home_ exists before HOME is set to its path.
  ScopedEnv home_env_{"HOME", home_.path().string()};

  // Key pairs live under HOME/.ssh/norvane, so the absence of this directory shows that no pair
  // was generated.
  bool any_key_made() const { return fs::exists(home_.path() / ".ssh" / "norvane"); }
};

TEST_F(BootstrapHandler, EmptyRequiredFieldAnswersWithoutKeyOrContact) {
  const Json full{{"host", "127.0.0.1"}, {"user", "u"}, {"password", "pw"}, {"port", 1}};
  const Json required{{"ok", false},
                      {"reason", "connect_failed"},
                      {"error", "host, user and password are all required for bootstrap"}};
  // Nine payloads: each of the three required fields set to empty text, set to null, or removed;
  // all must give the identical required-field record.
  for (const char* field : {"host", "user", "password"}) {
    for (const Json& value : {Json(""), Json(nullptr), Json("absent")}) {
      SCOPED_TRACE(std::string(field) + " = " + value.dump());
      Json payload = full;
      // The text "absent" is a marker meaning "remove the field" and is never sent as a value.
      if (value == "absent") {
        payload.erase(field);
      } else {
        payload[field] = value;
      }
      EXPECT_EQ(run_handler(payload), required);
    }
  }
  // The required-field check must run before any key is made.
  EXPECT_FALSE(any_key_made());
}

TEST_F(BootstrapHandler, OnlyAnUnconvertiblePortFailsTheHandler) {
  // Port conversion comes before every other check: these payloads also lack the password, hold
  // empty fields or hold non-text values, yet each one throws instead of answering with a record.
  // Null is not accepted as a port either.
  const Json cases[] = {
      // No reply at all for an unconvertible port, even with the password missing.
      {{"host", "h"}, {"user", "u"}, {"port", "twenty-two"}},
      {{"host", ""}, {"user", ""}, {"password", ""}, {"port", Json::array()}},
      {{"host", 5}, {"user", "u"}, {"password", 7}, {"port", nullptr}},
  };
  for (const Json& payload : cases) {
    SCOPED_TRACE(payload.dump());
    EXPECT_THROW(run_handler(payload), json::PayloadError);
  }
  EXPECT_FALSE(any_key_made());
}

// A field of the wrong type is answered with a record, still under reason connect_failed, whose
// error is the PayloadError text prefixed by "InvalidPayload: ".
TEST_F(BootstrapHandler, FieldsThatAreNotTextAnswerWithoutKeyOrContact) {
  const auto unforeseen = [](const char* field) {
    return Json{{"ok", false},
                {"reason", "connect_failed"},
                {"error", std::string("InvalidPayload: payload field ") + field + " is not a string"}};
  };
  const Json required{{"ok", false},
                      {"reason", "connect_failed"},
                      {"error", "host, user and password are all required for bootstrap"}};
  const Json full{{"host", "127.0.0.1"}, {"user", "u"}, {"password", "pw"}, {"port", 1}};
  const auto with = [&](const char* field, const Json& value) {
    Json payload = full;
    payload[field] = value;
    return payload;
  };
  const struct {
    Json payload;
    Json record;
  } cases[] = {
      {with("password", 123456), unforeseen("password")},
      {with("password", Json::array({"pw"})), unforeseen("password")},
      {with("host", 5), unforeseen("host")},
      {with("user", Json::object({{"name", "u"}})), unforeseen("user")},
      {with("user", false), unforeseen("user")},
      {with("cluster_name", 7), unforeseen("cluster_name")},
      // An empty required field is answered first, whatever the others hold.
      {Json{{"host", ""}, {"user", 5}, {"password", 123456}}, required},
      // A payload that is not an object holds no fields.
      {Json::array({"127.0.0.1", "u", "pw"}), required},
      {Json("host=127.0.0.1"), required},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    const Json record = run_handler(c.payload);
    EXPECT_EQ(record, c.record);
    // Besides the exact record, the dump is searched for the numeric password, so a non-text
    // password is never echoed back.
    EXPECT_EQ(record.dump().find("123456"), std::string::npos) << "the password is never part of a record";
  }
  EXPECT_FALSE(any_key_made());
}

// Each single quote in the key closes the shell quoting, inserts a double-quoted quote and reopens
// it, so it's becomes it'"'"'s. grep -Fqx matches the key as a fixed whole line, so running the
// script twice appends the key only once.
TEST(InstallationScript, FiveLinesWithTheKeyQuotedOnce) {
  EXPECT_EQ(detail::installation_script("ssh-ed25519 AAAA it's-me"),
            "set -e\n"
            "mkdir -p ~/.ssh && chmod 700 ~/.ssh\n"
            "touch ~/.ssh/authorized_keys && chmod 600 ~/.ssh/authorized_keys\n"
            "grep -Fqx 'ssh-ed25519 AAAA it'\"'\"'s-me' ~/.ssh/authorized_keys || "
            "echo 'ssh-ed25519 AAAA it'\"'\"'s-me' >> ~/.ssh/authorized_keys\n"
            "echo OK\n");
}

// The expected reason is install_failed rather than a connection or library reason, so, as these
// expectations require, the public key is read before host h is contacted.
TEST_F(BootstrapHandler, UnreadablePublicKeyIsAnInstallFailure) {
  const struct {
    const char* name;
    void (*spoil)(const fs::path&);
  } cases[] = {
      {"a directory", [](const fs::path& file) { fs::create_directory(file); }},
      {"not UTF-8", [](const fs::path& file) { std::ofstream(file) << "ssh-ed25519 \xFF\xFE\n"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This is the same identity (halde, u, h) that the sync call derives, so the spoiled file is
    // the one it reads. Because both paths exist, no new pair replaces it.
    const KeyPaths key = ensure_local_ssh_key("halde", "ed25519", "u", "h");
    fs::remove(key.public_key);
    // The public file is replaced either by a directory or by bytes that are not valid UTF-8.
    c.spoil(key.public_key);

    const Json record = detail::bootstrap_passwordless_ssh_sync("h", "u", 22, Secret("pw"), "halde");

    EXPECT_EQ(record["ok"], false);
    EXPECT_EQ(record["reason"], "install_failed");
    EXPECT_EQ(record["error"].get<std::string>().rfind("could not read public key: ", 0), 0u) << record.dump(2);
    EXPECT_EQ(record["private_key"], key.private_key);
    EXPECT_EQ(record["public_key"], key.public_key);
    // Exactly five members: ok, reason, error and both key paths, with no public_key_text and no
    // messages.
    EXPECT_EQ(record.size(), 5u) << record.dump(2);
    // remove_all is used because the spoiled public path may be a directory. Deleting the private
    // file too makes the next case generate a fresh pair.
    fs::remove_all(key.public_key);
    fs::remove(key.private_key);
  }
}

}  // namespace
}  // namespace norvane::credentials

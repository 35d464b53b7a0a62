#include "norvane/credentials/keys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "norvane/process/files.h"
#include "support/scoped_env.h"

namespace norvane::credentials {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::read_file;

TEST(KeysWindows, KeyDirectoryAndPrivateKeyAdmitTheUserAndSystemOnly) {
  TempDir dir;
  // ssh-keygen on PATH is the helper program, which writes a stand-in pair.
  fs::create_directories(dir.path() / "bin");
  fs::copy_file(RUNNER_HELPER, dir.path() / "bin" / "ssh-keygen.exe");
  ScopedEnv path("PATH", (dir.path() / "bin").string());
  ScopedEnv home("HOME", (dir.path() / "home").string());

  const KeyPaths keys = ensure_local_ssh_key("halde", "ed25519", "ana", "login.example");
  const fs::path key_dir = dir.path() / "home" / ".ssh" / "norvane";
  EXPECT_EQ(fs::path(keys.private_key).parent_path(), key_dir);
  EXPECT_EQ(read_file(keys.public_key).rfind("ssh-ed25519 ", 0), 0U);
  std::string description;
  EXPECT_FALSE(process::readable_by_others(key_dir, description)) << description;
  EXPECT_FALSE(process::readable_by_others(keys.private_key, description)) << description;

  // The pair is made once: a second call finds it (the helper would refuse
  // to write over it).
  const KeyPaths again = ensure_local_ssh_key("halde", "ed25519", "ana", "login.example");
  EXPECT_EQ(again.private_key, keys.private_key);
}

}  // namespace
}  // namespace norvane::credentials

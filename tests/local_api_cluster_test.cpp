// The local API's SSH, rsync, Slurm and log routes against the loopback
// cluster's sshd and Slurm, with ssh using the workstation user's own key (a
// key of a temporary home here), as the API leaves key choice to ssh.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "norvane/json/wire.h"
#include "norvane/localapi/handlers.h"
#include "norvane/text/quote.h"
#include "support/cluster.h"
#include "support/http_client.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::post_json;

/// Waits for the ssh session that runs it to go away, for at most 30 s, and
/// writes nothing: a remote command that does not linger after a time-out.
constexpr const char* WAIT_FOR_DISCONNECT =
    "for i in $(seq 150); do kill -0 $PPID 2>/dev/null || exit; sleep 0.2; done";

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// A directory under /tmp that the cluster's test account can read and
/// write (the cluster is this machine), removed at the end.
class SharedDir {
 public:
  SharedDir() {
    std::string pattern = "/tmp/norvane-localapi-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create " + pattern);
    path_ = pattern;
    fs::permissions(path_, fs::perms::all | fs::perms::sticky_bit);
  }
  ~SharedDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class LocalApiClusterTest : public testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    home_.emplace();
    home_->add_known_host(cluster().known_hosts_line());
    const fs::path key = home_->path() / ".ssh" / "id_ed25519";
    const std::string keygen = "ssh-keygen -q -t ed25519 -N '' -C norvane-localapi-test -f " + text::shell_quote(key.string());
    ASSERT_EQ(std::system(keygen.c_str()), 0);
    // ssh reads ~ from the account database: name the key and keep any agent out.
    std::ofstream(home_->path() / ".ssh" / "config", std::ios::app)
        << "IdentityFile \"" << key.string() << "\"\nIdentityAgent none\n";
    authorized_.emplace(cluster(), slurp(key.string() + ".pub"));
    api_.emplace();
  }

  Json post(const std::string& route, Json body) {
    body["host"] = cluster().host;
    body["user"] = cluster().user;
    body["port"] = cluster().port;
    auto reply = post_json(api_->port(), route, body);
    EXPECT_EQ(reply.status, 200) << route << ": " << reply.body;
    return reply.json();
  }

  std::string ssh_prefix() const {
    return "ssh -p " + std::to_string(cluster().port) +
           " -o BatchMode=yes -o StrictHostKeyChecking=accept-new " + cluster().user + "@" + cluster().host + " ";
  }

  bool has_slurm() const { return cluster().values.contains("SLURM_NODE"); }

  std::optional<testing::SshTestHome> home_;
  std::optional<testing::AuthorizedKey> authorized_;
  std::optional<testing::ServedLocalApi> api_;
  SharedDir shared_;
};

TEST_F(LocalApiClusterTest, SshRunUsesTheUsersOwnKeyAndReportsTheArgumentList) {
  Json reply = post("/ssh-run", {{"command", "echo \"$(whoami)\"; echo err >&2; exit 4"}});
  EXPECT_EQ(reply, (Json{{"ok", false},
                         {"returncode", 4},
                         {"stdout", cluster().user + "\n"},
                         {"stderr", "err\n"},
                         {"command", ssh_prefix() + R"cmd('echo "$(whoami)"; echo err >&2; exit 4')cmd"}}));

  Json timed_out = post("/ssh-run", {{"command", WAIT_FOR_DISCONNECT}, {"timeout", 1}});
  EXPECT_EQ(timed_out["returncode"], -1);
  EXPECT_EQ(timed_out["stderr"], "SSH command timed out");
  EXPECT_EQ(timed_out["stdout"], "");
}

TEST_F(LocalApiClusterTest, RsyncCopiesBothWays) {
  const fs::path local = home_->path() / "outbound";
  fs::create_directories(local / "sub");
  std::ofstream(local / "sub" / "data.txt") << "payload\n";
  const std::string remote = (shared_.path() / "remote").string();

  // A trailing slash copies the directory's contents, as rsync reads it.
  Json upload = post("/rsync-upload", {{"local_path", local.string() + "/"}, {"remote_path", remote}});
  EXPECT_EQ(upload["ok"], true) << upload;
  EXPECT_EQ(upload["command"], "rsync -az -e " +
                                   text::shell_quote("ssh -p " + std::to_string(cluster().port) +
                                                     " -o BatchMode=yes -o StrictHostKeyChecking=accept-new") +
                                   " " + local.string() + "/ " + cluster().user + "@" + cluster().host + ":" + remote);
  EXPECT_EQ(slurp(fs::path(remote) / "sub" / "data.txt"), "payload\n");

  const fs::path back = home_->path() / "inbound";
  Json download = post("/rsync-download", {{"remote_path", remote + "/sub"}, {"local_path", back.string()}});
  EXPECT_EQ(download["ok"], true) << download;
  EXPECT_EQ(slurp(back / "sub" / "data.txt"), "payload\n");

  Json missing = post("/rsync-download", {{"remote_path", remote + "/absent"}, {"local_path", back.string()}});
  EXPECT_EQ(missing["ok"], false);
  EXPECT_NE(missing["returncode"], 0);
}

TEST_F(LocalApiClusterTest, TailLogClampsLinesAndPrintsHostileNamesLiterally) {
  const fs::path log = shared_.path() / "run.log";
  {
    std::ofstream out(log);
    for (int i = 1; i <= 600; ++i) out << "line " << i << "\n";
  }
  auto lines_after_header = [](const Json& reply) {
    const std::string text = reply["stdout"];
    const auto header = text.find("--- tail ---\n");
    return header == std::string::npos ? -1 : static_cast<int>(std::count(text.begin() + header, text.end(), '\n')) - 1;
  };
  const std::pair<std::optional<int>, int> clamps[] = {{std::nullopt, 120}, {0, 1}, {-3, 1}, {10000, 500}, {7, 7}};
  for (auto [asked, expected] : clamps) {
    Json body = {{"remote_file", log.string()}};
    if (asked) body["nlines"] = *asked;
    Json reply = post("/tail-log", body);
    EXPECT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(lines_after_header(reply), expected) << (asked ? *asked : -999);
    EXPECT_TRUE(reply["stdout"].get<std::string>().starts_with("[connector] file: " + log.string() + "\n"));
    EXPECT_TRUE(reply["stdout"].get<std::string>().ends_with("line 600\n"));
  }

  // Names without a slash, so that both branches can be seen in one
  // directory; a command in them would run in the account's home.
  const fs::path marker = fs::path(cluster().authorized_keys).parent_path().parent_path() / "norvane-localapi-ran";
  const std::string touch = "touch norvane-localapi-ran";
  for (const std::string& name : {std::string("my log 'quoted'.txt"), "$(" + touch + ").log", "`" + touch + "`",
                                  "x\"; " + touch + "; \"", "a\n" + touch, std::string("$HOME")}) {
    const std::string path = (shared_.path() / name).string();
    Json missing = post("/tail-log", {{"remote_file", path}});
    EXPECT_EQ(missing["ok"], true) << missing;
    const std::string text = missing["stdout"];
    EXPECT_TRUE(text.starts_with("[connector] log file not found: " + path + "\n[connector] parent directory:\n"))
        << text;
    EXPECT_NE(text.find("run.log"), std::string::npos) << "listing of the parent directory: " << text;

    std::ofstream(path) << "only line\n";
    Json found = post("/tail-log", {{"remote_file", path}});
    EXPECT_EQ(found["stdout"], "[connector] file: " + path + "\n--- tail ---\nonly line\n");
    fs::remove(path);
  }
  EXPECT_FALSE(fs::exists(marker));
}

// Job ids and script paths reach the cluster as one quoted word, with or
// without Slurm there: nothing in them runs.
TEST_F(LocalApiClusterTest, SlurmRoutesSendHostileWordsQuoted) {
  const fs::path marker = shared_.path() / "ran";
  const std::string hostile = "1 $(touch " + marker.string() + ") `touch " + marker.string() + "` ' \"";
  Json status = post("/slurm-status", {{"jobid", hostile}});
  EXPECT_EQ(status["command"], ssh_prefix() + text::shell_quote(localapi::slurm_status_command(hostile)));
  Json cancel = post("/slurm-cancel", {{"jobid", hostile}});
  EXPECT_EQ(cancel["command"], ssh_prefix() + text::shell_quote(localapi::slurm_cancel_command(hostile)));
  EXPECT_EQ(cancel["ok"], false) << cancel;
  Json submit = post("/slurm-submit", {{"remote_script", hostile}});
  EXPECT_EQ(submit["ok"], false);
  EXPECT_EQ(submit["jobid"], nullptr);
  EXPECT_EQ(submit["submitted"], false);
  EXPECT_EQ(submit.size(), 7u);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(LocalApiClusterTest, SlurmSubmitStatusAndCancel) {
  if (!has_slurm()) {
    const std::string why = "the loopback cluster runs no Slurm (no SLURM_NODE in its facts)";
    if (testing::running_under_ci()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  const fs::path script = shared_.path() / "job script.sh";
  std::ofstream(script) << "#!/bin/bash\n#SBATCH --output=/dev/null\n#SBATCH --job-name=norvane-localapi\nsleep 120\n";
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

  Json submit = post("/slurm-submit", {{"remote_script", script.string()}});
  ASSERT_EQ(submit["ok"], true) << submit;
  ASSERT_TRUE(submit["jobid"].is_string()) << submit;
  const std::string jobid = submit["jobid"];
  EXPECT_EQ(submit["submitted"], true);
  EXPECT_EQ(jobid.find_first_not_of("0123456789"), std::string::npos) << jobid;
  EXPECT_EQ(submit["stdout"], "Submitted batch job " + jobid + "\n");

  Json status = post("/slurm-status", {{"jobid", jobid}});
  EXPECT_EQ(status["ok"], true) << status;
  EXPECT_NE(status["stdout"].get<std::string>().find(jobid), std::string::npos) << status;
  EXPECT_NE(status["stdout"].get<std::string>().find("norvane-localapi"), std::string::npos) << status;

  Json cancel = post("/slurm-cancel", {{"jobid", jobid}});
  EXPECT_EQ(cancel["ok"], true) << cancel;
  EXPECT_EQ(cancel["command"], ssh_prefix() + "'scancel -- " + jobid + "'");
}

// Relative names (counted from the account's home) that start with "-" stay
// names: the log is tailed, the missing one's parent directory is listed, the
// script is submitted, and a job id that reads like an option cancels nothing.
TEST_F(LocalApiClusterTest, NamesStartingWithADashAreNotOptions) {
  const fs::path home = fs::path(cluster().authorized_keys).parent_path().parent_path();
  std::string pattern = (home / "-norvane-localapi-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << pattern;
  const fs::path dir = pattern;
  struct Removed {
    fs::path dir;
    ~Removed() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } removed{dir};
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  const std::string relative = dir.filename().string();
  ASSERT_TRUE(relative.starts_with("-"));
  std::ofstream(dir / "run.log") << "first\nlast\n";

  Json found = post("/tail-log", {{"remote_file", relative + "/run.log"}, {"nlines", 1}});
  EXPECT_EQ(found["stdout"], "[connector] file: " + relative + "/run.log\n--- tail ---\nlast\n") << found;
  Json missing = post("/tail-log", {{"remote_file", relative + "/absent.log"}});
  EXPECT_EQ(missing["ok"], true) << missing;
  EXPECT_NE(missing["stdout"].get<std::string>().find("run.log"), std::string::npos)
      << "listing of " << relative << ": " << missing;

  if (!has_slurm()) return;
  const fs::path script = dir / "job.sh";
  std::ofstream(script) << "#!/bin/bash\n#SBATCH --output=/dev/null\n#SBATCH --job-name=norvane-localapi-dash\nsleep 120\n";
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  Json submit = post("/slurm-submit", {{"remote_script", relative + "/job.sh"}});
  ASSERT_EQ(submit["submitted"], true) << submit;
  Json option_like = post("/slurm-cancel", {{"jobid", "--help"}});
  EXPECT_EQ(option_like["ok"], false) << option_like;
  EXPECT_EQ(post("/slurm-cancel", {{"jobid", submit["jobid"]}})["ok"], true);
}

}  // namespace
}  // namespace norvane

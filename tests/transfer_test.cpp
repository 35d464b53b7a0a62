// "rsync-upload", "rsync-download", "slurm-submit", "stage-archive" and
// "fetch-archive" against the loopback cluster: real sshd, rsync, tar and
// Slurm on the far side, archives checked with the system's own tar.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "norvane/commands/archive.h"
#include "norvane/commands/shell.h"
#include "norvane/commands/transfer.h"
#include "norvane/credentials/keys.h"
#include "norvane/json/wire.h"
#include "norvane/process/runner.h"
#include "norvane/text/base64.h"
#include "norvane/text/quote.h"
#include "support/cluster.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using json::Json;
using Handler = boost::asio::awaitable<Json> (*)(const Json&);

// The key name for ensure_local_ssh_key and the cluster_name of every payload.
constexpr const char* CLUSTER_NAME = "loopback";

// A file that cannot be opened gives an empty string.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write(const fs::path& file, const std::string& bytes) {
  // Parents are made first, so a nested path such as up/<name> is written in one call.
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// A fixed seed gives the same bytes on every run; each byte is the low 8 bits of one mt19937 draw.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

// Drives one handler on a private io_context: run() returns when the handler is done, and get()
// returns its record or rethrows what it threw.
Json run(Handler handler, const Json& payload) {
  boost::asio::io_context io;
  auto record = boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<Json> { co_return co_await handler(payload); }, boost::asio::use_future);
  io.run();
  return record.get();
}

/// Runs a local shell script; its standard output.
std::string local_shell(const std::string& script) {
  const process::RunOutcome outcome =
      process::detail::run({"bash", "-c", script}, std::chrono::seconds(120), process::StdinMode::Null);
  // On a nonzero exit a failure is recorded with the script and its stderr, but stdout is still
  // returned for the caller's comparison.
  EXPECT_EQ(outcome.returncode, 0) << script << "\n" << outcome.stderr_text;
  return outcome.stdout_text;
}

std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  // Keys come in the order the record yields them, so comparing with a vector also checks their
  // order.
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  return keys;
}

// STEP_KEYS is the record of a step that ran a command; an upload record stops one key short,
// which is why the upload test uses end() - 1. FAILURE_KEYS is the record of a failure before any
// command ran.
const std::vector<std::string> STEP_KEYS = {"ok", "returncode", "stdout", "stderr", "command", "stage"};
const std::vector<std::string> FAILURE_KEYS = {"ok", "stage", "error"};

/// "sha256  ./path" of every regular file under the working directory of a
/// shell, sorted: the same listing on both sides compares two trees.
constexpr const char* HASH_TREE = "find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum";

/// Like HASH_TREE, with every name and link target in hexadecimal, so that
/// names that are not UTF-8 compare byte for byte: "{name} {sha256}" for a
/// file, "{name} -> {target}" for a symbolic link.
constexpr const char* HEX_TREE =
    "hex() { od -An -tx1 | tr -d ' \\n'; }; "
    "find . \\( -type f -o -type l \\) -print0 | LC_ALL=C sort -z | while IFS= read -r -d '' f; do "
    "if [ -L \"$f\" ]; then what=\"-> $(readlink -- \"$f\" | hex)\"; "
    "else what=$(sha256sum < \"$f\" | cut -c1-64); fi; "
    "printf '%s %s\\n' \"$(printf %s \"$f\" | hex)\" \"$what\"; done";

/// `bytes` as a printf format that prints them: octal escapes for everything
/// but letters, digits and a few safe marks, so the text stays ASCII.
std::string printf_format(const std::string& bytes) {
  std::string format;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // isalnum gets the byte as unsigned char, as it requires for values above 127.
    if (std::isalnum(byte) || std::string_view("._-/ ").find(c) != std::string_view::npos) {
      format += c;
    } else {
      char escape[8];
      // %03o always gives three digits, so a digit that follows can never join the escape. For
      // example 0xE9 (233) becomes \351, and a quote or $ is escaped too, which keeps the text
      // literal inside printf's single-quoted argument.
      std::snprintf(escape, sizeof escape, "\\%03o", byte);
      format += escape;
    }
  }
  return format;
}

class TransferTest : public testing::ClusterTest {
 protected:
  void SetUp() override {
    testing::ClusterTest::SetUp();
    // An early return leaves home_ null, and TearDown keys its remote cleanup on home_.
    if (IsSkipped() || HasFatalFailure()) return;
    home_ = std::make_unique<testing::SshTestHome>();
    home_->add_known_host(cluster().known_hosts_line());
    const auto key = credentials::ensure_local_ssh_key(CLUSTER_NAME, "ed25519", cluster().user, cluster().host);
    authorized_ = std::make_unique<testing::AuthorizedKey>(cluster(), slurp(key.public_key));
    // Every temporary directory of the handlers lands here, to check it is gone.
    temp_ = std::make_unique<testing::TempDir>();
    // Made after temp_ and reset before it, so TMPDIR is restored while its directory still
    // exists.
    tmpdir_ = std::make_unique<testing::ScopedEnv>("TMPDIR", temp_->path().string());
    // The pid and test name keep runs and tests apart, e.g.
    // <CLUSTER_HOME>/xfer-4242-StageReportsTheStepThatFailed.
    base_ = cluster().values.at("CLUSTER_HOME") + "/xfer-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  void TearDown() override {
    if (home_) {
      EXPECT_TRUE(fs::is_empty(temp_->path())) << "a temporary directory was left behind";
      // The cleanup runs through ssh-run, so it must come before the key and SSH home are reset
      // below.
      remote("rm -rf -- " + text::shell_quote(base_));
    }
    tmpdir_.reset();
    temp_.reset();
    authorized_.reset();
    home_.reset();
  }

  Json with_identity(Json payload) const {
    payload["host"] = cluster().host;
    payload["user"] = cluster().user;
    payload["port"] = cluster().port;
    payload["cluster_name"] = CLUSTER_NAME;
    return payload;
  }

  /// One remote shell command through "ssh-run"; its record.
  Json remote(const std::string& command) const {
    // The record comes back whatever the exit status, so cleanup calls that may fail use this
    // directly.
    return run(commands::run_ssh, with_identity({{"command", command}, {"timeout", 60}}));
  }

  /// The standard output of a remote command that must succeed.
  std::string remote_output(const std::string& command) const {
    const Json record = remote(command);
    // stdout is still returned when the check fails, so the caller's comparison also reports.
    EXPECT_EQ(record["returncode"], 0) << command << "\n" << record.dump(2);
    return record["stdout"].get<std::string>();
  }

  /// Decodes a fetched archive with the system's base64 and unpacks it with
  /// the system's tar into a new local directory.
  fs::path unpack(const Json& record, const std::string& name) const {
    const fs::path b64 = local_.path() / (name + ".b64");
    const fs::path out = local_.path() / name;
    write(b64, record.at("archive_b64").get<std::string>());
    fs::create_directories(out);
    // The .tar.gz stays beside the output directory; only the .b64 file is removed afterwards.
    local_shell("base64 -d < " + text::shell_quote(b64.string()) + " > " + text::shell_quote(out.string() + ".tar.gz") +
                " && tar -xzf " + text::shell_quote(out.string() + ".tar.gz") + " -C " + text::shell_quote(out.string()));
    fs::remove(b64);
    return out;
  }

  std::unique_ptr<testing::SshTestHome> home_;
  std::unique_ptr<testing::AuthorizedKey> authorized_;
  std::unique_ptr<testing::TempDir> temp_;
  std::unique_ptr<testing::ScopedEnv> tmpdir_;
  // A direct member, so it exists for the whole test even when SetUp returns early.
  testing::TempDir local_;
  std::string base_;
};

TEST_F(TransferTest, RsyncBothWaysKeepsNamesThatAShellWouldRead) {
  // The name has a leading dash, a $(...) and both kinds of quotes, so any shell or option parsing
  // along the way would split it, run the touch or read an option.
  const std::string name = "-x $(touch pwned) q's \"d\"";
  const std::string bytes = random_bytes(70'000, 3);
  write(local_.path() / "up" / name, bytes);
  // A remote path starting with "-", relative to the login directory.
  const std::string remote_dir = "-" + fs::path(base_).filename().string() + " $(touch pwned) 'q'";

  // The trailing slash on local_path copies the contents of up/, not up itself, into remote_dir.
  const Json up = run(commands::run_rsync_upload,
                      with_identity({{"local_path", (local_.path() / "up").string() + "/"}, {"remote_path", remote_dir + "/"}}));
  EXPECT_EQ(up["ok"], true) << up.dump(2);
  // An upload record has no stage key: STEP_KEYS without its last entry.
  EXPECT_EQ(keys_of(up), std::vector<std::string>(STEP_KEYS.begin(), STEP_KEYS.end() - 1));
  // The recorded command separates options from paths with --.
  EXPECT_NE(up["command"].get<std::string>().find(" -- "), std::string::npos);
  // The ./ keeps cat from reading the leading dash as an option; the file must hash the same on
  // both sides.
  EXPECT_EQ(remote_output("cat -- ./" + text::shell_quote(remote_dir + "/" + name) + " | sha256sum"),
            local_shell("sha256sum < " + text::shell_quote((local_.path() / "up" / name).string())));
  // Run in the login directory, which is also remote_dir's parent, so a touch run by any shell
  // along the way would have left the file here.
  EXPECT_EQ(remote_output("test -e pwned && echo injected || echo clean"), "clean\n");

  const Json down = run(commands::run_rsync_download,
                        with_identity({{"remote_path", remote_dir + "/"}, {"local_path", (local_.path() / "down").string()}}));
  EXPECT_EQ(down["ok"], true) << down.dump(2);
  EXPECT_EQ(slurp(local_.path() / "down" / name), bytes);
  // Outside base_, so TearDown's removal would not catch it.
  remote("rm -rf -- ./" + text::shell_quote(remote_dir));

  // A local path starting with "-" is a path for rsync, never an option.
  const Json odd = run(commands::run_rsync_upload,
                       with_identity({{"local_path", "-no-such-local-file"}, {"remote_path", base_ + "/"}}));
  EXPECT_EQ(odd["ok"], false);
  // rsync's exit code 23 is its partial-transfer error, and the stderr that names the file shows
  // rsync looked for it as a path.
  EXPECT_EQ(odd["returncode"], 23) << odd.dump(2);
  EXPECT_NE(odd["stderr"].get<std::string>().find("-no-such-local-file"), std::string::npos);
}

TEST_F(TransferTest, StageSubmitAndFetchARealJob) {
  // Inputs: a job script, a hidden file and a binary, packed by the system tar
  // and sent as Base64 broken into lines, as mail-style encoders write it.
  const std::string run_dir = base_ + "/run dir";
  const fs::path inputs = local_.path() / "inputs";
  // The job's log goes to the directory sbatch ran in, the login directory.
  write(inputs / "job.sh", "#!/bin/bash\ncd " + text::shell_quote(run_dir) +
                                "\nmkdir -p out\necho \"job $SLURM_JOB_ID\"\nsha256sum data.bin > out/sum.txt\n");
  write(inputs / ".hidden", "hidden\n");
  write(inputs / "data.bin", random_bytes(1'500'000, 5));
  // The system tar packs the inputs, so staging is checked against an archive the library did not
  // make.
  local_shell("cd " + text::shell_quote(inputs.string()) + " && tar -czf ../run1.tar.gz job.sh .hidden data.bin");
  std::string wrapped;
  const std::string b64 = text::base64_encode(slurp(local_.path() / "run1.tar.gz"));
  // Each 76-character slice ends in CRLF, the last and shorter one too, so staging has to skip the
  // line breaks when it decodes.
  for (std::size_t i = 0; i < b64.size(); i += 76) wrapped += b64.substr(i, 76) + "\r\n";

  // Despite the inputs/ prefix in archive_name and the trailing // on remote_dir, the files must
  // land directly in run_dir, where the hashes below are taken.
  const Json staged = run(commands::run_stage_archive,
                          with_identity({{"archive_name", "inputs/run1.tar.gz"}, {"archive_b64", wrapped},
                                         {"remote_dir", run_dir + "//"}}));
  ASSERT_EQ(staged["ok"], true) << staged.dump(2);
  EXPECT_EQ(keys_of(staged), STEP_KEYS);
  // A success still names the step that ran last.
  EXPECT_EQ(staged["stage"], "extract_archive");
  EXPECT_NE(staged["stdout"].get<std::string>().find("run1.tar.gz"), std::string::npos) << staged.dump(2);
  EXPECT_NE(staged["stdout"].get<std::string>().find("job.sh"), std::string::npos);
  EXPECT_EQ(remote_output("cd " + text::shell_quote(run_dir) + " && sha256sum job.sh .hidden data.bin"),
            local_shell("cd " + text::shell_quote(inputs.string()) + " && sha256sum job.sh .hidden data.bin"));

  const Json submitted =
      run(commands::run_slurm_submit, with_identity({{"remote_script", run_dir + "/job.sh"}, {"timeout", 60}}));
  ASSERT_EQ(submitted["ok"], true) << submitted.dump(2);
  EXPECT_EQ(keys_of(submitted),
            (std::vector<std::string>{"ok", "returncode", "stdout", "stderr", "command", "jobid", "submitted"}));
  const std::string job_id = submitted["jobid"].get<std::string>();
  EXPECT_EQ(submitted["stdout"], "Submitted batch job " + job_id + "\n");
  EXPECT_EQ(submitted["submitted"], true);
  // The pattern is a single quote written inside a single-quoted string, so the quoted script path
  // sits inside a second, outer layer of quoting.
  EXPECT_NE(submitted["command"].get<std::string>().find("'sbatch -- '\"'\"'"), std::string::npos)
      << "the script path with its blank travels single-quoted: " << submitted["command"];

  std::string state;
  // Up to 120 queries half a second apart, about a minute. -n, -X and -P drop the header, the job
  // steps and the padding, so a finished job prints exactly COMPLETED and a newline.
  for (int i = 0; i < 120 && state != "COMPLETED\n"; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state = remote_output("sacct -n -X -P -o State -j " + job_id);
  }
  ASSERT_EQ(state, "COMPLETED\n");

  const std::string job_log = "slurm-" + job_id + ".out";
  // A relative remote_path is resolved from the login directory, and the trailing / on local_path
  // puts the log inside local_ under its own name.
  const Json log = run(commands::run_rsync_download,
                       with_identity({{"remote_path", job_log}, {"local_path", local_.path().string() + "/"}}));
  // Removed before the checks; it lies in the login directory, outside base_, so TearDown would
  // not remove it.
  remote("rm -f " + job_log);
  EXPECT_EQ(log["ok"], true) << log.dump(2);
  EXPECT_EQ(slurp(local_.path() / job_log), "job " + job_id + "\n");

  // Even with trailing slashes, the names in the archive must be relative to run_dir, as the hash
  // comparison below requires.
  const Json fetched = run(commands::run_fetch_archive, with_identity({{"remote_path", run_dir + "///"}}));
  // Cut to 2000 characters, since a success record holds the whole archive in Base64.
  ASSERT_EQ(fetched["ok"], true) << fetched.dump(2).substr(0, 2000);
  EXPECT_EQ(keys_of(fetched),
            (std::vector<std::string>{"ok", "stage", "archive_name", "archive_b64", "stdout", "stderr"}));
  EXPECT_EQ(fetched["stage"], "fetch_archive");
  EXPECT_EQ(fetched["archive_name"], "outputs.tar.gz");
  const fs::path out = unpack(fetched, "fetched");
  // Every file of the remote tree, byte for byte: inputs, the staged archive
  // and what the job wrote.
  const std::string remote_hashes = remote_output("cd " + text::shell_quote(run_dir) + " && " + HASH_TREE);
  EXPECT_NE(remote_hashes.find("./out/sum.txt"), std::string::npos);
  // The same sorted listing locally shows the archive holds every file with the same bytes,
  // including the hidden file and the staged archive.
  EXPECT_EQ(local_shell("cd " + text::shell_quote(out.string()) + " && " + HASH_TREE), remote_hashes);
}

TEST_F(TransferTest, StageFailuresStopBeforeTheRemoteSteps) {
  struct Case {
    const char* what;
    std::string archive_name;
    std::string archive_b64;
    std::string error_start;
  };
  // Three malformed Base64 inputs and four archive names without a usable last component; each
  // must be rejected before any remote step.
  const Case cases[] = {
      {"non-ASCII", "a.tar.gz", "Zm9v\xc3\xa9", "Base64Error: "},
      {"missing pad", "a.tar.gz", "Zm8", "Base64Error: "},
      {"lone trailing character", "a.tar.gz", "Zm9vY", "Base64Error: "},
      {"empty last component", "inputs/", "Zm9v", "ArchiveNameError: "},
      {"dot", "inputs/.", "Zm9v", "ArchiveNameError: "},
      {"dot dot", "..", "Zm9v", "ArchiveNameError: "},
      {"empty name", "", "Zm9v", "ArchiveNameError: "},
  };
  for (const auto& c : cases) {
    const Json record = run(commands::run_stage_archive,
                            with_identity({{"archive_name", c.archive_name}, {"archive_b64", c.archive_b64},
                                           {"remote_dir", base_ + "/never"}}));
    // No returncode or command keys: nothing was run.
    EXPECT_EQ(keys_of(record), FAILURE_KEYS) << c.what << record.dump(2);
    EXPECT_EQ(record["ok"], false) << c.what;
    EXPECT_EQ(record["stage"], commands::FAILURE_STAGE) << c.what;
    // rfind with position 0 is a starts-with test.
    EXPECT_EQ(record["error"].get<std::string>().rfind(c.error_start, 0), 0u) << c.what << record.dump(2);
    // Checked after each case, so every rejected input is shown to leave no temporary directory.
    EXPECT_TRUE(fs::is_empty(temp_->path())) << c.what;
  }
  // The directory never appeared on the cluster, so no remote step ran for any case.
  EXPECT_EQ(remote_output("test -e " + text::shell_quote(base_ + "/never") + " && echo exists || echo absent"),
            "absent\n");
}

TEST_F(TransferTest, StageReportsTheStepThatFailed) {
  // The remote directory cannot be created under a file: no upload follows.
  remote("mkdir -p " + text::shell_quote(base_) + " && echo > " + text::shell_quote(base_ + "/file"));
  // base_/file is a regular file, so base_/file/sub cannot be created.
  const Json mkdir_failed = run(commands::run_stage_archive,
                                with_identity({{"archive_name", "a.tar.gz"}, {"archive_b64", "Zm9v"},
                                               {"remote_dir", base_ + "/file/sub"}}));
  EXPECT_EQ(keys_of(mkdir_failed), STEP_KEYS) << mkdir_failed.dump(2);
  // The record still has STEP_KEYS because mkdir ran as a command; it is the first step, so
  // nothing was uploaded.
  EXPECT_EQ(mkdir_failed["stage"], "mkdir_remote_dir");
  EXPECT_EQ(mkdir_failed["ok"], false);

  // An empty archive arrives as an empty file, and tar refuses it.
  const Json empty = run(commands::run_stage_archive,
                         with_identity({{"archive_name", "empty.tar.gz"}, {"archive_b64", ""},
                                        {"remote_dir", "xfer-relative-" + std::to_string(::getpid())}}));
  // Empty Base64 decodes to zero bytes and is accepted, so the upload succeeds and only extraction
  // fails.
  EXPECT_EQ(keys_of(empty), STEP_KEYS) << empty.dump(2);
  EXPECT_EQ(empty["stage"], "extract_archive");
  EXPECT_EQ(empty["ok"], false);
  // The relative directory was made under the login directory and holds the file.
  EXPECT_EQ(remote_output("wc -c < xfer-relative-" + std::to_string(::getpid()) + "/empty.tar.gz"), "0\n");
  // Outside base_, so TearDown would not remove it.
  remote("rm -rf xfer-relative-" + std::to_string(::getpid()));
}

// Researchers' trees hold names in every script, and a name on Linux is any
// bytes: fetched and staged again, each keeps its bytes.
TEST_F(TransferTest, ArchivesCarryNamesInEveryScriptAndAnyBytes) {
  const std::string long_dir = "\xD0\xBE\xD1\x87\xD0\xB5\xD0\xBD\xD1\x8C-long-directory-"
                               "\xE9\x95\xBF\xE3\x81\x84\xE5\x90\x8D\xE5\x89\x8D";  // очень…長い名前
  const std::vector<std::string> files = {
      "r\xC3\xA9sum\xC3\xA9.txt",                                      // résumé
      "re\xCC\x81sume\xCC\x81 decomposed.txt",                          // e + combining acute
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E/\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF.csv",  // 日本語/データ.csv
      "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC \xD7\xA2\xD7\x91\xD7\xA8\xD7\x99\xD7\xAA.txt",
      "\xF0\x9F\x98\x80 emoji \xF0\x9F\x8E\x89.txt",                      // 😀 🎉
      long_dir + "/" + long_dir + "/" + long_dir + "/\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB.dat",
      "latin1-caf\xE9.txt",                                               // ISO 8859-1, not UTF-8
      "bytes-\xFF\xFE\x80.bin",
      "dir-\xC0\xAF/inner.txt",
  };
  // files[5] nests long_dir three times, so its path passes 100 bytes, the longest name a plain
  // ustar header holds.
  ASSERT_GT(files[5].size(), 100u);
  const std::string tree = base_ + "/names";
  // set -e stops at the first failing command, so remote_output's exit-status check covers every
  // file.
  std::string script = "set -e; mkdir -p " + text::shell_quote(tree) + "; cd " + text::shell_quote(tree) + "; ";
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Names reach the remote shell only as printf octal escapes, so the shell parses no byte of
    // them; dirname makes any parent directory first.
    script += "f=$(printf '" + printf_format(files[i]) + "'); mkdir -p -- \"$(dirname -- \"$f\")\"; ";
    // Each file's content holds its index, so two files whose names collapsed into one would not
    // hash the same.
    script += "printf 'content " + std::to_string(i) + "\\n' > \"$f\"; ";
  }
  // Two symbolic links with odd names and targets, so the hex listing also compares link targets.
  script += "ln -s -- \"$(printf '" + printf_format(files[0]) + "')\" \"$(printf '" + printf_format("link-\xC3\xBC") + "')\"; ";
  script += "ln -s -- \"$(printf '" + printf_format(files[7]) + "')\" link-to-bytes";
  remote_output(script);
  const std::string listing = remote_output("cd " + text::shell_quote(tree) + " && " + HEX_TREE);
  // One line per file plus one per link, e.g. 9 files give 11; directories are not listed.
  ASSERT_EQ(std::count(listing.begin(), listing.end(), '\n'), static_cast<long>(files.size() + 2)) << listing;

  const Json fetched = run(commands::run_fetch_archive, with_identity({{"remote_path", tree}}));
  // The replace handler lets a record with non-UTF-8 bytes be printed instead of throwing.
  ASSERT_EQ(fetched["ok"], true) << fetched.dump(2, ' ', false, Json::error_handler_t::replace);
  // GNU tar in a UTF-8 locale unpacks every name and link target as it was.
  const fs::path archive = local_.path() / "names.tar.gz";
  // Decoded with the library's own base64_decode this time.
  write(archive, text::base64_decode(fetched["archive_b64"].get<std::string>()));
  const fs::path out = local_.path() / "names";
  fs::create_directories(out);
  local_shell("LC_ALL=C.UTF-8 tar -xzf " + text::shell_quote(archive.string()) + " -C " + text::shell_quote(out.string()));
  // The same hex listing means names, link targets and contents all came through.
  EXPECT_EQ(local_shell("cd " + text::shell_quote(out.string()) + " && " + HEX_TREE), listing);

  // Staged again, the cluster's own tar unpacks the same names.
  const std::string staged_dir = base_ + "/staged";
  // archive_b64 is passed straight from the fetch record.
  const Json staged = run(commands::run_stage_archive,
                          with_identity({{"archive_name", "names.tar.gz"},
                                         {"archive_b64", fetched["archive_b64"]},
                                         {"remote_dir", staged_dir}}));
  ASSERT_EQ(staged["ok"], true) << staged.dump(2, ' ', false, Json::error_handler_t::replace);
  EXPECT_EQ(staged["stage"], "extract_archive");
  // The staged archive is deleted first, or it would add a line to the listing.
  EXPECT_EQ(remote_output("cd " + text::shell_quote(staged_dir) + " && rm names.tar.gz && " + HEX_TREE), listing);
}

TEST_F(TransferTest, FetchStoresLinksAsLinksAndSkipsDirectories) {
  const std::string tree = base_ + "/tree";
  // Links point outside the tree, inside it, at a directory and at nothing. There is also an empty
  // directory, a hidden one, and sub/deep made read-only.
  remote_output("mkdir -p " + text::shell_quote(tree) + " && cd " + text::shell_quote(tree) +
                " && mkdir -p sub/deep empty .dotdir && echo a > sub/deep/a.txt && echo h > .dotdir/.h"
                " && ln -s /etc/hostname outside && ln -s sub/deep/a.txt inside && ln -s sub dirlink"
                " && ln -s missing broken && chmod 0555 sub/deep");

  const Json fetched = run(commands::run_fetch_archive, with_identity({{"remote_path", tree}}));
  ASSERT_EQ(fetched["ok"], true) << fetched.dump(2);
  const fs::path archive = local_.path() / "t.tar.gz";
  write(archive, text::base64_decode(fetched["archive_b64"].get<std::string>()));
  // awk blanks the first five fields of the tar -tv line (mode, owner, size, date, time) and keeps
  // the name with any "-> target", sorted by byte order.
  std::string listing = local_shell("tar -tzvf " + text::shell_quote(archive.string()) +
                                    " | awk '{ $1=$2=$3=$4=$5=\"\"; sub(/^ +/, \"\"); print }' | LC_ALL=C sort");
  // No directory entries; dirlink and broken are left out; the outside link stays a link and is
  // not followed.
  EXPECT_EQ(listing, ".dotdir/.h\ninside -> sub/deep/a.txt\noutside -> /etc/hostname\nsub/deep/a.txt\n");
  // Write permission comes back to sub/deep so TearDown's rm -rf can empty it.
  remote("chmod -R u+w " + text::shell_quote(tree));

  const Json empty = run(commands::run_fetch_archive, with_identity({{"remote_path", tree + "/empty"}}));
  ASSERT_EQ(empty["ok"], true) << empty.dump(2);
  write(archive, text::base64_decode(empty["archive_b64"].get<std::string>()));
  // An empty directory still gives a valid archive, with no entries.
  EXPECT_EQ(local_shell("tar -tzf " + text::shell_quote(archive.string())), "");

  const Json missing = run(commands::run_fetch_archive, with_identity({{"remote_path", tree + "/missing"}}));
  EXPECT_EQ(keys_of(missing), STEP_KEYS) << missing.dump(2);
  // A missing path fails at the rsync step with a full step record.
  EXPECT_EQ(missing["stage"], "rsync_remote_outputs");
  EXPECT_EQ(missing["ok"], false);
}

TEST_F(TransferTest, FullDiskGivesTheStepsRecordLeavesNothingBehindAndServingGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  // The handlers' temporary directories on a 16 MiB file system: 12 MB of
  // noise downloads and is served (its archive is made in memory, never on
  // the disk beside it); 20 MB does not even download.
  testing::TempDir small;
  // size=16m caps the mount at 16,777,216 bytes; mode=0700 keeps it private.
  ASSERT_EQ(::mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=16m,mode=0700"), 0) << std::strerror(errno);
  struct Unmount {
    const fs::path& path;
    // Runs even after an early return; declared after small, so it unmounts before small removes
    // the directory. MNT_DETACH lets the unmount go through while the mount is still busy.
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small.path()};
  // Overrides the fixture's TMPDIR until this test ends.
  testing::ScopedEnv tmpdir("TMPDIR", small.path().string());
  const std::string fits = base_ + "/fits";
  const std::string too_big = base_ + "/too-big";
  const std::string tiny = base_ + "/tiny";
  // 12,000,000 bytes fit under 16,777,216 and 20,000,000 do not; urandom noise does not compress.
  remote_output("mkdir -p " + text::shell_quote(fits) + " " + text::shell_quote(too_big) + " " +
                text::shell_quote(tiny) + " && head -c 12000000 /dev/urandom > " + text::shell_quote(fits + "/noise") +
                " && head -c 20000000 /dev/urandom > " + text::shell_quote(too_big + "/noise") + " && echo hi > " +
                text::shell_quote(tiny + "/a"));

  const Json nearly_full = run(commands::run_fetch_archive, with_identity({{"remote_path", fits}}));
  EXPECT_EQ(nearly_full["ok"], true) << nearly_full["error"];
  // Base64 of 12,000,000 bytes is about 16,000,000 characters, so the whole archive was returned.
  EXPECT_GT(nearly_full["archive_b64"].get<std::string>().size(), 12'000'000U);
  EXPECT_TRUE(fs::is_empty(small.path())) << "a temporary directory was left behind";

  const Json download_too_big = run(commands::run_fetch_archive, with_identity({{"remote_path", too_big}}));
  EXPECT_EQ(keys_of(download_too_big), STEP_KEYS) << download_too_big.dump(2);
  // The step record names the download: 20,000,000 bytes cannot fit.
  EXPECT_EQ(download_too_big["stage"], "rsync_remote_outputs");
  EXPECT_EQ(download_too_big["ok"], false);
  // The partial download was cleared as well.
  EXPECT_TRUE(fs::is_empty(small.path())) << "a temporary directory was left behind";

  // A small fetch right after succeeds, so the full disk had no lasting effect.
  const Json served = run(commands::run_fetch_archive, with_identity({{"remote_path", tiny}}));
  EXPECT_EQ(served["ok"], true) << served.dump(2);
  EXPECT_TRUE(fs::is_empty(small.path()));
}

}  // namespace
}  // namespace norvane

/*
 * Tests the desktop services against a temporary home directory that HOME points to: the log's
 * line format, silent failure when the home cannot be written, the startup line's shape, the
 * viewer that open_log_file starts, and the order of asset directories with the candidate
 * find_asset picks. AppFilesTest creates the home before each test, so log_file resolves into it.
 * The viewer test puts a script named xdg-open first on PATH and polls for the file it writes,
 * because the viewer runs detached.
 */
#include "norvane/desktop/app.h"
#include "norvane/desktop/platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/scoped_env.h"

namespace norvane::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::read_file;

void write_file(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// Checks up to 300 times, 20 ms apart (about 6 seconds), and then once more. This is needed
// because open_log_file returns before the detached viewer has run.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 300; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

class AppFilesTest : public ::testing::Test {
 protected:
  AppFilesTest() { fs::create_directories(dir_.path() / "home"); }

  TempDir dir_;
  // dir_ is declared before home_ and log_, so its path exists when they are initialized.
  ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
  fs::path log_ = dir_.path() / "home" / "ostrel_connector.log";
};

TEST_F(AppFilesTest, LogWritesEachMessageAsOneLine) {
  EXPECT_EQ(log_file(), log_);
  log("[menubar] trailing blanks \t \r\n\n");
  log("   leading blanks stay");
  log("inner\nbreak kept");
  log("");
  const std::string end(platform::line_break());
  // Trailing blanks and breaks are removed, the leading blanks and the inner "\n" stay, and the
  // empty message still writes a lone break.
  EXPECT_EQ(read_file(log_), "[menubar] trailing blanks" + end + "   leading blanks stay" + end + "inner\nbreak kept" + end + end);
}

TEST_F(AppFilesTest, LogIsDroppedSilentlyWhenTheHomeCannotBeWritten) {
  // A home directory below a regular file can be neither created nor written,
  // whoever runs the test.
  write_file(dir_.path() / "file", "x");
  // This second HOME overrides the fixture's for this test alone.
  ScopedEnv home("HOME", (dir_.path() / "file" / "home").string());
  EXPECT_NO_THROW(log("[startup] dropped"));
  EXPECT_NO_THROW(open_log_file());
  // Shows that the failed create_directories in log left nothing behind.
  EXPECT_FALSE(fs::exists(dir_.path() / "file" / "home"));
}

TEST_F(AppFilesTest, StartupLineNamesSystemArchitectureAndToolchain) {
  EXPECT_TRUE(std::regex_match(startup_line(), std::regex(R"(\[startup\] OS=[a-z0-9_]+, ARCH=[a-z0-9_]+, [a-z+]+=[0-9.]+)")))
      << startup_line();
  EXPECT_THAT(os_name(), ::testing::AnyOf("linux", "windows", "darwin"));
}

TEST_F(AppFilesTest, OpenLogFileCreatesItAndStartsTheViewerOnIt) {
  // Windows' viewer is started through the shell, which a stand-in on PATH
  // cannot catch.
  if (platform::viewer() == "notepad.exe") GTEST_SKIP() << "the viewer is started through the Windows shell";
  // The viewer stand-in records its arguments, one a line.
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  const fs::path seen = dir_.path() / "viewer-arguments";
  // The script writes to a ".tmp" file and then renames it, so a poll never finds `seen` half
  // written.
  testing::write_script(bin, "xdg-open", "printf '%s\\n' \"$@\" > '" + seen.string() + ".tmp' && mv '" +
                                             seen.string() + ".tmp' '" + seen.string() + "'\n");
  auto path = testing::path_with_first(bin);

  open_log_file();
  EXPECT_TRUE(fs::is_regular_file(log_));
  // A log created by open_log_file starts empty.
  EXPECT_EQ(fs::file_size(log_), 0U);
  ASSERT_TRUE(eventually([&] { return fs::exists(seen); }));
  EXPECT_EQ(read_file(seen), log_.string() + "\n");

  // An existing log keeps its content.
  fs::remove(seen);
  log("kept");
  open_log_file();
  ASSERT_TRUE(eventually([&] { return fs::exists(seen); }));
  // The second open reached the viewer again and did not truncate the existing log.
  EXPECT_EQ(read_file(log_), "kept\n");
}

TEST_F(AppFilesTest, OpenLogFileWithoutAViewerDoesNothingVisible) {
  // A PATH that names a directory that does not exist leaves no viewer or browser to start, and
  // both calls must still return without throwing.
  auto path = ScopedEnv("PATH", (dir_.path() / "empty").string());
  EXPECT_NO_THROW(open_log_file());
  EXPECT_NO_THROW(open_url("https://relay.example/"));
}

TEST(Asset, SearchesBesideTheExecutableThenTheBundleResources) {
  TempDir dir;
  const fs::path executable = dir.path() / "App.app" / "Contents" / "MacOS" / "norvane";
  const auto resources = detail::bundle_resource_directory(executable);
  ASSERT_TRUE(resources);
  EXPECT_EQ(*resources, dir.path() / "App.app" / "Contents" / "Resources");
  EXPECT_FALSE(detail::bundle_resource_directory(dir.path() / "bin" / "norvane"));

  const auto directories = detail::asset_directories(executable, resources);
  ASSERT_EQ(directories.size(), 4U);
  EXPECT_EQ(directories[0], executable.parent_path() / "assets");
  EXPECT_EQ(directories[1], *resources / "assets");
  EXPECT_EQ(directories[2], *resources / "ostrel_hpc_connector" / "assets");
  // The fourth entry goes two levels up from MacOS, so in a bundle the share directory lies under
  // Contents.
  EXPECT_EQ(directories[3], dir.path() / "App.app" / "Contents" / "share" / "norvane-connector" / "assets");

  // Only in the installed data directory.
  write_file(directories[3] / "icon.png", "4");
  EXPECT_EQ(detail::find_asset("icon.png", directories), directories[3] / "icon.png");
  // The package directory of the resources wins over it.
  write_file(directories[2] / "icon.png", "3");
  EXPECT_EQ(detail::find_asset("icon.png", directories), directories[2] / "icon.png");
  // A directory of that name does not count.
  fs::create_directories(directories[1] / "icon.png");
  EXPECT_EQ(detail::find_asset("icon.png", directories), directories[2] / "icon.png");
  // Beside the executable wins over the bundle.
  write_file(directories[0] / "icon.png", "1");
  EXPECT_EQ(detail::find_asset("icon.png", directories), directories[0] / "icon.png");
  EXPECT_FALSE(detail::find_asset("missing.png", directories));
  EXPECT_FALSE(detail::find_asset("icon.png", {}));
}

TEST(Asset, InstalledExecutableLooksInThePackageDataDirectory) {
  TempDir dir;
  const fs::path executable = dir.path() / "usr" / "bin" / "norvane-connector-desktop";
  const auto directories = detail::asset_directories(executable, detail::bundle_resource_directory(executable));
  ASSERT_EQ(directories.size(), 2U);
  EXPECT_EQ(directories[0], dir.path() / "usr" / "bin" / "assets");
  EXPECT_EQ(directories[1], dir.path() / "usr" / "share" / "norvane-connector" / "assets");

  write_file(directories[1] / "icon.png", "installed");
  EXPECT_EQ(detail::find_asset("icon.png", directories), directories[1] / "icon.png");
  // Beside the executable wins over the data directory.
  write_file(directories[0] / "icon.png", "beside");
  EXPECT_EQ(detail::find_asset("icon.png", directories), directories[0] / "icon.png");
}

TEST(Asset, RunningExecutableLooksBesideItself) {
  // /proc/self/exe resolves to the running test binary; with no bundle, only the directory beside
  // it and the share directory are listed.
  const auto directories = detail::asset_directories(fs::canonical("/proc/self/exe"), std::nullopt);
  ASSERT_EQ(directories.size(), 2U);
  EXPECT_EQ(directories[0], fs::canonical("/proc/self/exe").parent_path() / "assets");
  EXPECT_FALSE(detail::asset("no-such-asset.png"));
}

}  // namespace
}  // namespace norvane::desktop

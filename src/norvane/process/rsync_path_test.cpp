/*
 * Checks posix_runtime_path against paired Cygwin and MSYS2 forms for drive paths, a bare drive, a
 * UNC path, a relative path and a path already in POSIX form.
 */
#include "norvane/process/rsync_path.h"

#include <gtest/gtest.h>

namespace norvane::process {
namespace {

TEST(RsyncPath, WindowsPathsInTheFormOfCygwinAndMsys) {
  const struct {
    const char* windows;
    const char* cygwin;
    const char* msys;
  } cases[] = {
      {R"(C:\Users\Ana Lu\AppData\Local\Temp\nv-1\outputs\)", "/cygdrive/c/Users/Ana Lu/AppData/Local/Temp/nv-1/outputs/",
       "/c/Users/Ana Lu/AppData/Local/Temp/nv-1/outputs/"},
      {"d:/data/run.tar.gz", "/cygdrive/d/data/run.tar.gz", "/d/data/run.tar.gz"},
      {"E:", "/cygdrive/e", "/e"},
      {R"(\\fileserver\share\run)", "//fileserver/share/run", "//fileserver/share/run"},
      {R"(relative\dir)", "relative/dir", "relative/dir"},
      // Already a POSIX path: left alone.
      {"/tmp/nv-1/archive.tar.gz", "/tmp/nv-1/archive.tar.gz", "/tmp/nv-1/archive.tar.gz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(posix_runtime_path(c.windows, "/cygdrive/"), c.cygwin) << c.windows;
    // Only drive paths differ between the two prefixes; the UNC, relative and POSIX rows expect
    // the same text for both, and the streamed input names any failing case.
    EXPECT_EQ(posix_runtime_path(c.windows, "/"), c.msys) << c.windows;
  }
}

}  // namespace
}  // namespace norvane::process

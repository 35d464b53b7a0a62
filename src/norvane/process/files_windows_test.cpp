#include "norvane/process/files.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <string>

#include "support/scoped_env.h"

namespace norvane::process {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Creates `path` with the access list that `sddl` describes.
void create_with_access_list(const fs::path& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  ::CloseHandle(file);
  ::LocalFree(descriptor);
}

// Wine keeps the access list a file is created with, but does not apply one
// set on an existing file, which Windows does.
bool running_under_wine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST(FilesWindows, PrivateFilesAndDirectoriesAdmitTheUserAndSystemOnly) {
  TempDir dir;
  const fs::path directory = make_private_directory(dir.path(), "nv-");
  std::string description;
  EXPECT_FALSE(readable_by_others(directory, description)) << description;
  EXPECT_EQ(description, "access for its owner only");

  const fs::path file = directory / "id_ed25519";
  File key = create_private_file(file);
  key.write("secret");
  key.close();
  EXPECT_FALSE(readable_by_others(file, description)) << description;

  // A list that lets everyone read is reported, naming them.
  const fs::path shared = dir.path() / "shared";
  create_with_access_list(shared, L"D:P(A;;FA;;;SY)(A;;FR;;;WD)");
  EXPECT_TRUE(readable_by_others(shared, description));
  EXPECT_NE(description.find("Everyone"), std::string::npos) << description;
  if (!running_under_wine()) {
    set_access(shared, Access::OwnerOnly);
    EXPECT_FALSE(readable_by_others(shared, description)) << description;
  }
}

}  // namespace
}  // namespace norvane::process

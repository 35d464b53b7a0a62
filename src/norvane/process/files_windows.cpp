#include "norvane/process/files.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "norvane/process/windows_text.h"

namespace norvane::process {

namespace fs = std::filesystem;
using windows::narrow;
using windows::throw_last_error;
using windows::UniqueHandle;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, DWORD error = ::GetLastError()) {
  throw_last_error(what + " " + path.string(), error);
}

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// The current user's SID in string form, for the access lists below.
std::wstring current_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) throw_last_error("cannot open the process token");
  const UniqueHandle token_owner(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<char> buffer(size);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) throw_last_error("cannot read the process token");
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    throw_last_error("cannot convert the user's SID");
  }
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

// A security descriptor whose access list grants everything to the current
// user and SYSTEM and nothing to anyone else, inheriting nothing from the
// parent directory (and, for a directory, passed on to what it holds).
class OwnerOnlyDescriptor {
 public:
  explicit OwnerOnlyDescriptor(bool directory) {
    const std::wstring inherit = directory ? L"OICI" : L"";
    const std::wstring user = current_user_sid();
    const std::wstring sddl = L"D:P(A;" + inherit + L";FA;;;" + user + L")(A;" + inherit + L";FA;;;SY)";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_,
                                                                nullptr)) {
      throw_last_error("cannot make an access list");
    }
  }
  ~OwnerOnlyDescriptor() { ::LocalFree(descriptor_); }
  OwnerOnlyDescriptor(const OwnerOnlyDescriptor&) = delete;
  OwnerOnlyDescriptor& operator=(const OwnerOnlyDescriptor&) = delete;

  SECURITY_ATTRIBUTES attributes() { return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE}; }
  ACL* dacl() const {
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    ACL* dacl = nullptr;
    ::GetSecurityDescriptorDacl(descriptor_, &present, &dacl, &defaulted);
    return dacl;
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

bool is_link(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileInformationByHandle(file, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Whether `sid` is one that may always read the user's files: the user, SYSTEM
// or the administrators.
bool is_trusted(PSID sid, const std::wstring& user) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return false;
  const std::wstring name(text);
  ::LocalFree(text);
  return name == user || name == L"S-1-5-18" || name == L"S-1-5-32-544";
}

std::string account_name(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use{};
  if (::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    return narrow(std::wstring_view(name, name_size));
  }
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string sid_text = narrow(text);
  ::LocalFree(text);
  return sid_text;
}

}  // namespace

File::File(std::intptr_t handle, fs::path path) noexcept : handle_(handle), path_(std::move(path)) {}

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (*this) ::CloseHandle(handle_of(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (*this) ::CloseHandle(handle_of(handle_));
}

File::operator bool() const noexcept { return handle_ != -1 && handle_ != 0; }

std::size_t File::read(char* data, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - filled, 1U << 30));
    DWORD got = 0;
    if (!::ReadFile(handle_of(handle_), data + filled, want, &got, nullptr)) fail("cannot read", path_);
    if (got == 0) break;
    filled += got;
  }
  return filled;
}

void File::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
    DWORD written = 0;
    if (!::WriteFile(handle_of(handle_), bytes.data(), want, &written, nullptr)) fail("cannot write", path_);
    bytes.remove_prefix(written);
  }
}

std::uint64_t File::size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle_of(handle_), &size)) fail("cannot inspect", path_);
  return static_cast<std::uint64_t>(size.QuadPart);
}

void File::close() {
  HANDLE handle = handle_of(std::exchange(handle_, -1));
  if (handle != INVALID_HANDLE_VALUE && handle != nullptr && !::CloseHandle(handle)) fail("cannot write", path_);
}

File open_for_reading(const fs::path& file) {
  UniqueHandle handle(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN,
                                    nullptr));
  if (!handle) fail("cannot open", file);
  if (is_link(handle.get())) fail("cannot open", file, ERROR_CANT_ACCESS_FILE);
  return File(reinterpret_cast<std::intptr_t>(handle.release()), file);
}

File create_private_file(const fs::path& file) {
  OwnerOnlyDescriptor descriptor(false);
  SECURITY_ATTRIBUTES attributes = descriptor.attributes();
  // CREATE_NEW fails on any existing name, a link included.
  UniqueHandle handle(::CreateFileW(file.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) fail("cannot create", file);
  return File(reinterpret_cast<std::intptr_t>(handle.release()), file);
}

fs::path make_private_directory(const fs::path& parent, std::string_view prefix) {
  static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  OwnerOnlyDescriptor descriptor(true);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) name += LETTERS[random() % (sizeof LETTERS - 1)];
    const fs::path path = parent / fs::path(windows::widen(name));
    SECURITY_ATTRIBUTES attributes = descriptor.attributes();
    if (::CreateDirectoryW(path.c_str(), &attributes)) return path;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) fail("cannot create a temporary directory in", parent);
  }
  fail("cannot create a temporary directory in", parent, ERROR_ALREADY_EXISTS);
}

void ensure_private_directory(const fs::path& directory) {
  std::error_code error;
  fs::create_directories(directory.parent_path(), error);
  if (error) throw std::system_error(error, "cannot create " + directory.parent_path().string());
  OwnerOnlyDescriptor descriptor(true);
  SECURITY_ATTRIBUTES attributes = descriptor.attributes();
  if (::CreateDirectoryW(directory.c_str(), &attributes)) return;
  if (::GetLastError() != ERROR_ALREADY_EXISTS) fail("cannot create", directory);
  set_access(directory, Access::OwnerOnly);
}

void set_access(const fs::path& path, Access access) {
  // Others' read access on Windows comes from the directory's inherited list.
  if (access != Access::OwnerOnly) return;
  std::error_code ec;
  const OwnerOnlyDescriptor descriptor(fs::is_directory(path, ec));
  std::wstring name = path.native();
  const DWORD error = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                              nullptr, descriptor.dacl(), nullptr);
  if (error != ERROR_SUCCESS) fail("cannot set the access list of", path, error);
}

bool readable_by_others(const fs::path& directory, std::string& description) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = ::GetNamedSecurityInfoW(directory.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                              nullptr, &dacl, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) fail("cannot read the access list of", directory, error);
  const std::unique_ptr<void, decltype(&::LocalFree)> descriptor_owner(descriptor, &::LocalFree);
  if (dacl == nullptr) {
    description = "no access list (open to everyone)";
    return true;
  }
  const std::wstring user = current_user_sid();
  std::string others;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) == 0) continue;
    PSID sid = &allowed->SidStart;
    if (is_trusted(sid, user)) continue;
    others += (others.empty() ? "" : ", ") + account_name(sid);
  }
  description = others.empty() ? "access for its owner only" : "access for " + others;
  return !others.empty();
}

}  // namespace norvane::process

// The raise channel on Windows: a named pipe per user and lock file, whose
// access list admits the user alone and which refuses remote clients. The
// listener waits for a client or its stop event on one overlapped connect.
#include "norvane/desktop/raise_channel.h"

#include <windows.h>
#include <sddl.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace norvane::desktop {
namespace {

constexpr std::string_view REQUEST = "raise\n";
constexpr std::string_view ACKNOWLEDGEMENT = "ok\n";
constexpr DWORD EXCHANGE_MILLISECONDS = 2000;

// One pipe per lock file (and so per user, whose home holds it): the name
// carries a hash of the endpoint's path.
std::wstring pipe_name(const std::filesystem::path& endpoint) {
  const std::size_t hash = std::hash<std::wstring>{}(endpoint.native());
  wchar_t digits[17];
  ::swprintf(digits, 17, L"%016llx", static_cast<unsigned long long>(hash));
  return L"\\\\.\\pipe\\norvane-connector-" + std::wstring(digits);
}

// The current user's SID as text ("S-1-5-21-..."), or empty.
std::wstring current_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::wstring text;
  if (size > 0) {
    std::string buffer(size, '\0');
    if (::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      LPWSTR sid = nullptr;
      if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
        text = sid;
        ::LocalFree(sid);
      }
    }
  }
  ::CloseHandle(token);
  return text;
}

// Waits for an overlapped operation on `handle` or for `stop`; true when the
// operation completed.
bool complete(HANDLE handle, OVERLAPPED& pending, HANDLE stop, DWORD milliseconds) {
  HANDLE events[2] = {pending.hEvent, stop};
  const DWORD which = ::WaitForMultipleObjects(stop ? 2 : 1, events, FALSE, milliseconds);
  if (which != WAIT_OBJECT_0) {
    ::CancelIoEx(handle, &pending);
    DWORD ignored = 0;
    ::GetOverlappedResult(handle, &pending, &ignored, TRUE);
    return false;
  }
  DWORD transferred = 0;
  return ::GetOverlappedResult(handle, &pending, &transferred, FALSE) != 0;
}

bool read_request(HANDLE pipe, HANDLE stop) {
  std::string got;
  char buffer[16];
  while (got.size() < REQUEST.size()) {
    OVERLAPPED pending{};
    pending.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    bool ok = ::ReadFile(pipe, buffer, sizeof(buffer), &n, &pending) != 0;
    if (!ok && ::GetLastError() == ERROR_IO_PENDING) {
      ok = complete(pipe, pending, stop, EXCHANGE_MILLISECONDS) &&
           ::GetOverlappedResult(pipe, &pending, &n, FALSE) != 0;
    }
    ::CloseHandle(pending.hEvent);
    if (!ok || n == 0) return false;
    got.append(buffer, n);
  }
  return got == REQUEST;
}

}  // namespace

struct RaiseListener::Impl {
  std::wstring name;
  std::wstring security;  // SDDL: the user alone, full access
  HANDLE stop = nullptr;
  std::thread thread;

  ~Impl() {
    if (stop) ::CloseHandle(stop);
  }

  HANDLE create_instance(bool first) const {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(security.c_str(), SDDL_REVISION_1, &descriptor,
                                                                nullptr)) {
      return INVALID_HANDLE_VALUE;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    // The first instance fails if another process (another user's) made the
    // pipe before us, so no one can stand in for this listener.
    const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    HANDLE pipe = ::CreateNamedPipeW(name.c_str(), open_mode,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                     PIPE_UNLIMITED_INSTANCES, 64, 64, 0, &attributes);
    ::LocalFree(descriptor);
    return pipe;
  }

  void serve(HANDLE pipe, const Handler& on_raise) {
    for (;;) {
      OVERLAPPED pending{};
      pending.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
      bool connected = ::ConnectNamedPipe(pipe, &pending) != 0;
      const DWORD error = ::GetLastError();
      if (!connected && error == ERROR_PIPE_CONNECTED) connected = true;
      if (!connected && error == ERROR_IO_PENDING) connected = complete(pipe, pending, stop, INFINITE);
      ::CloseHandle(pending.hEvent);
      if (::WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) break;
      if (connected && read_request(pipe, stop)) {
        try {
          if (on_raise) on_raise();
        } catch (...) {
        }
        DWORD written = 0;
        ::WriteFile(pipe, ACKNOWLEDGEMENT.data(), static_cast<DWORD>(ACKNOWLEDGEMENT.size()), &written, nullptr);
        ::FlushFileBuffers(pipe);
      }
      ::DisconnectNamedPipe(pipe);
    }
    ::CloseHandle(pipe);
  }
};

RaiseListener::RaiseListener(std::filesystem::path endpoint, Handler on_raise)
    : endpoint_(std::move(endpoint)), on_raise_(std::move(on_raise)) {}

RaiseListener::~RaiseListener() {
  if (!impl_) return;
  ::SetEvent(impl_->stop);
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool RaiseListener::start() {
  if (impl_) return true;
  if (endpoint_.empty()) return false;
  auto impl = std::make_unique<Impl>();
  const std::wstring sid = current_user_sid();
  if (sid.empty()) return false;
  impl->name = pipe_name(endpoint_);
  impl->security = L"D:P(A;;GA;;;" + sid + L")";
  impl->stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!impl->stop) return false;
  HANDLE pipe = impl->create_instance(true);
  if (pipe == INVALID_HANDLE_VALUE) return false;
  impl->thread = std::thread([raw = impl.get(), pipe, this] { raw->serve(pipe, on_raise_); });
  impl_ = std::move(impl);
  return true;
}

bool request_raise(const std::filesystem::path& endpoint) {
  if (endpoint.empty()) return false;
  const std::wstring name = pipe_name(endpoint);
  if (!::WaitNamedPipeW(name.c_str(), EXCHANGE_MILLISECONDS)) return false;
  HANDLE pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = ::WriteFile(pipe, REQUEST.data(), static_cast<DWORD>(REQUEST.size()), &written, nullptr) &&
            written == REQUEST.size();
  if (ok) {
    // The listener acknowledges as soon as it has handed the request on.
    char buffer[8];
    DWORD n = 0;
    ok = ::ReadFile(pipe, buffer, sizeof(buffer), &n, nullptr) && std::string_view(buffer, n) == ACKNOWLEDGEMENT;
  }
  ::CloseHandle(pipe);
  return ok;
}

}  // namespace norvane::desktop

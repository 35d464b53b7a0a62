// Stands in for the shell and the tools in the runner's tests on Windows.
// Each argument pair is a step, done in order:
//   out TEXT | err TEXT   write TEXT to standard output or error
//   args                  write each of its own arguments on a line, UTF-8
//   sleep MS              wait MS milliseconds
//   flood                 write to standard output without end
//   child MS              start a copy that sleeps MS milliseconds holding the
//                         same outputs, without waiting for it
//   stdin                 read standard input to its end and write its size
//   exit N                end with status N
//   -f FILE               as ssh-keygen: write a stand-in key pair, FILE
//                         and FILE.pub (its other options are taken as
//                         steps that do nothing)
//   lock FILE             hold the single-instance lock of FILE (the byte
//                         the connector locks) until the process ends
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

std::string utf8(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(out.size() - 1);
  return out;
}

void write_to(HANDLE handle, const std::string& text) {
  DWORD written = 0;
  ::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void write(DWORD which, const std::string& text) { write_to(::GetStdHandle(which), text); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::wstring step = argv[i];
    const wchar_t* value = i + 1 < argc ? argv[i + 1] : L"";
    if (step == L"args") {
      for (int j = 0; j < argc; ++j) write(STD_OUTPUT_HANDLE, utf8(argv[j]) + "\n");
      continue;
    }
    if (step == L"flood") {
      const std::string line(4096, 'y');
      for (;;) write(STD_OUTPUT_HANDLE, line);
    }
    if (step == L"stdin") {
      char buffer[4096];
      DWORD got = 0;
      std::size_t total = 0;
      while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) total += got;
      write(STD_OUTPUT_HANDLE, std::to_string(total) + "\n");
      continue;
    }
    ++i;
    if (step == L"out") write(STD_OUTPUT_HANDLE, utf8(value));
    if (step == L"err") write(STD_ERROR_HANDLE, utf8(value));
    if (step == L"sleep") ::Sleep(static_cast<DWORD>(std::wcstoul(value, nullptr, 10)));
    if (step == L"exit") return static_cast<int>(std::wcstol(value, nullptr, 10));
    if (step == L"-f") {
      for (const auto& [suffix, text] : {std::pair{L"", "stand-in private key\n"},
                                         std::pair{L".pub", "ssh-ed25519 AAAAstandin norvane-test\n"}}) {
        HANDLE file = ::CreateFileW((std::wstring(value) + suffix).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return 98;
        write_to(file, text);
        ::CloseHandle(file);
      }
    }
    if (step == L"lock") {
      HANDLE file = ::CreateFileW(value, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      OVERLAPPED at{};
      at.Offset = 0x7FFFFFFF;
      if (file == INVALID_HANDLE_VALUE || !::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) return 97;
      write(STD_OUTPUT_HANDLE, "locked\n");
    }
    if (step == L"child") {
      wchar_t self[MAX_PATH];
      ::GetModuleFileNameW(nullptr, self, MAX_PATH);
      std::wstring line = L"\"" + std::wstring(self) + L"\" sleep " + value;
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION started{};
      if (!::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) return 99;
      ::CloseHandle(started.hThread);
      ::CloseHandle(started.hProcess);
    }
  }
  return 0;
}

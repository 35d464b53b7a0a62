#include "norvane/process/runner.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "norvane/process/environment.h"
#include "norvane/process/windows_text.h"
#include "norvane/text/quote.h"
#include "norvane/text/unicode.h"

namespace norvane::process {

using windows::narrow;
using windows::throw_last_error;
using windows::UniqueHandle;
using windows::widen;

struct Cancellation::Waker {
  UniqueHandle event;
};

Cancellation::Cancellation() : waker_(std::make_unique<Waker>()) {
  waker_->event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!waker_->event) throw_last_error("cannot create an event");
}

Cancellation::~Cancellation() = default;

void Cancellation::cancel() noexcept {
  if (cancelled_.exchange(true)) return;
  ::SetEvent(waker_->event.get());
}

bool Cancellation::is_cancelled() const noexcept { return cancelled_.load(); }

std::optional<std::filesystem::path> find_program(std::string_view name) {
  const std::wstring wide_name = widen(name);
  if (wide_name.empty()) return std::nullopt;
  // A name with a directory part is used as it is, as CreateProcess would.
  if (wide_name.find_first_of(L"\\/:") != std::wstring::npos) {
    std::error_code ec;
    const std::filesystem::path path(wide_name);
    if (std::filesystem::is_regular_file(path, ec)) return path;
    std::filesystem::path with_extension = path;
    with_extension += L".exe";
    if (!path.has_extension() && std::filesystem::is_regular_file(with_extension, ec)) return with_extension;
    return std::nullopt;
  }
  // Only PATH is searched: CreateProcess would look in the connector's own
  // and the current directory and in the system directories first, where
  // "bash.exe" is WSL's launcher rather than the bash the user put on PATH.
  const std::string path = environment_variable("PATH").value_or("");
  if (path.empty()) return std::nullopt;
  const std::wstring wide_path = widen(path);
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = ::SearchPathW(wide_path.c_str(), wide_name.c_str(), L".exe", static_cast<DWORD>(found.size()),
                                     found.data(), nullptr);
    if (size == 0) return std::nullopt;
    if (size < found.size()) {
      found.resize(size);
      return std::filesystem::path(found);
    }
    found.resize(size);
  }
}

}  // namespace norvane::process

namespace norvane::process::detail {
namespace {

using Clock = std::chrono::steady_clock;
constexpr DWORD READ_CHUNK = 64 * 1024;

// One output stream: the read end of a named pipe read with overlapped I/O,
// so that one thread waits on both streams, the program and the
// cancellation at once. A read is always outstanding while the stream is open.
class Stream {
 public:
  Stream() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)), chunk_(READ_CHUNK) {
    if (!event_) throw_last_error("cannot create an event");
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() { close(); }

  // Makes the pipe and returns its write end, inheritable, for the program.
  UniqueHandle open(int index) {
    static std::atomic<unsigned> serial{0};
    const std::wstring name = L"\\\\.\\pipe\\norvane-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(serial++) + L"-" + std::to_wstring(index);
    pipe_.reset(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, READ_CHUNK, 0,
                                   nullptr));
    if (!pipe_) throw_last_error("cannot create a pipe");
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle write_end(
        ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!write_end) throw_last_error("cannot open a pipe");
    return write_end;
  }

  bool is_open() const { return static_cast<bool>(pipe_); }
  HANDLE event() const { return event_.get(); }

  // Starts the next read; a stream whose writers have all gone is closed.
  void start_read() {
    if (!pipe_ || pending_) return;
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    if (::ReadFile(pipe_.get(), chunk_.data(), READ_CHUNK, nullptr, &overlapped_) ||
        ::GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;  // a read done at once has set the event as well
      return;
    }
    close();
  }

  // Takes the result of the outstanding read (waiting for it when `wait`)
  // and starts the next one. False when the read is still under way.
  bool finish_read(bool wait) {
    if (!pending_) return true;
    DWORD count = 0;
    if (!::GetOverlappedResult(pipe_.get(), &overlapped_, &count, wait ? TRUE : FALSE)) {
      if (::GetLastError() == ERROR_IO_INCOMPLETE) return false;
      pending_ = false;
      close();  // end of file (ERROR_BROKEN_PIPE), or an error that ends the stream
      return true;
    }
    pending_ = false;
    bytes.append(chunk_.data(), count);
    return true;
  }

  // What is already in the pipe, without waiting for more.
  void drain() {
    if (pending_) {
      ::CancelIoEx(pipe_.get(), &overlapped_);
      finish_read(true);
    }
    DWORD available = 0;
    while (pipe_ && ::PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      start_read();
      if (!finish_read(true)) break;
    }
  }

  void close() {
    if (pending_) {
      ::CancelIoEx(pipe_.get(), &overlapped_);
      DWORD ignored = 0;
      ::GetOverlappedResult(pipe_.get(), &overlapped_, &ignored, TRUE);
      pending_ = false;
    }
    pipe_.reset();
  }

  std::string bytes;

 private:
  UniqueHandle pipe_;
  UniqueHandle event_;
  std::vector<char> chunk_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
};

// The started program in a Job Object of its own, so that a time-out or a
// cancellation reaches everything it started. Leaving the scope before the
// program was waited for ends the whole job.
class Child {
 public:
  Child(UniqueHandle job, UniqueHandle process) : job_(std::move(job)), process_(std::move(process)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!ended_) kill_job();
    // A program that ended by itself may leave programs it started running
    // on purpose, as on POSIX systems: the job no longer kills them when it
    // is closed.
    if (ended_ && !killed_) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      ::SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
  }

  HANDLE process() const { return process_.get(); }

  void kill_job() {
    killed_ = true;
    ::TerminateJobObject(job_.get(), 1);
  }

  // The exit status once the program has ended.
  int exit_status() {
    ended_ = true;
    DWORD status = 0;
    ::GetExitCodeProcess(process_.get(), &status);
    return static_cast<int>(status);
  }

  // Waits for the end of the program after its job was killed.
  void reap() {
    ::WaitForSingleObject(process_.get(), INFINITE);
    ended_ = true;
  }

 private:
  UniqueHandle job_;
  UniqueHandle process_;
  bool ended_ = false;
  bool killed_ = false;
};

// When the run must end before its program does: the time-out, or the grace
// that a cancellation gives for the job's end.
class Ending {
 public:
  Ending(std::optional<Clock::time_point> deadline, const Cancellation* cancellation)
      : deadline_(deadline), cancellation_(cancellation) {}

  // The event that is set on cancellation, until it has been seen.
  HANDLE wake_event() const {
    return cancellation_ != nullptr && !cancelled_ ? cancellation_->waker().event.get() : nullptr;
  }

  void check_cancellation(Child& child) {
    if (cancelled_ || cancellation_ == nullptr || !cancellation_->is_cancelled()) return;
    cancelled_ = true;
    // No console signal reaches a program without a console of ours: the
    // job ends at once; the grace bounds the wait for its pipes.
    child.kill_job();
    const auto grace_end = Clock::now() + STOP_GRACE;
    if (!deadline_ || grace_end < *deadline_) deadline_ = grace_end;
  }

  bool cancelled() const { return cancelled_; }
  bool expired() const { return deadline_ && Clock::now() >= *deadline_; }

  DWORD wait_milliseconds() const {
    if (!deadline_) return INFINITE;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
    return static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
  }

 private:
  std::optional<Clock::time_point> deadline_;
  const Cancellation* cancellation_;
  bool cancelled_ = false;
};

// A handle the program gets as its standard input.
UniqueHandle standard_input(StdinMode mode) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (mode == StdinMode::Inherit) {
    HANDLE own = ::GetStdHandle(STD_INPUT_HANDLE);
    HANDLE copy = nullptr;
    if (own != nullptr && own != INVALID_HANDLE_VALUE &&
        ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      return UniqueHandle(copy);
    }
    // No standard input of our own (a program without a console): the
    // program reads end of file, as from NUL.
  }
  UniqueHandle null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null_input) throw_last_error("cannot open NUL");
  return null_input;
}

// Starts the program, suspended until it is in its job, with both outputs on
// `streams` and only the three standard handles inherited.
Child start(const std::vector<std::string>& argv, StdinMode stdin_mode, Stream (&streams)[2]) {
  const auto program = find_program(argv.front());
  if (!program) throw std::system_error(ERROR_FILE_NOT_FOUND, std::system_category(), "cannot start " + argv.front());
  std::wstring command_line = widen(text::windows_command_line(argv));

  UniqueHandle input = standard_input(stdin_mode);
  UniqueHandle output = streams[0].open(1);
  UniqueHandle error = streams[1].open(2);
  HANDLE inherited[] = {input.get(), output.get(), error.get()};

  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_memory(list_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) {
    throw_last_error("cannot set process attributes");
  }
  const std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, decltype(&::DeleteProcThreadAttributeList)>
      attributes_owner(attributes, &::DeleteProcThreadAttributeList);
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr)) {
    throw_last_error("cannot set process attributes");
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output.get();
  startup.StartupInfo.hStdError = error.get();
  startup.lpAttributeList = attributes;

  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) throw_last_error("cannot create a job object");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    throw_last_error("cannot set up a job object");
  }

  PROCESS_INFORMATION started{};
  const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW;
  if (!::CreateProcessW(program->c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &startup.StartupInfo, &started)) {
    throw_last_error("cannot start " + argv.front());
  }
  UniqueHandle process(started.hProcess);
  UniqueHandle thread(started.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    const DWORD failure = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    throw_last_error("cannot put " + argv.front() + " in a job object", failure);
  }
  ::ResumeThread(thread.get());
  for (auto& stream : streams) stream.start_read();
  return Child(std::move(job), std::move(process));  // our copies of the write ends close here
}

// Why reading or waiting stopped before the program's end.
enum class Cut { None, Deadline, OutputLimit };

// Reads both pipes to their end, or until the deadline or a stream passing
// `output_limit`.
Cut read_to_end(Stream (&streams)[2], Child& child, Ending& ending, std::size_t output_limit) {
  while (streams[0].is_open() || streams[1].is_open()) {
    ending.check_cancellation(child);
    if (ending.expired()) return Cut::Deadline;
    HANDLE waited[3];
    Stream* owners[2];
    DWORD count = 0;
    for (auto& stream : streams) {
      if (!stream.is_open()) continue;
      waited[count] = stream.event();
      owners[count++] = &stream;
    }
    const DWORD outputs = count;
    if (HANDLE wake = ending.wake_event()) waited[count++] = wake;
    const DWORD ready = ::WaitForMultipleObjects(count, waited, FALSE, ending.wait_milliseconds());
    if (ready == WAIT_FAILED) throw_last_error("cannot wait for the output pipes");
    for (DWORD i = 0; i < outputs; ++i) {
      Stream& stream = *owners[i];
      if (::WaitForSingleObject(stream.event(), 0) != WAIT_OBJECT_0) continue;
      if (!stream.finish_read(false)) continue;
      if (stream.bytes.size() > output_limit) return Cut::OutputLimit;
      stream.start_read();
    }
  }
  return Cut::None;
}

// Waits for the program's end; nothing when the deadline came first.
std::optional<int> wait_for(Child& child, Ending& ending) {
  for (;;) {
    ending.check_cancellation(child);
    if (ending.expired()) return std::nullopt;
    HANDLE waited[2] = {child.process(), nullptr};
    DWORD count = 1;
    if (HANDLE wake = ending.wake_event()) waited[count++] = wake;
    const DWORD ready = ::WaitForMultipleObjects(count, waited, FALSE, ending.wait_milliseconds());
    if (ready == WAIT_OBJECT_0) return child.exit_status();
    if (ready == WAIT_FAILED) throw_last_error("cannot wait for a child process");
  }
}

}  // namespace

RunOutcome run(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> timeout,
               StdinMode stdin_mode, const Cancellation* cancellation, std::size_t output_limit) {
  if (argv.empty()) throw std::invalid_argument("cannot run an empty argument list");
  for (const auto& argument : argv) {
    // The program would see the argument cut short at the NUL.
    if (argument.find('\0') != std::string::npos) throw std::invalid_argument("an argument contains a NUL character");
  }
  if (timeout && *timeout <= std::chrono::milliseconds::zero()) return RunOutcome{true, -1, {}, {}};
  if (const RunStandIn stand_in = run_stand_in()) return stand_in(argv, timeout);

  std::optional<Clock::time_point> deadline;
  if (timeout) deadline.emplace(Clock::now() + *timeout);
  Ending ending(deadline, cancellation);
  Stream streams[2];
  Child child = start(argv, stdin_mode, streams);
  std::optional<int> returncode;
  const Cut cut = read_to_end(streams, child, ending, output_limit);
  if (cut == Cut::None) returncode = wait_for(child, ending);
  // A cancelled program may have ended while a program it started lives on:
  // the whole job goes.
  if (returncode && ending.cancelled()) child.kill_job();
  if (!returncode) {
    // Time-out, the grace after a cancellation, or too much output: end the
    // whole job and wait for the program. A program outside the job may still
    // hold the pipes, so take only what is already in them.
    child.kill_job();
    child.reap();
    for (auto& stream : streams) stream.drain();
  }

  RunOutcome outcome;
  outcome.cancelled = ending.cancelled();
  outcome.output_exceeded = cut == Cut::OutputLimit;
  outcome.timed_out = !returncode && !outcome.cancelled && !outcome.output_exceeded;
  outcome.returncode = returncode.value_or(-1);
  for (auto& stream : streams) {
    if (stream.bytes.size() > output_limit) stream.bytes.resize(output_limit);
  }
  outcome.stdout_text = text::decode_output(std::move(streams[0].bytes));
  outcome.stderr_text = text::decode_output(std::move(streams[1].bytes));
  return outcome;
}

}  // namespace norvane::process::detail

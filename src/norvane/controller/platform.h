#pragma once
// The few operating-system services the controller needs: naming the calling
// thread and formatting the local time.
#include <ctime>
#include <string>
#include <string_view>

namespace norvane::controller {

/// Names the calling thread for debuggers and `ps -L`/`top -H`. Where the
/// system limits the length (Linux: 15 bytes), the longest prefix that fits is
/// used. Best effort: failures are ignored.
void set_current_thread_name(std::string_view name);

/// The calling thread's name as the system reports it; empty when unknown.
[[nodiscard]] std::string current_thread_name();

/// `when` in local time as "YYYY-MM-DD HH:MM:SS" (24-hour clock, no fraction).
[[nodiscard]] std::string local_timestamp(std::time_t when);

}  // namespace norvane::controller

#pragma once
// The record of one process run, as it travels back to the relay.
#include <string>
#include <string_view>

#include "norvane/json/wire.h"

namespace norvane::process {

/// stderr of a timed-out run that wrote nothing to standard error.
inline constexpr std::string_view COMMAND_TIMED_OUT = "Command timed out";

/// What a finished or timed-out process run yields.
struct CommandResult {
  bool ok = false;
  int returncode = 0;  ///< exit status; the negated signal number; -1 on time-out
  std::string stdout_text;
  std::string stderr_text;
  std::string command;  ///< what was run, as text for the reader

  /// {"ok", "returncode", "stdout", "stderr", "command"} in this order.
  json::Json to_json() const&;
  /// The same, moving the texts instead of copying them (outputs can be large).
  json::Json to_json() &&;
};

}  // namespace norvane::process

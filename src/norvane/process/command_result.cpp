#include "norvane/process/command_result.h"

#include <utility>

namespace norvane::process {

json::Json CommandResult::to_json() const& { return CommandResult(*this).to_json(); }

json::Json CommandResult::to_json() && {
  json::Json record = json::object_with_room(8);  // room for the members callers add
  record["ok"] = ok;
  record["returncode"] = returncode;
  record["stdout"] = std::move(stdout_text);
  record["stderr"] = std::move(stderr_text);
  record["command"] = std::move(command);
  return record;
}

}  // namespace norvane::process

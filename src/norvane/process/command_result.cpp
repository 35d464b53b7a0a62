#include "norvane/process/command_result.h"

namespace norvane::process {

json::Json CommandResult::to_json() const {
  json::Json record;
  record["ok"] = ok;
  record["returncode"] = returncode;
  record["stdout"] = stdout_text;
  record["stderr"] = stderr_text;
  record["command"] = command;
  return record;
}

}  // namespace norvane::process

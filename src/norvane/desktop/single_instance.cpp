/*
 * Builds the default lock path under the home directory and releases any held lock when the guard
 * is destroyed.
 */
#include "norvane/desktop/single_instance.h"

#include "norvane/process/user.h"

namespace norvane::desktop {

std::filesystem::path default_lock_file() {
  // A home lookup that throws yields an empty path, which acquire lets through as a start that
  // goes on.
  try {
    return process::home_directory() / ".norvane" / "connector.lock";
  } catch (const std::exception&) {
    return {};
  }
}

SingleInstance::SingleInstance(std::filesystem::path path) : path_(std::move(path)) {}

SingleInstance::~SingleInstance() { release(); }

}  // namespace norvane::desktop

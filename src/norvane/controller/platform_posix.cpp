#include "norvane/controller/platform.h"

#include <pthread.h>

#include <cerrno>
#include <cstddef>

namespace norvane::controller {
namespace {

// Linux and the BSDs name any thread (pthread_t, name); macOS names only the
// calling thread (name). The call that compiles is picked at instantiation.
template <typename Char>
int set_own_name(const Char* name) {
  if constexpr (requires { ::pthread_setname_np(::pthread_self(), name); }) {
    return ::pthread_setname_np(::pthread_self(), name);
  } else {
    return ::pthread_setname_np(name);
  }
}

// Linux: 16 bytes with the terminating NUL.
constexpr std::size_t SHORTEST_NAME_LIMIT = 15;

}  // namespace

void set_current_thread_name(std::string_view name) {
  std::string full(name);
  if (set_own_name(full.c_str()) == ERANGE && full.size() > SHORTEST_NAME_LIMIT) {
    full.resize(SHORTEST_NAME_LIMIT);
    set_own_name(full.c_str());
  }
}

std::string current_thread_name() {
  char name[64] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

std::string local_timestamp(std::time_t when) {
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) return "0000-00-00 00:00:00";
  char text[32];
  const std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, size);
}

}  // namespace norvane::controller

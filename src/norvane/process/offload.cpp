#include "norvane/process/offload.h"

namespace norvane::process {

boost::asio::thread_pool& blocking_pool() {
  // Deliberately leaked: joining at exit would wait for running processes.
  static auto* pool = new boost::asio::thread_pool(4);
  return *pool;
}

}  // namespace norvane::process

#pragma once
// "Why doesn't it connect?": the steps of reaching the relay and the local
// programs the connector needs, each checked and reported on one line,
// without pairing and without printing anything secret.
#include <chrono>
#include <ostream>
#include <string>

#include "norvane/build_config.h"

namespace norvane::diagnostics {

struct CheckOptions {
  std::string relay = DEFAULT_RELAY;
  std::chrono::milliseconds connect_limit{20'000};  ///< name lookup, TCP, proxy tunnel and TLS together
  std::chrono::milliseconds answer_limit{15'000};   ///< the pairing endpoint's HTTP answer
  std::chrono::milliseconds program_limit{10'000};  ///< each program's version query
};

/// Runs every check, writing "✓ {step}: {detail}" or "✗ {step}: {reason}" lines
/// to `out` as each completes. True when every step passed.
bool run_check(const CheckOptions& options, std::ostream& out);

}  // namespace norvane::diagnostics

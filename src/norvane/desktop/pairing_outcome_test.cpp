/*
 * Drives a fresh, armed watcher through each sequence of polls and compares the notice returned at
 * every poll. The sequences cover success, refusal, an unreachable relay, a stop by the user and
 * states left over from an earlier attempt. A second test pins the exact already-running notice
 * and checks that both failure notices send the user to a fresh code.
 */
#include "norvane/desktop/pairing_outcome.h"

#include <gtest/gtest.h>

#include <vector>

namespace norvane::desktop {
namespace {

using controller::ConnectorState;

// One poll's input: the controller state and whether the worker is still running.
struct Poll {
  ConnectorState state;
  bool worker_running;
};

// What the watcher tells at each poll of one attempt.
std::vector<std::optional<Notification>> told(const std::vector<Poll>& polls) {
  // Armed once before the first poll, so each sequence stands for exactly one attempt.
  PairingOutcomeWatcher watcher;
  watcher.expect();
  std::vector<std::optional<Notification>> out;
  for (const Poll& poll : polls) out.push_back(watcher.observe(poll.state, poll.worker_running));
  return out;
}

TEST(PairingOutcomeWatcher, TellsEachDecidedAttemptOnce) {
  using S = ConnectorState;
  const std::nullopt_t none = std::nullopt;
  const struct {
    const char* name;
    std::vector<Poll> polls;
    std::vector<std::optional<Notification>> expected;
  } cases[] = {
      {"connected", {{S::PAIRING, true}, {S::CONNECTED, true}, {S::CONNECTED, true}}, {none, paired_notice(), none}},
      {"refused", {{S::PAIRING, true}, {S::DISCONNECTED, false}, {S::DISCONNECTED, false}},
       {none, refused_notice(), none}},
      // Refused between two polls, from the state a previous refusal left.
      {"refused before the first poll", {{S::DISCONNECTED, false}}, {refused_notice()}},
      {"still under way after an earlier refusal", {{S::DISCONNECTED, true}, {S::PAIRING, true}}, {none, none}},
      {"relay out of reach", {{S::ERROR, false}}, {pairing_failed_notice()}},
      {"dropped and reconnecting, then up", {{S::RECONNECTING, true}, {S::CONNECTED, true}}, {none, paired_notice()}},
      {"stopped by the user", {{S::PAIRING, true}, {S::STOPPED, false}}, {none, none}},
  };
  // Where a row has a poll after the decided one, it shows the once-per-expect rule: the same
  // decided state then yields nothing.
  for (const auto& c : cases) EXPECT_EQ(told(c.polls), c.expected) << c.name;

  // A watcher that was never armed stays silent, even for CONNECTED with a running worker.
  PairingOutcomeWatcher idle;
  EXPECT_FALSE(idle.expecting());
  EXPECT_EQ(idle.observe(ConnectorState::CONNECTED, true), std::nullopt);
}

TEST(PairingOutcome, NoticesSayWhatHappenedAndWhatToDo) {
  // The expected title is what APP_NAME gives, since every notice is built with it.
  EXPECT_EQ(already_running_notice(),
            (Notification{"Norvane Connector", "Already running", "The connector is already paired/active."}));
  // Both failure notices must tell the user where to get a new code.
  for (const Notification& failed : {refused_notice(), pairing_failed_notice()}) {
    EXPECT_EQ(failed.title, "Norvane Connector");
    EXPECT_NE(failed.message.find("fresh pairing code from the Connector Setup page"), std::string::npos)
        << failed.message;
  }
}

}  // namespace
}  // namespace norvane::desktop

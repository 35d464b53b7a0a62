/*
 * Tests the platform helpers: a thread gives itself a long name and reads it back, and a known
 * local time is formatted zero-padded on a 24-hour clock.
 */
#include "norvane/controller/platform.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <thread>

namespace norvane::controller {
namespace {

TEST(PlatformTest, LongThreadNameKeepsTheLongestPrefixTheSystemAllows) {
  const std::string full = "norvane-connector-worker";
  std::string seen;
  // The name is set and read on a fresh thread, so the test runner's own thread keeps its name.
  std::thread([&] {
    set_current_thread_name(full);
    seen = current_thread_name();
  }).join();
  EXPECT_GE(seen.size(), 15U);  // Linux keeps 15 bytes; others keep more
  EXPECT_TRUE(full.starts_with(seen)) << seen;
}

TEST(PlatformTest, LocalTimestampIsZeroPaddedTwentyFourHour) {
  std::tm fields{};
  fields.tm_year = 2024 - 1900;
  fields.tm_mon = 0;
  fields.tm_mday = 2;
  fields.tm_hour = 15;
  fields.tm_min = 4;
  fields.tm_sec = 5;
  // -1 lets mktime work out daylight saving itself, so the local fields come back unchanged.
  fields.tm_isdst = -1;
  EXPECT_EQ(local_timestamp(std::mktime(&fields)), "2024-01-02 15:04:05");
  EXPECT_TRUE(std::regex_match(local_timestamp(std::time(nullptr)),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

}  // namespace
}  // namespace norvane::controller

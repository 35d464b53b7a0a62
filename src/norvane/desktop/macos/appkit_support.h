#pragma once
// Objective-C++ helpers shared by the AppKit adapter's files: text
// conversion and turning an Objective-C exception into a C++ one.
#import <Foundation/Foundation.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace norvane::desktop::macos {

/// A platform operation that failed.
class AppKitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A new autoreleased string holding the UTF-8 `text`.
inline NSString* ns_string(std::string_view text) {
  NSString* s = [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
  return [s autorelease];
}

/// The UTF-8 text of `s`; empty for nil.
inline std::string utf8(NSString* s) {
  if (s == nil) return {};
  const char* bytes = [s UTF8String];
  return bytes ? std::string(bytes) : std::string();
}

/// Runs `work`; an Objective-C exception it raises becomes an `AppKitError`,
/// so that the callers' failure rules apply to AppKit's failures too.
template <typename Work>
auto guarded(const char* what, Work&& work) -> decltype(work()) {
  NSString* reason = nil;
  @try {
    return work();
  } @catch (NSException* e) {
    reason = [[e reason] copy];
  }
  std::string message = std::string(what) + ": " + utf8(reason);
  [reason release];
  throw AppKitError(message);
}

}  // namespace norvane::desktop::macos

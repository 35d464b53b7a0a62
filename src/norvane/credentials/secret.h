#pragma once
// A secret text (a password) that lives in one heap buffer, is never copied,
// and is wiped when it is cleared or destroyed.
#include <cstddef>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

namespace norvane::credentials {

/// Move-only owner of a secret. The buffer is on the heap, so a move hands
/// over the pointer and leaves no copy of the bytes behind.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text) : bytes_(text.begin(), text.end()) { bytes_.push_back('\0'); }
  ~Secret() { clear(); }
  Secret(Secret&& other) noexcept = default;
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      clear();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  bool empty() const noexcept { return bytes_.size() <= 1; }
  /// The secret with a terminating NUL, for a C library call.
  const char* c_str() const noexcept { return bytes_.empty() ? "" : bytes_.data(); }

  /// Wipes the bytes and frees the buffer.
  void clear() noexcept {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
    bytes_.shrink_to_fit();
  }

 private:
  std::vector<char> bytes_;
};

}  // namespace norvane::credentials

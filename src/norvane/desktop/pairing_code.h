#pragma once
// The shape of a pairing code and the two operations on pasted text. The
// connector never rejects a code for its shape (the relay judges it); the
// shape only decides whether clipboard text may be offered as a code.
#include <string>
#include <string_view>

namespace norvane::desktop {

/// Two groups of five symbols joined by "-": A-Z without I and O, 2-9.
inline constexpr std::string_view PAIRING_CODE_PATTERN = "^[A-HJ-NP-Z2-9]{5}-[A-HJ-NP-Z2-9]{5}$";

/// `text` without leading and trailing Unicode white space (U+00A0 included);
/// nothing else changes. Never fails.
[[nodiscard]] std::string normalize_pairing_code(std::string_view text);

/// True when `text`, normalised and upper-cased, matches `PAIRING_CODE_PATTERN`
/// in full; a lower-case code counts. Never fails.
[[nodiscard]] bool looks_like_pairing_code(std::string_view text);

}  // namespace norvane::desktop

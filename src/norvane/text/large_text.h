#pragma once
// Room for texts of many megabytes (archives inside messages). Fresh memory
// is paid for page by page as it is first touched; for a text of 100 MB that
// costs far more than filling it. Large room is therefore asked for in huge
// pages where the system offers them.
#include <cstddef>
#include <string>

namespace norvane::text {

/// Room at or above which huge pages are asked for.
inline constexpr std::size_t LARGE_TEXT = 4 * 1024 * 1024;

/// Makes `text` able to hold `size` characters without another allocation;
/// room of LARGE_TEXT or more is advised to be backed by huge pages. The
/// content is kept.
void reserve_large(std::string& text, std::size_t size);

/// `text` resized to `size` characters (new ones are NUL), its room made by
/// reserve_large when it has to grow.
inline void resize_large(std::string& text, std::size_t size) {
  if (size > text.capacity()) reserve_large(text, size);
  text.resize(size);
}

/// Asks that the whole huge pages inside [data, data + size) be backed by huge
/// pages when first touched. Only advice: nothing happens where the system
/// has no such pages.
void advise_huge_pages(void* data, std::size_t size) noexcept;

}  // namespace norvane::text

/*
 * Grows a string's room, advising huge pages once its capacity reaches LARGE_TEXT.
 */
#include "norvane/text/large_text.h"

namespace norvane::text {

void reserve_large(std::string& text, std::size_t size) {
  if (size <= text.capacity()) return;
  text.reserve(size);
  // Capacity is checked, as reserve may grant more than asked.
  if (text.capacity() >= LARGE_TEXT) advise_huge_pages(text.data(), text.capacity());
}

}  // namespace norvane::text

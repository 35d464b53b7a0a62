#include <sys/mman.h>

#include <cstdint>

#include "norvane/text/large_text.h"

namespace norvane::text {

void advise_huge_pages(void* data, std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE  // Linux's transparent huge pages; other systems decide alone
  constexpr std::uintptr_t HUGE_PAGE = 2 * 1024 * 1024;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(HUGE_PAGE - 1);
  // Refused advice (no huge pages configured) leaves ordinary pages.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace norvane::text

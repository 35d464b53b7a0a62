#include "norvane/text/large_text.h"

namespace norvane::text {

// Large pages on Windows need a privilege that users lack: ordinary pages.
void advise_huge_pages(void*, std::size_t) noexcept {}

}  // namespace norvane::text

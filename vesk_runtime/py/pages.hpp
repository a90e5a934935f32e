// Advice to the kernel about large buffers the system fills once.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vesk::py {

// Large buffers written from front to back once (a batch text, the records
// and vectors a search cache is filled with): backing them with huge pages
// where the system offers them on request saves a page fault per 4 KiB, and
// on a virtual machine a fault costs far more than the zeroing it does.
// Only the whole 2 MiB pages inside [data, data + bytes) are advised, and
// nothing below 8 MiB. Advice only: nothing depends on it, and a refusal is
// ignored.
inline void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = 2u << 20;
  if (bytes < 4 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// A list kept long after it was grown piece by piece (a search cache's):
// its spare room is given back when it is more than an eighth of what the
// list holds. Giving it back copies the list, so a little room is kept.
template <class List>
void give_back_spare_room(List& list) {
  if (list.capacity() - list.size() > list.size() / 8) list.shrink_to_fit();
}

}  // namespace vesk::py

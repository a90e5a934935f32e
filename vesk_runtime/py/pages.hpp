// Advice to the kernel about large buffers the system fills once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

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

// Moves the items of `from` onto the end of `to`. A text is appended as one
// block: a text's insert of an iterator range would build the whole range
// in a temporary text first, on fresh pages of its own.
template <class List>
void append_moved(List& to, List& from) {
  if constexpr (requires { to.append(from.data(), from.size()); }) {
    to.append(from.data(), from.size());
  } else {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  }
}

// Room for `extra` more items in a list grown piece by piece (a search
// cache's, appended run after run): when it is full it moves to a buffer at
// least twice as large, advised onto huge pages before anything is copied
// into it, so that a large list is faulted in 2 MiB at a time rather than
// 4 KiB (a plain reserve copies the items first, and the pages they land on
// are already small ones).
template <class List>
void grow_for(List& list, std::size_t extra) {
  const std::size_t need = list.size() + extra;
  if (need <= list.capacity()) return;
  List bigger;
  bigger.reserve(std::max(need, 2 * list.capacity()));
  advise_huge_pages(bigger.data(), bigger.capacity() * sizeof(*bigger.data()));
  append_moved(bigger, list);
  list.swap(bigger);
}

// A list kept long after it was grown piece by piece (a search cache's):
// its spare room is given back when it is more than an eighth of what the
// list holds. Giving it back copies the list (into a buffer advised onto
// huge pages first, as grow_for's), so a little room is kept.
template <class List>
void give_back_spare_room(List& list) {
  if (list.capacity() - list.size() <= list.size() / 8) return;
  List exact;
  exact.reserve(list.size());
  advise_huge_pages(exact.data(), exact.capacity() * sizeof(*exact.data()));
  append_moved(exact, list);
  list.swap(exact);
}

}  // namespace vesk::py

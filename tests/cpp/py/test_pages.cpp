// The growth helpers of large lists: a list grown piece by piece through
// grow_for, and trimmed by give_back_spare_room, holds exactly the items
// appended, for texts, plain numbers and items that own memory, across the
// size from which the buffers are advised onto huge pages.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vesk_runtime/py/pages.hpp"

namespace {

using vesk::py::give_back_spare_room;
using vesk::py::grow_for;

template <class List, class Piece>
void grow_and_trim(const std::vector<Piece>& pieces, std::size_t rounds) {
  List grown, plain;
  std::size_t moves = 0;
  for (std::size_t r = 0; r < rounds; ++r) {
    for (const Piece& piece : pieces) {
      const auto* before = grown.data();
      grow_for(grown, piece.size());
      if (grown.data() != before) ++moves;
      ASSERT_GE(grown.capacity(), grown.size() + piece.size());
      grown.insert(grown.end(), piece.begin(), piece.end());
      plain.insert(plain.end(), piece.begin(), piece.end());
    }
  }
  ASSERT_EQ(grown, plain);
  // Each move at least doubles the room.
  std::size_t bound = 1;
  while ((std::size_t{1} << bound) < plain.size()) ++bound;
  EXPECT_LE(moves, bound + 1);
  give_back_spare_room(grown);
  EXPECT_EQ(grown, plain);
  // (A short text keeps the room it holds inline.)
  if (plain.size() > 64) EXPECT_LE(grown.capacity() - grown.size(), grown.size() / 8);
  // Room of an eighth or less is kept as it is.
  const auto* kept = grown.data();
  give_back_spare_room(grown);
  EXPECT_EQ(grown.data(), kept);
  EXPECT_EQ(grown, plain);
}

TEST(Pages, ListsGrownAndTrimmedHoldTheirItems) {
  // Texts past the huge-page size (20 MiB in all) and a few bytes.
  grow_and_trim<std::string>(std::vector<std::string>{std::string(7001, 'a'), "bc", std::string(33, 'z')}, 2900);
  grow_and_trim<std::string>(std::vector<std::string>{"x"}, 3);
  std::vector<std::vector<std::uint64_t>> numbers(3);
  for (std::uint64_t i = 0; i < 70000; ++i) numbers[i % 3].push_back(i * 2654435761u);
  grow_and_trim<std::vector<std::uint64_t>>(numbers, 60);
  // Items that own memory are moved, not lost.
  std::vector<std::vector<std::string>> texts{{"alpha", std::string(100, 'q')}, {}, {"gamma"}};
  grow_and_trim<std::vector<std::string>>(texts, 500);
}

TEST(Pages, EmptyListsStayEmpty) {
  std::string text;
  grow_for(text, 0);
  give_back_spare_room(text);
  EXPECT_TRUE(text.empty());
  std::vector<int> list;
  grow_for(list, 0);
  give_back_spare_room(list);
  EXPECT_TRUE(list.empty());
}

}  // namespace

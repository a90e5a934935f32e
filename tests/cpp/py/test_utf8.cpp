// UTF-8 primitives: decoding never overreads, strict decoding reports the
// host's UnicodeDecodeError texts, offsets convert between bytes and code points.
#include <gtest/gtest.h>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace utf8 = vesk::py::utf8;

// Feeds the UTF-8 helpers short byte strings, both well formed and broken, and compares the
// results with literal code points, texts or offsets. The same kinds of bad input go through the
// strict decoder, which must throw, and the lenient one, which must substitute. The tests share no
// state.
TEST(Utf8, StrictDecodingGivesTheHostMessages) {
  const struct {
    std::string bytes;
    const char* message;
  } cases[] = {
      {"ab\xe4\xb8", "'utf-8' codec can't decode bytes in position 2-3: unexpected end of data"},
      {"\xe0\x80", "'utf-8' codec can't decode byte 0xe0 in position 0: invalid continuation byte"},
      {"\xed\xa0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
      {"\xff", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
      {"a\x80", "'utf-8' codec can't decode byte 0x80 in position 1: invalid start byte"},
      {"\xf4\x90\x80\x80", "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
      {"\xf0\x9f\x98", "'utf-8' codec can't decode bytes in position 0-2: unexpected end of data"},
  };
  // A cut-off sequence is reported as a range, as in "position 2-3", while a wrong byte is
  // reported by the position where its sequence starts.
  for (const auto& c : cases) {
    try {
      utf8::decode_strict(c.bytes);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const vesk::py::UnicodeDecodeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(utf8::decode_strict("a\xc3\xa9\xf0\x9f\x98\x80"), (std::u32string{U'a', 0xE9, 0x1F600}));
}

TEST(Utf8, LenientDecodingReplacesBadBytesAndKeepsSurrogates) {
  EXPECT_EQ(utf8::decode("a\xff\xe4"), (std::u32string{U'a', 0xFFFD, 0xFFFD}));
  // Lone surrogates survive in the three-byte form and round-trip.
  std::string s;
  utf8::append(s, 0xD800);
  EXPECT_EQ(s, "\xed\xa0\x80");
  EXPECT_EQ(utf8::decode(s), std::u32string{0xD800});
  EXPECT_TRUE(utf8::valid(s, true));
  // The flag decides whether surrogates count as valid; the bytes are the same in both calls.
  EXPECT_FALSE(utf8::valid(s, false));
}

TEST(Utf8, OffsetsCountCodePoints) {
  const std::string s = "h\xc3\xa9llo \xf0\x9f\x98\x80!";
  // The text has 12 bytes but 8 characters: one takes two bytes and one takes four.
  EXPECT_EQ(utf8::length(s), 8u);
  EXPECT_EQ(utf8::byte_offset(s, 2), 3u);
  EXPECT_EQ(utf8::byte_offset(s, 100), s.size());
  EXPECT_EQ(utf8::cp_index(s, 3), 2u);
  EXPECT_EQ(utf8::cp_index(s, s.size()), 8u);
}

// Token counting: exact BPE ids of both encodings, the long-piece merge, text
// repair, the counting surfaces and their caches, and the behaviour without
// the data file (checked in child processes, since the caches live for the
// life of a process).
#include "vesk_runtime/tokenization.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace tok = vesk::tokenization;
using Ids = std::vector<std::uint32_t>;

namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Joins raw bytes. A token may hold only part of a character, so a single piece need not be valid
// UTF-8 although the joined text is.
std::string decode(const tok::Encoding& enc, const Ids& ids) {
  std::string out;
  for (auto id : ids) out += enc.token_bytes(id);
  return out;
}

// Every test that needs the data skips cleanly when the build made none.
#define REQUIRE_DATA()                                                        \
  do {                                                                        \
    if (!tok::data_available()) GTEST_SKIP() << "token data file not built"; \
  } while (0)

std::string tmp_dir() {
  const char* d = std::getenv("VESK_TEST_TMP");
  // The null test has to come before the dereference; an unset and an empty variable both lead to
  // /tmp.
  std::string dir = d && *d ? d : "/tmp";
  std::system(("mkdir -p '" + dir + "'").c_str());
  return dir;
}

}  // namespace

// ---------------------------------------------------------------------------
// Exact ids, as the reference tokenizer gives them.

struct IdCase {
  const char* encoding;
  std::string text;
  Ids ids;
};

TEST(TokenizationEncode, IdsMatchTheReference) {
  REQUIRE_DATA();
  // Both encodings see the same texts, because their splits and ranks differ. "1234567" is cut
  // into groups of at most three digits, 123, 456 and 7, hence three ids.
  const std::vector<IdCase> cases = {
      {"cl100k_base", "hello world", {15339, 1917}},
      {"o200k_base", "hello world", {24912, 2375}},
      {"cl100k_base", "I'm sure they'LL say it's fine", {40, 2846, 2771, 814, 6, 4178, 2019, 433, 596, 7060}},
      {"o200k_base", "I'm sure they'LL say it's fine", {15390, 3239, 1023, 6, 7454, 2891, 4275, 8975}},
      {"cl100k_base", "def f(x):\n    return x**2\n", {755, 282, 2120, 997, 262, 471, 865, 334, 17, 198}},
      {"o200k_base", "def f(x):\n    return x**2\n", {1314, 285, 4061, 1883, 271, 622, 1215, 410, 17, 198}},
      {"cl100k_base", "日本語のテキスト", {9080, 22656, 45918, 252, 16144, 57933, 62903, 71634}},
      {"o200k_base", "日本語のテキスト", {9048, 40909, 3385, 16056, 18368, 38236}},
      {"cl100k_base", "👍🏽 ok", {9468, 239, 235, 9468, 237, 121, 5509}},
      {"o200k_base", "👍🏽 ok", {82514, 52622, 121, 4763}},
      {"cl100k_base", "1234567", {4513, 10961, 22}},
      {"o200k_base", "1234567", {7633, 19354, 22}},
      {"cl100k_base", "a\n\n  b", {64, 271, 220, 293}},
      {"o200k_base", "a\n\n  b", {64, 279, 220, 287}},
      {"cl100k_base", "x\n   ", {87, 198, 262}},
      {"o200k_base", "x\n   ", {87, 198, 271}},
      {"cl100k_base", "a \u00a0b", {64, 220, 4194, 65}},
      // Special-token text is ordinary text.
      {"cl100k_base", "hello <|endoftext|> x", {15339, 83739, 8862, 728, 428, 91, 29, 865}},
      {"o200k_base", "hello <|endoftext|> x", {24912, 464, 91, 419, 1440, 919, 91, 29, 1215}},
      {"cl100k_base", "", {}},
  };
  for (const auto& c : cases) {
    auto enc = tok::get_encoding(c.encoding);
    EXPECT_EQ(enc->encode(c.text), c.ids) << c.encoding << " " << c.text;
    // count is a call of its own, so it is held to the same row as encode; the two must not drift
    // apart.
    EXPECT_EQ(enc->count(c.text), c.ids.size()) << c.encoding << " " << c.text;
  }
}

// Long pieces take the heap merge; their ids follow the same ranks.
TEST(TokenizationEncode, LongRunsMergeLikeShortOnes) {
  REQUIRE_DATA();
  struct Run {
    const char* encoding;
    std::string text;
    std::size_t count;
    // The full lists are too long to write out. The total, the first ids and the last ids are
    // pinned here, and decoding covers the middle.
    Ids head, tail;
  };
  // The counts can be checked by hand: 4000 letters in 500 ids are eight bytes per id, and 600
  // line breaks are 1200 bytes in 150 ids, plus one for "end".
  const std::vector<Run> runs = {
      {"cl100k_base", std::string(5000, ' '), 40, {58040, 58040}, {58040, 5351, 38244}},
      {"o200k_base", std::string(5000, ' '), 40, {72056, 72056}, {72056, 72056, 269}},
      {"cl100k_base", std::string(4000, 'a'), 500, {70540}, {70540}},
      {"o200k_base", std::string(4000, 'a'), 500, {117525}, {117525}},
      {"cl100k_base", repeat("\r\n", 600) + "end", 151, {27333}, {27333, 27333, 408}},
      {"o200k_base", repeat("\r\n", 600) + "end", 151, {49013}, {49013, 49013, 419}},
  };
  for (const auto& r : runs) {
    auto enc = tok::get_encoding(r.encoding);
    const Ids ids = enc->encode(r.text);
    // Has to stop the test on a mismatch: std::equal below takes no end for ids and would read
    // beyond a list shorter than the expected head or tail.
    ASSERT_EQ(ids.size(), r.count) << r.encoding;
    EXPECT_EQ(enc->count(r.text), r.count);
    EXPECT_TRUE(std::equal(r.head.begin(), r.head.end(), ids.begin())) << r.encoding;
    // Walking both lists backwards lines them up at their last id, whatever the length.
    EXPECT_TRUE(std::equal(r.tail.rbegin(), r.tail.rend(), ids.rbegin())) << r.encoding;
    EXPECT_EQ(decode(*enc, ids), r.text);
  }
}

TEST(TokenizationEncode, TokensJoinBackToTheText) {
  REQUIRE_DATA();
  // The samples mix line breaks, several scripts, combining marks, control bytes and long runs.
  // The 3001 nines leave one digit over after 1000 groups of three.
  const std::vector<std::string> texts = {
      "The quick brown fox. \r\n\r\n  \t x", "{\"a\": [1, 2.5e-3, null]}", "Ελληνικά, Русский, עברית",
      "e\u0301\u0302 Z\u0351\u0352a", repeat("ab ", 700), repeat("🙂", 300), std::string(3001, '9'),
      "\x01\x02\x7f", "ſtraße 'ſ it'S"};
  for (const char* name : {"cl100k_base", "o200k_base"}) {
    auto enc = tok::get_encoding(name);
    // Holds for any correct choice of ids, so it catches lost or doubled bytes, not wrong merges;
    // the id tables above do that.
    for (const auto& t : texts) EXPECT_EQ(decode(*enc, enc->encode(t)), t) << name;
  }
}

// Text that is not well-formed UTF-8 is encoded as the host sees it: a pair
// of surrogates (generalized form) is its code point, anything else U+FFFD.
TEST(TokenizationEncode, MalformedTextIsRepaired) {
  REQUIRE_DATA();
  auto enc = tok::get_encoding("cl100k_base");
  // The six bytes are the surrogates D83D and DE00, each encoded on its own; together they are
  // U+1F600, the four bytes on the right.
  EXPECT_EQ(enc->encode("a\xED\xA0\xBD\xED\xB8\x80"), enc->encode("a\xF0\x9F\x98\x80"));
  // A lone surrogate takes three bytes but becomes one replacement character.
  EXPECT_EQ(enc->encode("x\xED\xA0\x80y"), enc->encode("x\xEF\xBF\xBDy"));
  // These two bytes cannot start a character, so each gets its own replacement.
  EXPECT_EQ(enc->encode("x\xFF\xFEy"), enc->encode("x\xEF\xBF\xBD\xEF\xBF\xBDy"));
  // A lead byte cut off by the end of the text is replaced, not dropped.
  EXPECT_EQ(enc->encode("end\xC3"), enc->encode("end\xEF\xBF\xBD"));
}

TEST(TokenizationEncode, SpecialTokensAndNames) {
  REQUIRE_DATA();
  auto cl = tok::get_encoding("cl100k_base");
  auto o2 = tok::get_encoding("o200k_base");
  EXPECT_EQ(cl->name(), "cl100k_base");
  EXPECT_EQ(o2->name(), "o200k_base");
  EXPECT_EQ(cl->special_token("<|endoftext|>"), 100257);
  EXPECT_EQ(cl->special_token("<|endofprompt|>"), 100276);
  EXPECT_EQ(o2->special_token("<|endoftext|>"), 199999);
  // A name the encoding does not know gives -1, which cannot be confused with an id.
  EXPECT_EQ(o2->special_token("<|fim_prefix|>"), -1);
  // Special ids can be turned back into text even though encode does not produce them from
  // ordinary text.
  EXPECT_EQ(cl->token_bytes(100257), "<|endoftext|>");
  EXPECT_EQ(cl->token_bytes(15339), "hello");
  EXPECT_EQ(cl->token_bytes(100256), "");  // neither a rank nor a special id
  EXPECT_EQ(tok::get_encoding("cl100k_base"), cl);  // built once and shared
  try {
    tok::get_encoding("gpt2");
    FAIL() << "no error";
  } catch (const vesk::py::ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown encoding gpt2");
  }
}

TEST(TokenizationEncode, ConcurrentCountsAgree) {
  REQUIRE_DATA();
  // Joins words, numbers and a run of 2000 blanks, so the threads go through short pieces and a
  // long one.
  const std::string text = repeat("Concurrent counting of 12345 words, ", 200) + std::string(2000, ' ');
  // Counting here first also builds the encoding, so the threads share a finished one and compete
  // only in counting.
  const std::size_t want = tok::get_encoding("o200k_base")->count(text);
  // Sized before the threads start: each writes its own slot, and since the vector does not grow,
  // no lock is needed.
  std::vector<std::size_t> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = tok::get_encoding("o200k_base")->count(text); });
  // Joining comes before the results are read; it makes the threads' writes visible here.
  for (auto& t : threads) t.join();
  for (auto n : got) EXPECT_EQ(n, want);
}

// ---------------------------------------------------------------------------
// The record model's counter.

TEST(TokenizationCount, ExactCountsWithLabel) {
  REQUIRE_DATA();
  EXPECT_EQ(tok::count_tokens_with_label(""), (std::pair<std::int64_t, std::string>{0, "cl100k_base"}));
  EXPECT_EQ(tok::count_tokens_with_label("hello world"), (std::pair<std::int64_t, std::string>{2, "cl100k_base"}));
  // Eight matches the id row for this text in the encode test: the marker is split like other
  // text, not counted as one token.
  EXPECT_EQ(tok::count_tokens("hello <|endoftext|> x"), 8);
  ASSERT_NE(tok::load_encoder(), nullptr);
  EXPECT_EQ(tok::load_encoder()->name(), "cl100k_base");
}

TEST(TokenizationCount, ApproximationRounds) {
  // The estimate is bytes divided by four, rounded up: five bytes give 2. Bytes count, not
  // characters: three two-byte letters are six bytes and give 2, where three characters would give
  // 1. The data file is not needed, so the test does not skip.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"", 0}, {"abc", 1}, {"abcd", 1}, {"abcde", 2}, {"abcdefgh", 2}, {"abcdefghi", 3},
      {"\xC3\xA9", 1}, {"\xC3\xA9\xC3\xA9\xC3\xA9", 2}};
  for (const auto& [text, n] : cases) {
    EXPECT_EQ(tok::approximate_tokens(text), n) << text;
    EXPECT_EQ(tok::approximate_prompt_tokens(text), n) << text;
    EXPECT_EQ(tok::count_prompt_tokens(text, "char4_approx"), (std::pair<std::int64_t, std::string>{n, "char4_approx"}));
  }
}

// ---------------------------------------------------------------------------
// Tokenizer choices.

TEST(TokenizationChoices, LabelsAndCounts) {
  REQUIRE_DATA();
  using P = std::pair<std::int64_t, std::string>;
  // These labels carry the prefix "tiktoken:", whereas count_tokens_with_label reports the bare
  // encoding name. The two must not be compared with each other.
  EXPECT_EQ(tok::count_prompt_tokens("hello world"), (P{2, "tiktoken:cl100k_base"}));
  EXPECT_EQ(tok::count_prompt_tokens("hello world", "auto"), tok::count_prompt_tokens("hello world", "cl100k_base"));
  EXPECT_EQ(tok::count_prompt_tokens("I'm sure they'LL say it's fine", "o200k_base"), (P{8, "tiktoken:o200k_base"}));
  EXPECT_EQ(tok::count_prompt_tokens("", "o200k_base"), (P{0, "tiktoken:o200k_base"}));
  EXPECT_EQ(tok::count_prompt_tokens("", "cl100k_base"), (P{0, "tiktoken:cl100k_base"}));
  // The estimate has to equal the count under each choice, so the two entry points cannot
  // disagree.
  for (const char* choice : {"auto", "char4_approx", "cl100k_base", "o200k_base"})
    EXPECT_EQ(tok::estimate_prompt_tokens("some text, 12345", choice),
              tok::count_prompt_tokens("some text, 12345", choice).first);
  auto rc = tok::resolve_token_counter("o200k_base");
  EXPECT_EQ(rc.label, "tiktoken:o200k_base");
  // Checked before the counter is used. A null encoding marks the approximation, as the last line
  // of the test shows.
  ASSERT_NE(rc.counter.encoding(), nullptr);
  EXPECT_EQ(rc.counter("hello world"), 2);
  EXPECT_EQ(tok::resolve_token_counter("char4_approx").counter.encoding(), nullptr);
}

TEST(TokenizationChoices, UnknownChoicesAreRefused) {
  // Choices are compared exactly: no change of case, no trimming, and an empty choice does not
  // mean "auto". A label returned by the counter is not accepted back as a choice. None of this
  // depends on the data file.
  for (std::string choice : {"AUTO", " auto", "", "gpt2", "cl100k_base ", "tiktoken:cl100k_base"}) {
    try {
      tok::count_prompt_tokens("text", choice);
      ADD_FAILURE() << "accepted '" << choice << "'";
    } catch (const vesk::py::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Unsupported tokenizer: " + choice);
    }
  }
}

TEST(TokenizationChoices, EncodingCacheLoadsOnce) {
  REQUIRE_DATA();
  // Loads the encoding first if no earlier test has done so; only then is the number of loads
  // read. The checks compare against that reading, since the starting value depends on which tests
  // ran before.
  tok::count_prompt_tokens("first", "o200k_base");
  const auto loads = tok::tiktoken_encoding_loads();
  tok::count_prompt_tokens("second", "o200k_base");
  tok::estimate_prompt_tokens("third", "o200k_base");
  EXPECT_EQ(tok::tiktoken_encoding_loads(), loads);
  EXPECT_EQ(tok::load_tiktoken_encoding("o200k_base"), tok::load_tiktoken_encoding("o200k_base"));
  try {
    tok::load_tiktoken_encoding("gpt2");
    FAIL() << "no error";
  } catch (const tok::UnsupportedEncoding& e) {
    EXPECT_STREQ(e.what(), "Unsupported tiktoken encoding: gpt2");
    // The error carries its own wording for the caller and keeps the message of the underlying
    // failure in cause.
    EXPECT_EQ(e.cause(), "Unknown encoding gpt2");
  }
  EXPECT_EQ(tok::tiktoken_encoding_loads(), loads);  // a refused name leaves no entry
}

// ---------------------------------------------------------------------------
// Without the data file. Each body runs in a fresh child process.

namespace {

// The body reports by its return value: an empty string is success and exit code 0, anything else
// is printed and gives exit code 1. Its assertions cannot be gtest ones, because failures recorded
// in the child do not reach the parent.
void run_in_child(std::string (*body)()) {
  // In this style the child starts the test binary anew instead of continuing from a plain fork,
  // so the body finds none of the caches that earlier tests filled.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string err = body();
        if (!err.empty()) {
          std::fprintf(stderr, "child failed: %s\n", err.c_str());
          // _Exit ends the process without running exit handlers or destructors, so the message is
          // flushed by hand first.
          std::fflush(stderr);
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Returns from the enclosing function, so it works only inside one that returns std::string, and
// the first failed check ends the body.
#define CHILD_CHECK(cond, what) \
  if (!(cond)) return std::string(what) + " (line " + std::to_string(__LINE__) + ")"

// Turns the outcome into text: empty when fn raises TiktokenMissing with exactly the expected
// message, otherwise a description of what happened instead. The specific handler stands before
// the general one because handlers are tried in order.
template <class Fn>
std::string raises_missing(Fn fn) {
  try {
    fn();
  } catch (const tok::TiktokenMissing& e) {
    if (std::string(e.what()) != "tiktoken is not installed. Install it or use the char4_approx tokenizer.")
      return std::string("wrong message: ") + e.what();
    return {};
  } catch (const std::exception& e) {
    return std::string("wrong error: ") + e.what();
  }
  return "no error";
}

// Points both the directory and the environment variable at nothing, so neither can lead to the
// real file. The change lasts for the whole process, so it belongs in a child.
void hide_data() {
  tok::set_data_dir("/nonexistent-vesk-dir");
  setenv("VESK_TOKENIZER_DATA", "/nonexistent-vesk-dir/vesk_tokens.vtok", 1);
}

std::string missing_data_body() {
  // Read before the data is hidden; the second half needs the path to bring the file back.
  const std::string real = tok::data_file_path();
  hide_data();
  CHILD_CHECK(!tok::data_available(), "data still found");
  using P = std::pair<std::int64_t, std::string>;
  // Empty text is 0 with the exact label even without data, while any text that has to be counted
  // reports the approximation.
  CHILD_CHECK(tok::count_tokens_with_label("") == (P{0, "cl100k_base"}), "empty text");
  CHILD_CHECK(tok::count_tokens_with_label("abcd") == (P{1, "char4_approx"}), "4 chars");
  CHILD_CHECK(tok::count_tokens_with_label("abcde") == (P{2, "char4_approx"}), "5 chars");
  CHILD_CHECK(tok::count_tokens_with_label("\xC3\xA9") == (P{1, "char4_approx"}), "2-byte char");
  CHILD_CHECK(tok::count_tokens_with_label("123456789") == (P{3, "char4_approx"}), "9 bytes");
  CHILD_CHECK(tok::count_tokens("abcde") == 2, "count_tokens");
  CHILD_CHECK(tok::load_encoder() == nullptr, "an encoder without data");

  CHILD_CHECK(tok::count_prompt_tokens("abcde") == (P{2, "char4_approx"}), "auto falls back");
  // Unlike the record counter above, the "auto" choice reports the approximation for empty text
  // too.
  CHILD_CHECK(tok::count_prompt_tokens("") == (P{0, "char4_approx"}), "auto, empty");
  for (const char* name : {"cl100k_base", "o200k_base"}) {
    // A named encoding raises where "auto" falls back: a caller asking for exact counts is not
    // handed an estimate.
    std::string err = raises_missing([&] { tok::count_prompt_tokens("abc", name); });
    CHILD_CHECK(err.empty(), std::string(name) + ": " + err);
  }
  // The data is looked for before the name is judged.
  std::string err = raises_missing([] { tok::load_tiktoken_encoding("gpt2"); });
  CHILD_CHECK(err.empty(), "gpt2: " + err);
  try {
    tok::get_encoding("cl100k_base");
    return "get_encoding without data";
  } catch (const tok::TokenizerUnavailable&) {
  }

  // Without a real file there is nothing to bring back, so the body ends here as a success.
  if (real.empty()) return {};
  // The data appears: the choices load it now, the record counter keeps its
  // first outcome.
  setenv("VESK_TOKENIZER_DATA", real.c_str(), 1);
  CHILD_CHECK(tok::count_prompt_tokens("hello world", "cl100k_base") == (P{2, "tiktoken:cl100k_base"}), "retry");
  CHILD_CHECK(tok::count_prompt_tokens("hello world") == (P{2, "tiktoken:cl100k_base"}), "auto after data");
  // "hello world" is 11 bytes, so the approximation gives 3 where the encoding gives 2. The 3
  // shows that the record counter did not try again.
  CHILD_CHECK(tok::count_tokens_with_label("hello world") == (P{3, "char4_approx"}), "first outcome kept");
  return {};
}

std::string corrupt_data_body() {
  const std::string real = tok::data_file_path();
  if (real.empty()) return {};
  // Also keeps the real file out of reach of the directory setting, so a refused variant cannot be
  // replaced by the good data.
  hide_data();
  std::ifstream in(real, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string dir = tmp_dir();
  struct Variant {
    const char* file;
    std::string content;
  };
  std::string bad_offsets = bytes;
  // Alters one byte and leaves the length as it was, so a check of the file size alone would not
  // notice; the position stored there has to be checked as well.
  bad_offsets[16 + 32] ^= 0x7F;  // first table's offsets position
  const std::vector<Variant> variants = {
      {"garbage.vtok", "not a token file at all"},
      {"truncated.vtok", bytes.substr(0, 4096)},
      {"shortdir.vtok", bytes.substr(0, 40)},
      {"badoffsets.vtok", bad_offsets},
      {"empty.vtok", ""},
  };
  for (const auto& v : variants) {
    const std::string path = dir + "/" + v.file;
    // The unnamed stream is destroyed at the end of this statement, which writes out and closes
    // the file before it is loaded.
    std::ofstream(path, std::ios::binary) << v.content;
    setenv("VESK_TOKENIZER_DATA", path.c_str(), 1);
    try {
      // The same name is asked for in each round, so the test depends on a failed load not being
      // remembered; otherwise only the first variant would be read.
      tok::get_encoding("cl100k_base");
      return std::string("accepted ") + v.file;
    } catch (const tok::TokenizerUnavailable&) {
    } catch (const std::exception& e) {
      return std::string(v.file) + ": wrong error " + e.what();
    }
    // Reached only when the variant was refused as expected; after any other outcome the file
    // stays in the directory.
    std::remove(path.c_str());
  }
  // A directory in place of the file, too.
  setenv("VESK_TOKENIZER_DATA", dir.c_str(), 1);
  CHILD_CHECK(!tok::data_available(), "a directory counted as data");
  // This is the first use of the record counter in this child, so the outcome it keeps is made
  // while the path names a directory.
  CHILD_CHECK(tok::count_tokens_with_label("abcde").second == "char4_approx", "fallback on bad data");
  return {};
}

}  // namespace

// The two bodies run in separate children: both change the environment, and the record counter
// keeps its first outcome for the life of a process.
TEST(TokenizationMissingData, CountsFallBackAndChoicesFail) { run_in_child(missing_data_body); }

TEST(TokenizationMissingData, DamagedFilesAreRefused) { run_in_child(corrupt_data_body); }

// Tests of the lossless machine text (VESK-LX/1) and the readable document
// (VESK-RC/1): byte layouts, parsing and its error messages, the search and
// its log, the benchmark reports, the readable writer, reader, quotes, terms
// and query.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <string>
#include <vector>

#include "vesk_runtime/lossless/formats.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"

namespace {

using namespace vesk::lossless;
namespace vp = vesk::py;
using vp::Value;

// The SHA-256 of zero bytes. It is expected for the empty text itself and also for a quote whose
// chunk id has no entry in the chunk text map, which is hashed as empty text.
constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Runs f and turns what happened into one string, so a single EXPECT_EQ checks both the exception
// type and its message. E must be named by the caller, while F is deduced. A type derived from E
// also counts as a match. A different std::exception or a normal return gives a text that cannot
// equal an expected message, and anything not derived from std::exception escapes into the test
// framework.
template <class E, class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    // This handler must stand before the general one. With the order reversed, an E derived from
    // std::exception would be reported as the wrong type.
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong exception type: ") + e.what();
  }
  return "no exception";
}

// Joins the lines with single line feeds and adds none at the end, as the written documents have
// none. It undoes split_lf, so a test can split a document, replace one line and put it together
// again.
std::string machine(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Cuts at line feeds and nowhere else, unlike the readers under test, which also end lines at CR,
// NEL and other marks. A final line feed yields an extra empty piece, "a\n" giving "a" and "", so
// a count of lines also shows that a document has no trailing newline.
std::vector<std::string> split_lf(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto p = s.find('\n', start);
    if (p == std::string::npos) {
      // The rest is added even when it is empty, so the result holds at least one string, also for
      // empty input.
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// ---------------------------------------------------------------- Base85

// The advice every output-limit error ends with.
const std::string kRaiseHint = " (pass a larger max_output_bytes to restore it)";

TEST(Base85, EncodesGroupsOfFourBigEndianWithShortFinalGroup) {
  EXPECT_EQ(b85encode(std::string(4, '\0')), "00000");
  // The group is read as 4294967295, whose base 85 digits are 82, 23, 54, 12 and 0. These pick the
  // characters |, N, s, C and 0.
  EXPECT_EQ(b85encode("\xff\xff\xff\xff"), "|NsC0");
  // A short group is padded with zero bytes before conversion and the output is then shortened.
  // One byte FF becomes FF000000, its first two digits are both 81, and n bytes keep n + 1
  // characters.
  EXPECT_EQ(b85encode("\xff"), "{{");
  EXPECT_EQ(b85encode(""), "");
  for (std::size_t n = 0; n < 13; ++n) {
    std::string data;
    // The values wrap modulo 256, giving 200, 237, 18 and so on, so the data holds bytes above 127
    // as well as small ones.
    for (std::size_t i = 0; i < n; ++i) data += static_cast<char>(i * 37 + 200);
    std::string text = b85encode(data);
    // This is 5n/4 rounded up: 4 bytes give 23/4 = 5 characters and 5 bytes give 28/4 = 7, a full
    // group of five plus two for the single byte left over.
    EXPECT_EQ(text.size(), (5 * n + 3) / 4) << n;
    EXPECT_EQ(b85decode(text), data) << n;
  }
}

TEST(Base85, DecodingErrorsUseTheDecodersWords) {
  // Five times digit 84 is 85^5 - 1 = 4437053124, which does not fit in the 32 bits of a group.
  // Each character is valid by itself, so the error names the group and not a character.
  EXPECT_EQ(error_of<vp::ValueError>([] { b85decode("~~~~~"); }), "base85 overflow in hunk starting at byte 0");
  // The position is counted from the start of the whole text. The bad character is the third of
  // the second group, yet it is reported as 7.
  EXPECT_EQ(error_of<vp::ValueError>([] { b85decode("00000ab\x7f"); }), "bad base85 character at position 7");
  EXPECT_EQ(error_of<vp::ValueError>([] { b85decode("ab\"c"); }), "bad base85 character at position 2");
  // Bytes outside ASCII get their own message rather than a position, although "ab" before them is
  // valid.
  EXPECT_EQ(error_of<vp::ValueError>([] { b85decode("ab\xc3\xa9"); }),
            "string argument should contain only ASCII characters");
  // A lone final character decodes to nothing.
  EXPECT_EQ(b85decode("0"), "");
}

// ---------------------------------------------------------------- codecs

TEST(Codecs, EveryCodecRoundTripsAndNeverWritesAnEmptyStream) {
  const std::string texts[] = {"", "a", std::string(100000, 'x'), "\xc3\xa9\xe2\x80\xa8 mixed\r\n\x00 bytes"};
  for (auto codec : LOSSLESS_CODECS) {
    for (const auto& t : texts) {
      std::string packed = compress_codec(codec, t);
      // Even empty text needs a non-empty stream, because the machine text parser treats an empty
      // "p=" value as a missing field.
      EXPECT_FALSE(packed.empty()) << codec;
      // SIZE_MAX takes the output limit out of play, so a failure here points at the codec.
      EXPECT_EQ(decompress_codec(codec, packed, SIZE_MAX), t) << codec;
    }
  }
  // The message of a KeyError is the bare key, with no sentence around it.
  EXPECT_EQ(error_of<vp::KeyError>([] { compress_codec("gzip", "x"); }), "gzip");
}

TEST(Codecs, StreamFormatsAreTheStandardOnes) {
  std::string z = compress_codec("zlib", "hello");
  EXPECT_EQ(z.substr(0, 2), "\x78\xda");  // 32 KiB window, level 9
  EXPECT_EQ(compress_codec("bz2", "hello").substr(0, 4), "BZh9");
  std::string x = compress_codec("lzma", "hello");
  // The literal is split after \xfd so that the hex escape ends there, and the length 6 is passed
  // because the magic ends in a NUL byte, which would otherwise cut the string short.
  EXPECT_EQ(x.substr(0, 6), std::string("\xfd" "7zXZ\0", 6));
  // The two flag bytes follow the six magic bytes, so index 7 is the second of them, the one that
  // names the integrity check.
  EXPECT_EQ(x[7], '\x04');  // stream flags: CRC-64
}

TEST(Codecs, ConcatenatedAndTrailingDataFollowTheHostModules) {
  std::string z = compress_codec("zlib", "abc");
  // A zlib payload is one stream: decoding stops at its end and what follows is dropped.
  EXPECT_EQ(decompress_codec("zlib", z + "junk", SIZE_MAX), "abc");
  std::string b = compress_codec("bz2", "abc");
  // For bz2 and lzma, further complete streams are decoded and joined, and bytes that do not start
  // a stream are ignored once a stream has been read.
  EXPECT_EQ(decompress_codec("bz2", b + b + "junk", SIZE_MAX), "abcabc");
  std::string x = compress_codec("lzma", "abc");
  EXPECT_EQ(decompress_codec("lzma", x + x + "junk", SIZE_MAX), "abcabc");
  // A second stream that starts but stops short is an error, not leftover.
  EXPECT_EQ(error_of<vp::ValueError>([&] { decompress_codec("bz2", b + b.substr(0, 10), SIZE_MAX); }),
            "Compressed data ended before the end-of-stream marker was reached");
}

TEST(Codecs, CorruptOrTruncatedStreamsRaiseTheCodecErrors) {
  std::string z = compress_codec("zlib", "hello world");
  // Only the last byte of the checksum is cut off. All the text could already be produced, but the
  // stream counts as incomplete until its trailer has been read.
  EXPECT_EQ(error_of<ZlibError>([&] { decompress_codec("zlib", z.substr(0, z.size() - 1), SIZE_MAX); }),
            "Error -5 while decompressing data: incomplete or truncated stream");
  // The first two bytes must form a multiple of 31. "ab" is 0x6162 = 24930, which leaves a
  // remainder of 6.
  EXPECT_EQ(error_of<ZlibError>([] { decompress_codec("zlib", "abcd", SIZE_MAX); }),
            "Error -3 while decompressing data: incorrect header check");
  std::string z_bad = z;
  // Changing the trailer and not the body lets the whole text decode first, so it is the final
  // checksum comparison that fails.
  z_bad[z_bad.size() - 1] ^= 1;  // Adler-32 trailer
  EXPECT_EQ(error_of<ZlibError>([&] { decompress_codec("zlib", z_bad, SIZE_MAX); }),
            "Error -3 while decompressing data: incorrect data check");
  EXPECT_EQ(error_of<vp::OSError>([] { decompress_codec("bz2", "not bzip2", SIZE_MAX); }), "Invalid data stream");
  // Empty input is an error for lzma, while the last check of this test shows that bz2 accepts it
  // as empty text. The difference has to survive any merging of the two paths.
  EXPECT_EQ(error_of<LzmaError>([] { decompress_codec("lzma", "", SIZE_MAX); }),
            "Compressed data ended before the end-of-stream marker was reached");
  EXPECT_EQ(error_of<LzmaError>([] { decompress_codec("lzma", "x", SIZE_MAX); }), "Input format not supported by decoder");
  EXPECT_EQ(decompress_codec("bz2", "", SIZE_MAX), "");
}

TEST(Codecs, OutputPastTheLimitIsRefused) {
  const std::string zeros(2 << 20, '\0');
  for (auto codec : LOSSLESS_CODECS) {
    std::string packed = compress_codec(codec, zeros);
    // Two MiB shrink to less than 20000 bytes with each codec, which is why the limit has to be on
    // the output and cannot rest on the input size.
    EXPECT_LT(packed.size(), 20000u) << codec;
    EXPECT_EQ(error_of<vp::ValueError>([&] { decompress_codec(codec, packed, (1 << 20)); }),
              "Lossless payload exceeds the output limit of 1048576 bytes" + kRaiseHint)
        << codec;
    // The limit is inclusive: output of exactly that many bytes is returned.
    EXPECT_EQ(decompress_codec(codec, packed, zeros.size()).size(), zeros.size()) << codec;
  }
  // A legacy lzma header asking for a 4 GiB dictionary is refused, not allocated.
  const std::string huge_dictionary = "\x5d\xff\xff\xff\xff" + std::string(8, '\xff') + std::string(16, '\0');
  // The header is the property byte 5D, four FF bytes for the dictionary size and eight FF bytes
  // for an unknown length. The error must be the memory one, so the refusal comes before any
  // output is counted.
  EXPECT_EQ(error_of<LzmaError>([&] { decompress_codec("lzma", huge_dictionary, 1 << 20); }),
            "Memory usage limit exceeded");
  // Small inputs get the fixed floor, since a multiple of 10 bytes would refuse nearly everything.
  // The next line shows a 1 MiB input, where the multiple sets the limit.
  EXPECT_EQ(default_output_limit(10), OUTPUT_LIMIT_FLOOR_BYTES);
  EXPECT_EQ(default_output_limit(1 << 20), (std::size_t{1} << 20) * OUTPUT_LIMIT_INPUT_MULTIPLE);
}

// ---------------------------------------------------------------- transforms

TEST(Transforms, TablePayloadsHaveTheExactJsonLayout) {
  // Chunks are listed in order of first appearance and the order list holds zero-based indexes
  // into them. The third line repeats the first, so it costs just another 0. The JSON has no
  // spaces, which matters for the byte counts.
  EXPECT_EQ(apply_transform("a\nb\na\n", "line_table"), "{\"chunks\":[\"a\\n\",\"b\\n\"],\"order\":[0,1,0]}");
  // The six-byte text grows here: each chunk takes five bytes, two quotes, the letter and a
  // two-byte escape for the line feed, and the fixed member names add the rest.
  EXPECT_EQ(apply_transform("a\nb\na\n", "line_table").size(), 40u);
  // Empty text gives empty lists, not one empty chunk. The readable splitter differs on this point
  // and returns a single empty part.
  EXPECT_EQ(apply_transform("", "line_table"), "{\"chunks\":[],\"order\":[]}");
  EXPECT_EQ(apply_transform("", "paragraph_table"), "{\"chunks\":[],\"order\":[]}");
  EXPECT_EQ(apply_transform("", "identity"), "");
  // The last "x" has no line feed, so it is a different chunk from "x\n". Sharing them would break
  // a restoration that does nothing but join chunks.
  EXPECT_EQ(apply_transform("x\ny\nx", "line_table"), "{\"chunks\":[\"x\\n\",\"y\\n\",\"x\"],\"order\":[0,1,2]}");
  // Non-ASCII, DEL and the Unicode line separators stand as themselves; TAB
  // and other controls are escaped.
  EXPECT_EQ(apply_transform("\xc3\xa9\t\x01\x7f\xe2\x80\xa8", "paragraph_table"),
            "{\"chunks\":[\"\xc3\xa9\\t\\u0001\x7f\xe2\x80\xa8\"],\"order\":[0]}");
}

TEST(Transforms, LinesKeepEveryKindOfLineEnd) {
  using V = std::vector<std::string>;
  // CR followed by LF is one line end. Cutting between them would produce an extra line.
  EXPECT_EQ(split_lines_keepends("a\r\nb\r\n"), (V{"a\r\n", "b\r\n"}));
  EXPECT_EQ(split_lines_keepends("a\rb"), (V{"a\r", "b"}));
  // The literals are split before b, c, d and e because those letters are hex digits and would be
  // taken into the escape in front of them.
  EXPECT_EQ(split_lines_keepends("a\x0b" "b\x1c" "c\xc2\x85" "d\xe2\x80\xa9" "e"),
            (V{"a\x0b", "b\x1c", "c\xc2\x85", "d\xe2\x80\xa9", "e"}));
  // Each line feed closes an empty line, and nothing is added after the last one, so two line
  // feeds give two pieces and not three.
  EXPECT_EQ(split_lines_keepends("\n\n"), (V{"\n", "\n"}));
  EXPECT_TRUE(split_lines_keepends("").empty());
}

TEST(Transforms, ParagraphBlocksSplitAtBlankLineRuns) {
  using V = std::vector<std::string>;
  // The separators are pieces of their own. Joining all pieces therefore gives the text back, and
  // repeated separators can share one table entry.
  EXPECT_EQ(split_paragraph_blocks("p1\n\np2\n\np1"), (V{"p1", "\n\n", "p2", "\n\n", "p1"}));
  // The pieces are p1, a separator, p2, the same separator and p1 again. The last two reuse
  // entries 1 and 0, leaving three unique chunks for five pieces.
  EXPECT_EQ(build_table_payload(split_paragraph_blocks("p1\n\np2\n\np1")).order, (std::vector<std::int64_t>{0, 1, 2, 1, 0}));
  // A separator runs from the first line feed to the last one of the blank run. The CR before the
  // first line feed thus stays with "a", while the CR between the two belongs to the separator.
  EXPECT_EQ(split_paragraph_blocks("a\r\n\r\nb"), (V{"a\r", "\n\r\n", "b"}));
  EXPECT_EQ(split_paragraph_blocks("\n\nabc\n\n"), (V{"\n\n", "abc", "\n\n"}));
  // Spaces follow the same rule: the one before the first line feed ends the left block and the
  // one after the last line feed begins the right block.
  EXPECT_EQ(split_paragraph_blocks("a \n\t\n b"), (V{"a ", "\n\t\n", " b"}));
  EXPECT_EQ(split_paragraph_blocks("a\nb"), (V{"a\nb"}));
  // Unicode whitespace between the line feeds belongs to the separator.
  EXPECT_EQ(split_paragraph_blocks("a\n\xe3\x80\x80\n\xc2\xa0z"), (V{"a", "\n\xe3\x80\x80\n", "\xc2\xa0z"}));
  EXPECT_TRUE(split_paragraph_blocks("").empty());
}

TEST(Transforms, EveryTransformRestoresByteForByte) {
  const std::string texts[] = {"", "a\r\nb\r\n", "a\rb", "\n\nabc\n\n", "x\n\xe2\x80\xa8y\n\n\"q\"\\\t\x01 \xf0\x9f\x98\x80"};
  for (auto t : LOSSLESS_TRANSFORMS) {
    // The two functions take their arguments in opposite order, the text first when applying and
    // the transform name first when restoring.
    for (const auto& text : texts) EXPECT_EQ(restore_transform(t, apply_transform(text, t)), text) << t;
  }
}

TEST(Transforms, UnknownNamesAndBadPayloadsFail) {
  // "auto" is a request to the search and not a transform, so it is refused here.
  EXPECT_EQ(error_of<vp::ValueError>([] { apply_transform("x", "auto"); }), "Unsupported lossless transform: auto");
  EXPECT_EQ(error_of<vp::ValueError>([] { apply_transform("x", "Identity"); }),
            "Unsupported lossless transform: Identity");
  // The identity transform still decodes its payload as UTF-8. The test looks for a part of the
  // message, and the texts error_of gives for a wrong type or no exception lack that part unless
  // the foreign message holds it.
  EXPECT_NE(error_of<vp::UnicodeDecodeError>([] { restore_transform("identity", "\xff"); }).find("can't decode"),
            std::string::npos);
  EXPECT_THROW(restore_transform("line_table", "{nope"), vp::JSONDecodeError);
  EXPECT_EQ(error_of<vp::ValueError>([] { restore_transform("line_table", "[1]"); }),
            "Lossless table payload is malformed: not a JSON object");
  // Entry 0 is valid and entry 1 is one past the single chunk, so this is the smallest index that
  // must fail.
  EXPECT_EQ(error_of<vp::IndexError>([] { restore_transform("line_table", "{\"chunks\":[\"a\"],\"order\":[0,1]}"); }),
            "list index out of range");
  // A negative index does not count from the end of the list, it makes the payload malformed.
  EXPECT_EQ(error_of<vp::ValueError>([] { restore_transform("line_table", "{\"chunks\":[\"a\"],\"order\":[-1]}"); }),
            "Lossless table payload is malformed: an order entry is negative");
  // A payload without "order" restores the empty text; other members are ignored.
  EXPECT_EQ(restore_transform("paragraph_table", "{\"chunks\":[\"a\"]}"), "");
  EXPECT_EQ(restore_transform("line_table", "{\"x\":1,\"order\":[0,0],\"chunks\":[\"ab\"]}"), "abab");
  // A small payload that names one chunk many times cannot grow without bound.
  std::string bomb = "{\"chunks\":[\"" + std::string(1000, 'x') + "\"],\"order\":[0";
  // With the first 0 there are 2001 entries of 1000 bytes each, 2001000 bytes of output from a
  // payload of about 5 KB, against a limit of 1048576.
  for (int i = 0; i < 2000; ++i) bomb += ",0";
  bomb += "]}";
  EXPECT_EQ(error_of<vp::ValueError>([&] { restore_transform("line_table", bomb, 1 << 20); }),
            "Lossless payload exceeds the output limit of 1048576 bytes" + kRaiseHint);
}

// ---------------------------------------------------------------- machine text

TEST(MachineText, VariantHasFiveAsciiLinesAndMeasuresThem) {
  const std::string text = "hello hello hello\n";
  for (auto t : LOSSLESS_TRANSFORMS) {
    for (auto c : LOSSLESS_CODECS) {
      LosslessArtifact a = compress_variant(text, t, c, "char4_approx");
      auto lines = split_lf(a.machine_text);
      ASSERT_EQ(lines.size(), 5u);
      EXPECT_EQ(lines[0], "VESK-LX/1");
      EXPECT_EQ(lines[1], "c=" + std::string(c));
      EXPECT_EQ(lines[2], "t=" + std::string(t));
      // The hash is that of the original text and not of the transformed payload, so it proves the
      // result after both the codec and the transform have been undone.
      EXPECT_EQ(lines[3], "h=" + vp::sha256_hex(text));
      EXPECT_EQ(lines[4].substr(0, 2), "p=");
      // compressed_bytes counts the codec output before Base85, hence the decoding here. The
      // longer encoded form is counted in machine_bytes.
      EXPECT_EQ(b85decode(lines[4].substr(2)).size(), static_cast<std::size_t>(a.compressed_bytes));
      EXPECT_EQ(a.machine_bytes, static_cast<std::int64_t>(a.machine_text.size()));
      EXPECT_EQ(a.transformed_bytes, static_cast<std::int64_t>(apply_transform(text, t).size()));
      EXPECT_EQ(a.original_tokens, 5);  // 18 bytes
      // The estimate is the byte count divided by four and rounded up. The 18 bytes of the
      // original give 21/4 = 5 by the same rule.
      EXPECT_EQ(a.machine_tokens, static_cast<std::int64_t>((a.machine_text.size() + 3) / 4));
      EXPECT_EQ(a.token_estimator, "char4_approx");
      auto fields = parse_lossless_machine_text(a.machine_text);
      EXPECT_EQ(fields.codec, c);
      EXPECT_EQ(fields.transform, t);
      EXPECT_EQ(fields.sha256, a.sha256);
      EXPECT_EQ(fields.payload, lines[4].substr(2));
      // Closes the loop for this pair: the text must come back from the five lines alone, with no
      // help from the artifact's other fields.
      EXPECT_EQ(decompress_text_lossless(a.machine_text), text);
    }
  }
}

TEST(MachineText, EmptyAndNonAsciiTexts) {
  LosslessArtifact empty = compress_variant("", "identity", "zlib", "char4_approx");
  EXPECT_EQ(empty.original_bytes, 0);
  EXPECT_EQ(empty.sha256, kEmptySha);
  EXPECT_GT(empty.compressed_bytes, 0);
  // Savings of an empty original are defined as zero, which avoids a division by zero, even though
  // the machine text itself is not empty.
  EXPECT_EQ(empty.byte_savings_ratio(), 0.0);
  EXPECT_EQ(empty.token_savings_ratio(), 0.0);
  EXPECT_EQ(decompress_text_lossless(empty.machine_text), "");
  EXPECT_EQ(compress_variant("\xc3\xa9", "identity", "bz2", "char4_approx").original_bytes, 2);
}

TEST(MachineText, RatiosAndDictionaryForm) {
  LosslessArtifact a;
  a.codec = "zlib";
  a.transform = "identity";
  a.machine_text = "m";
  a.sha256 = "h";
  a.original_bytes = 10;
  a.machine_bytes = 15;
  a.original_tokens = 3;
  a.machine_tokens = 1;
  EXPECT_DOUBLE_EQ(a.token_savings_ratio(), 1.0 - 1.0 / 3.0);
  // The gain is original tokens over machine tokens, here 3/1. It is the inverse view of the
  // savings, where 1 means no change and less than 1 means growth.
  EXPECT_EQ(a.intelligence_per_token_gain(), 3.0);
  // Growth gives a negative saving and is not clamped: 1 - 15/10 = -0.5.
  EXPECT_EQ(a.byte_savings_ratio(), -0.5);
  EXPECT_EQ(a.token_estimator, "char4_approx");
  Value d = a.to_dict(false);
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // The order of the keys is part of the contract, since the JSON reports print members in this
  // order.
  EXPECT_EQ(keys, (std::vector<std::string>{"codec", "transform", "sha256", "original_bytes", "transformed_bytes",
                                            "compressed_bytes", "machine_bytes", "original_tokens", "machine_tokens",
                                            "byte_savings_ratio", "token_savings_ratio",
                                            "intelligence_per_token_gain", "token_estimator"}));
  // The dictionary rounds to six places, while the method itself returns the unrounded ratio.
  EXPECT_EQ(d["token_savings_ratio"].get<double>(), 0.666667);
  Value full = a.to_dict();
  // The default form adds the machine text as the fourteenth member, and the following lines pin
  // it to the end.
  EXPECT_EQ(full.size(), 14u);
  EXPECT_EQ(full.items().begin().key(), "codec");
  EXPECT_EQ((--full.end()).key(), "machine_text");
  // Six machine tokens against three original ones give a saving of 1 - 6/3 = -1 and a gain of
  // 0.5.
  a.machine_tokens = 6;
  EXPECT_LT(a.token_savings_ratio(), 0.0);
  EXPECT_LT(a.intelligence_per_token_gain(), 1.0);
}

TEST(MachineText, ParserAcceptsLooseLayoutsLikeTheWrittenForm) {
  LosslessArtifact a = compress_variant("some text\n", "line_table", "lzma", "char4_approx");
  auto written = parse_lossless_machine_text(a.machine_text);
  auto lines = split_lf(a.machine_text);
  // The layouts are, in turn, an added final line feed, blank lines mixed with CRLF and a lone CR,
  // reordered fields with an unknown key and an overruled "c=bz2", and line ends such as U+2028,
  // form feed, NEL and RS. In all four the header stays the first line that is not blank.
  const std::string variants[] = {
      machine({lines[0], lines[1], lines[2], lines[3], lines[4]}) + "\n",
      "\n \n" + lines[0] + "\r\n" + lines[1] + "\r\n\r\n" + lines[2] + "\r" + lines[3] + "\n\t\n" + lines[4] + "\r\n",
      machine({lines[0], lines[4], lines[3], "x=ignored", lines[2], "c=bz2", lines[1]}),
      lines[0] + "\xe2\x80\xa8" + lines[1] + "\x0c" + lines[2] + "\xc2\x85" + lines[3] + "\x1e" + lines[4],
  };
  for (const auto& v : variants) {
    auto f = parse_lossless_machine_text(v);
    EXPECT_EQ(f.codec, written.codec);
    EXPECT_EQ(f.transform, written.transform);
    EXPECT_EQ(f.sha256, written.sha256);
    EXPECT_EQ(f.payload, written.payload);
    EXPECT_EQ(decompress_text_lossless(v), "some text\n");
  }
  // The later of two "c=" lines counts; a payload holding "=" is kept whole.
  auto f = parse_lossless_machine_text("VESK-LX/1\nc=bz2\nc=zlib\nh=x\np=ab=cd=");
  EXPECT_EQ(f.codec, "zlib");
  // There is no "t=" line in this text, and a missing transform is read as identity. An empty "t="
  // is different and is refused in the error cases below.
  EXPECT_EQ(f.transform, "identity");
  // A line is split at its first "=" only. The value may need the others, because "=" is a
  // character of the Base85 alphabet.
  EXPECT_EQ(f.payload, "ab=cd=");
}

TEST(MachineText, ParserErrorsInStepOrder) {
  // Several cases hold two faults on purpose to fix the order of checks. A line without "=" is
  // reported before the bad codec after it, and a bad codec or transform is reported before the
  // missing hash or payload. A missing codec prints as None, but an empty or padded value is
  // printed as it stands, since values are not trimmed.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "Expected VESK-LX/1 header"},
      {" \n\t\n", "Expected VESK-LX/1 header"},
      {" VESK-LX/1\nc=zlib\nh=a\np=b", "Expected VESK-LX/1 header"},
      {"VESK-LX/1 \nc=zlib\nh=a\np=b", "Expected VESK-LX/1 header"},
      {"c=zlib\nVESK-LX/1", "Expected VESK-LX/1 header"},
      {"VESK-LX/1", "Unsupported or missing lossless codec: None"},
      {"VESK-LX/1\nc=zlib\nbroken line\nc=gzip", "Invalid lossless payload line: broken line"},
      {"VESK-LX/1\nc=zlib \nh=a\np=b", "Unsupported or missing lossless codec: zlib "},
      {"VESK-LX/1\nC=zlib\nh=a\np=b", "Unsupported or missing lossless codec: None"},
      {"VESK-LX/1\nc=zlib\nt=\nh=a\np=b", "Unsupported or missing lossless transform: "},
      {"VESK-LX/1\nc=zlib\nt=rot13", "Unsupported or missing lossless transform: rot13"},
      {"VESK-LX/1\nc=gzip", "Unsupported or missing lossless codec: gzip"},
      {"VESK-LX/1\nc=zlib\nh=\np=abc", "Lossless machine text is missing required fields"},
      {"VESK-LX/1\nc=zlib\nh=abc", "Lossless machine text is missing required fields"},
      {"VESK-LX/1\nc=zlib\nh=abc\np=", "Lossless machine text is missing required fields"},
      {"VESK-LX/1\nVESK-LX/1\nc=zlib", "Invalid lossless payload line: VESK-LX/1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<vp::ValueError>([&] { parse_lossless_machine_text(c.text); }), c.message) << c.text;
  }
}

TEST(MachineText, DecompressionProvesTheHash) {
  LosslessArtifact a = compress_variant("exact content", "identity", "zlib", "char4_approx");
  auto lines = split_lf(a.machine_text);
  std::string upper = lines[3];
  // The cast matters because toupper is undefined for negative char values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The whole line was changed to upper case, key included. Keys are case-sensitive, so the "h"
  // must be put back, or the parser would report a missing field before any hash is compared.
  upper[0] = 'h';
  // The digest is compared as text, so upper case digits do not match even though they stand for
  // the same value.
  EXPECT_EQ(error_of<vp::ValueError>([&] { decompress_text_lossless(machine({lines[0], lines[1], lines[2], upper, lines[4]})); }),
            "Lossless payload hash mismatch: expected " + upper.substr(2) + ", got " + a.sha256);
  // The payload of another text decodes but fails the check.
  LosslessArtifact other = compress_variant("other content", "identity", "zlib", "char4_approx");
  // Payload and hash are each valid here but belong to different texts, so decoding succeeds and
  // the comparison of digests is what must refuse them.
  std::string swapped = machine({lines[0], lines[1], lines[2], lines[3], split_lf(other.machine_text)[4]});
  EXPECT_EQ(error_of<vp::ValueError>([&] { decompress_text_lossless(swapped); }),
            "Lossless payload hash mismatch: expected " + a.sha256 + ", got " + other.sha256);
  // Any one-character change of the payload fails somewhere; it never restores silently.
  const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%&()*+-;<=>?@^_`{|}~";
  // Starts at 2 to leave the "p=" key alone, so each change hits the encoded payload.
  for (std::size_t pos = 2; pos < lines[4].size(); ++pos) {
    std::string p = lines[4];
    // The shift is 1 + pos % 84, which lies between 1 and 84. It can never be a multiple of the 85
    // characters, so the new character differs from the old one. At position 2 a "0" moves three
    // places and becomes "3".
    p[pos] = alphabet[(alphabet.find(p[pos]) + 1 + pos % 84) % alphabet.size()];
    std::string text = machine({lines[0], lines[1], lines[2], lines[3], p});
    EXPECT_THROW(decompress_text_lossless(text), std::exception) << pos;
  }
  // A wrong codec name reaches the other codec's decoder.
  std::string wrong = machine({lines[0], "c=lzma", lines[2], lines[3], lines[4]});
  // The payload is a zlib stream, so the lzma decoder fails on its first bytes and its own error
  // type comes through, ahead of any hash check.
  EXPECT_THROW(decompress_text_lossless(wrong), LzmaError);
}

TEST(MachineText, HostilePayloadsAreBoundedByTheOutputLimit) {
  // 257 concatenated bzip2 streams of 1 MiB of zeros: about 12 KB that would
  // restore 257 MiB, past the default floor of 256 MiB.
  std::string one = compress_codec("bz2", std::string(1 << 20, '\0'));
  std::string bomb;
  for (int i = 0; i < 257; ++i) bomb += one;
  // The h= value plays no part in the outcome: the limit must stop the decoding before there is a
  // text to hash.
  std::string text = "VESK-LX/1\nc=bz2\nt=identity\nh=" + std::string(64, '0') + "\np=" + b85encode(bomb);
  EXPECT_EQ(error_of<vp::ValueError>([&] { decompress_text_lossless(text); }),
            "Lossless payload exceeds the output limit of " + std::to_string(LOSSLESS_OUTPUT_LIMIT_FLOOR_BYTES) +
                " bytes" + kRaiseHint);
  // An explicit limit holds either way: here lower than the default.
  EXPECT_EQ(error_of<vp::ValueError>([&] { decompress_text_lossless(text, 40u << 20); }),
            "Lossless payload exceeds the output limit of " + std::to_string(40u << 20) + " bytes" + kRaiseHint);
}

TEST(MachineText, TheDefaultLimitComesFromThePayloadLine) {
  // 4 MiB of zeros restore with a small explicit limit refused; padding lines
  // the reader ignores do not raise the default limit.
  std::string one = compress_codec("bz2", std::string(1 << 20, '\0'));
  std::string bomb;
  // Each stream restores 1 MiB, so the payload would restore 300 MiB: more than the 256 MiB floor,
  // but less than the limit the padded text would get if its whole length counted.
  for (int i = 0; i < 300; ++i) bomb += one;
  const std::string payload = b85encode(bomb);
  // A precondition of the test: the payload is short enough that its own default limit is the
  // floor.
  EXPECT_EQ(lossless_output_limit(payload.size()), LOSSLESS_OUTPUT_LIMIT_FLOOR_BYTES);
  std::string padded = "VESK-LX/1\nc=bz2\nt=identity\nh=" + std::string(64, '0') + "\np=" + payload;
  // The key "x" is unknown to the parser, so these lines are valid and skipped. They exist to make
  // the document longer.
  for (int i = 0; i < 64; ++i) padded += "\nx=" + std::string(1 << 16, 'y');  // 4 MiB of ignored lines
  // Shows that the test can tell the two rules apart. If the length of the whole document set the
  // limit, 300 MiB would be allowed and the error below would be a hash mismatch instead.
  EXPECT_GT(default_output_limit(padded.size()), 300u << 20);
  EXPECT_EQ(error_of<vp::ValueError>([&] { decompress_text_lossless(padded); }),
            "Lossless payload exceeds the output limit of " + std::to_string(LOSSLESS_OUTPUT_LIMIT_FLOOR_BYTES) +
                " bytes" + kRaiseHint);
}

TEST(MachineText, TablePayloadsLargerThanTheirTextRestore) {
  // One-byte lines: the order list takes two bytes per line, twice the text.
  const std::string text(1 << 16, '\n');
  LosslessArtifact a = compress_variant(text, "line_table", "zlib", "char4_approx");
  // The order list alone has 65536 zeros and 65535 commas, 131071 bytes for a text of 65536.
  EXPECT_GT(a.transformed_bytes, a.original_bytes);
  // The limit applies to the restored text. Applying it to the JSON between codec and transform
  // would refuse this payload, although its text fits exactly.
  EXPECT_EQ(decompress_text_lossless(a.machine_text, text.size()), text);
  EXPECT_EQ(error_of<vp::ValueError>([&] { decompress_text_lossless(a.machine_text, text.size() - 1); }),
            "Lossless payload exceeds the output limit of " + std::to_string(text.size() - 1) + " bytes" +
                kRaiseHint);
}

TEST(MachineText, EveryTextVeskWroteRestoresByDefault) {
  // 40 MiB of one character compresses about 800-fold, far past the input
  // multiple; the floor still lets it restore without an explicit limit.
  const std::string text(40u << 20, 'a');
  LosslessArtifact a = compress_variant(text, "identity", "bz2", "char4_approx");
  // Makes sure that the test needs the floor: the multiple of the machine text's size alone would
  // be below the 40 MiB to restore.
  EXPECT_LT(a.machine_text.size() * OUTPUT_LIMIT_INPUT_MULTIPLE, text.size());
  EXPECT_EQ(decompress_text_lossless(a.machine_text), text);
}

// ---------------------------------------------------------------- search

TEST(Search, DefaultSearchLogsTwoRoundsAndKeepsTheSmallestKey) {
  const std::string text = "alpha beta gamma\nalpha beta gamma\n\ndelta\n";
  LosslessSearchResult r = run_lossless_search(text, "auto", "auto", 4, "char4_approx");
  // Round one tries three transforms with three codecs, nine attempts. Round two retries all but
  // the winner, eight more, finds nothing better and ends the search.
  ASSERT_EQ(r.attempts.size(), 17u);
  EXPECT_EQ(r.stop_reason, "no further improvement across known lossless rules");
  std::vector<std::pair<std::string, std::string>> expected_round1;
  for (auto t : LOSSLESS_TRANSFORMS) {
    // Transforms form the outer loop and codecs the inner one. The log must follow this order,
    // because attempts are compared by position below.
    for (auto c : LOSSLESS_CODECS) expected_round1.emplace_back(t, c);
  }
  // The winner is worked out again from the logged numbers alone, so the test does not depend on
  // the search's own bookkeeping.
  std::optional<ArtifactKey> best;
  std::size_t best_index = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    const auto& a = r.attempts[i];
    EXPECT_EQ(a.iteration, 1);
    // The comparison is with the best of earlier rounds and not of earlier attempts. Round one has
    // no such best, so all nine count as improved, including those that lose.
    EXPECT_EQ(a.status, "improved");
    EXPECT_EQ(std::make_pair(a.transform, a.codec), expected_round1[i]);
    // The fields are compared from left to right: tokens, machine bytes, compressed bytes, then
    // the two names. The names make the keys of two different candidates differ, so there is
    // exactly one smallest key.
    ArtifactKey key{a.machine_tokens, a.machine_bytes, a.compressed_bytes, a.transform, a.codec};
    if (!best || key < *best) {
      best = key;
      best_index = i;
    }
  }
  EXPECT_EQ(r.best.transform, expected_round1[best_index].first);
  EXPECT_EQ(r.best.codec, expected_round1[best_index].second);
  EXPECT_EQ(artifact_key(r.best), *best);
  auto round2 = expected_round1;
  // Removing the winner leaves the other eight in their first order, which is the order expected
  // for round two.
  round2.erase(round2.begin() + static_cast<std::ptrdiff_t>(best_index));
  for (std::size_t i = 9; i < 17; ++i) {
    const auto& a = r.attempts[i];
    EXPECT_EQ(a.iteration, 2);
    EXPECT_TRUE(a.status == "flat" || a.status == "regressed") << a.status;
    // A loss of up to 0.02 against the best is still "flat". Only a larger one makes the attempt
    // "regressed".
    EXPECT_EQ(a.status == "regressed", a.delta_vs_best < -0.02);
    EXPECT_EQ(std::make_pair(a.transform, a.codec), round2[i - 9]);
    EXPECT_DOUBLE_EQ(a.delta_vs_best, a.token_savings_ratio - r.best.token_savings_ratio());
  }
  // Each attempt's delta_vs_previous is against the attempt logged before it,
  // across the round boundary too.
  EXPECT_EQ(r.attempts[0].delta_vs_previous, r.attempts[0].token_savings_ratio);
  for (std::size_t i = 1; i < 17; ++i) {
    EXPECT_EQ(r.attempts[i].delta_vs_previous, r.attempts[i].token_savings_ratio - r.attempts[i - 1].token_savings_ratio);
    // When this flag is present it comes first, so looking at the first entry is enough. It
    // compares with the previous attempt and is independent of the status, which compares with the
    // best: an "improved" attempt can carry it.
    bool regressed_flag = !r.attempts[i].flags.empty() && r.attempts[i].flags[0] == "compression_regressed";
    EXPECT_EQ(regressed_flag, r.attempts[i].delta_vs_previous < -0.02) << i;
  }
  // Search flags never name round 2, which ended the search.
  for (const auto& f : r.flags) EXPECT_EQ(f.rfind("iteration_1_", 0), 0u) << f;
  // The short form runs the same search and returns the winner without the log.
  EXPECT_EQ(compress_text_lossless(text, "auto", "auto", 4, "char4_approx"), r.best);
}

TEST(Search, RoundLimitsAndSingleCandidates) {
  const std::string text = "one two three one two three";
  LosslessSearchResult one_round = run_lossless_search(text, "auto", "auto", 1, "char4_approx");
  EXPECT_EQ(one_round.attempts.size(), 9u);
  EXPECT_EQ(one_round.stop_reason, "search space exhausted");
  // More rounds retry the same candidates, so they change the log and the stop reason but not the
  // winner.
  EXPECT_EQ(one_round.best, run_lossless_search(text, "auto", "auto", 4, "char4_approx").best);

  LosslessSearchResult single = run_lossless_search(text, "zlib", "identity", 4, "char4_approx");
  // With codec and transform both fixed there is one candidate. After it has won, nothing is left
  // for a second round, which gives this case its own stop reason.
  ASSERT_EQ(single.attempts.size(), 1u);
  EXPECT_EQ(single.attempts[0].status, "improved");
  // With no earlier best and no earlier attempt, both deltas are taken against zero and equal the
  // ratio itself.
  EXPECT_EQ(single.attempts[0].delta_vs_best, single.attempts[0].token_savings_ratio);
  EXPECT_EQ(single.attempts[0].delta_vs_previous, single.attempts[0].token_savings_ratio);
  EXPECT_EQ(single.stop_reason, "search space exhausted after selecting best candidate");

  LosslessSearchResult lzma = run_lossless_search(text, "lzma", "auto", 4, "char4_approx");
  // One codec with three transforms gives three attempts, and the second round retries the two
  // that lost. Index 3 is therefore the first attempt of round two.
  ASSERT_EQ(lzma.attempts.size(), 5u);
  EXPECT_EQ(lzma.attempts[3].iteration, 2);
  EXPECT_EQ(lzma.stop_reason, "no further improvement across known lossless rules");
}

TEST(Search, ArgumentErrorsComeBeforeAnyWork) {
  // Zero or negative rounds are not raised to one. They end in an error, since no attempt could
  // produce an artifact.
  EXPECT_EQ(error_of<vp::ValueError>([] { run_lossless_search("x", "auto", "auto", 0); }),
            "Lossless search did not produce any artifact");
  EXPECT_EQ(error_of<vp::ValueError>([] { run_lossless_search("x", "auto", "auto", -3); }),
            "Lossless search did not produce any artifact");
  // Both names are wrong here, and the codec is the one reported, so it is checked before the
  // transform.
  EXPECT_EQ(error_of<vp::ValueError>([] { run_lossless_search("x", "gzip", "rot13"); }),
            "Unsupported lossless codec: gzip");
  EXPECT_EQ(error_of<vp::ValueError>([] { run_lossless_search("x", "AUTO"); }), "Unsupported lossless codec: AUTO");
  EXPECT_EQ(error_of<vp::ValueError>([] { run_lossless_search("x", "zlib", "rot13"); }),
            "Unsupported lossless transform: rot13");
  // The tokenizer name is case-sensitive like the codec name above.
  EXPECT_EQ(error_of<vp::ValueError>([] { run_lossless_search("x", "auto", "auto", 4, "Auto"); }),
            "Unsupported tokenizer: Auto");
}

TEST(Search, KeyOrderBreaksTiesByBytesThenNames) {
  // Builds a key through artifact_key from just the five fields that take part in the order. The
  // other fields keep their defaults.
  auto make = [](std::int64_t tokens, std::int64_t bytes, std::int64_t compressed, std::string t, std::string c) {
    LosslessArtifact a;
    a.machine_tokens = tokens;
    a.machine_bytes = bytes;
    a.compressed_bytes = compressed;
    a.transform = std::move(t);
    a.codec = std::move(c);
    return artifact_key(a);
  };
  // Each comparison makes one field decide and sets later ones the other way round, so a swapped
  // field order would fail. Here 9 tokens beat 10 in spite of 99 bytes against 1.
  EXPECT_LT(make(9, 99, 99, "paragraph_table", "zlib"), make(10, 1, 1, "identity", "bz2"));
  EXPECT_LT(make(10, 5, 99, "paragraph_table", "zlib"), make(10, 6, 1, "identity", "bz2"));
  EXPECT_LT(make(10, 5, 4, "paragraph_table", "zlib"), make(10, 5, 5, "identity", "bz2"));
  // The transform name decides before the codec name: identity wins although its codec zlib sorts
  // after bz2.
  EXPECT_LT(make(10, 5, 5, "identity", "zlib"), make(10, 5, 5, "line_table", "bz2"));
  EXPECT_LT(make(10, 5, 5, "line_table", "zlib"), make(10, 5, 5, "paragraph_table", "bz2"));
  // Full ties in size fall back to alphabetical order, bz2 before lzma before zlib, which keeps
  // the result independent of the order of attempts.
  EXPECT_LT(make(10, 5, 5, "identity", "bz2"), make(10, 5, 5, "identity", "lzma"));
  EXPECT_LT(make(10, 5, 5, "identity", "lzma"), make(10, 5, 5, "identity", "zlib"));
}

TEST(Search, RoundFlagsAndAttemptDictionary) {
  auto attempt = [](std::int64_t it, std::string status, std::vector<std::string> flags) {
    LosslessAttempt a;
    a.iteration = it;
    a.status = std::move(status);
    a.flags = std::move(flags);
    return a;
  };
  std::vector<LosslessAttempt> log = {
      attempt(1, "improved", {}), attempt(1, "improved", {"compression_regressed"}),
      attempt(2, "regressed", {"below_best"}), attempt(2, "flat", {}), attempt(3, "flat", {})};
  // Round one has a flagged attempt but none with the status "regressed", so it gets the
  // fluctuation flag and not the regression flag.
  EXPECT_EQ(collect_round_flags(log, 1), (std::vector<std::string>{"iteration_1_fluctuations"}));
  // Round two has an attempt with both a flag and the status "regressed", and each gives its own
  // entry, the fluctuations first.
  EXPECT_EQ(collect_round_flags(log, 2),
            (std::vector<std::string>{"iteration_2_fluctuations", "iteration_2_regressions"}));
  EXPECT_TRUE(collect_round_flags(log, 3).empty());
  // A round that does not occur in the log yields no flags and no error.
  EXPECT_TRUE(collect_round_flags(log, 7).empty());

  LosslessAttempt a = attempt(2, "regressed", {"compression_regressed", "below_best"});
  a.transform = "line_table";
  a.codec = "bz2";
  a.token_savings_ratio = 2.0 / 3.0;
  // This is exactly -1/128, so six places fall on a true tie between -0.007812 and -0.007813.
  a.delta_vs_best = -0.0078125;  // a binary halfway case at 6 places
  Value d = a.to_dict();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"iteration", "transform", "codec", "transformed_bytes", "compressed_bytes",
                                            "machine_bytes", "machine_tokens", "token_savings_ratio",
                                            "byte_savings_ratio", "delta_vs_best", "delta_vs_previous", "status",
                                            "flags"}));
  EXPECT_EQ(d["token_savings_ratio"].get<double>(), 0.666667);
  // The tie goes to the even last digit. Rounding halves away from zero would give -0.007813.
  EXPECT_EQ(d["delta_vs_best"].get<double>(), -0.007812);
  EXPECT_EQ(d["flags"], Value::parse("[\"compression_regressed\",\"below_best\"]"));
}

// ---------------------------------------------------------------- benchmark

TEST(Benchmark, TargetComparisonAndFlags) {
  LosslessBenchmarkResult r;
  r.roundtrip_match = true;
  r.artifact.original_tokens = 20000000;
  r.artifact.machine_tokens = 14000001;  // 0.29999995
  r.target_token_savings = 0.3;
  // 14000001 of 20000000 tokens save 0.29999995. That prints as 0.3 after rounding, but the target
  // is compared with the unrounded value and is missed.
  EXPECT_FALSE(r.meets_target());
  EXPECT_FALSE(r.passed());
  Value d = r.to_dict();
  EXPECT_EQ(d["target_token_savings"].get<double>(), 0.3);
  EXPECT_EQ(d["artifact"]["token_savings_ratio"].get<double>(), 0.3);
  r.artifact.machine_tokens = 7;
  r.artifact.original_tokens = 10;
  // Written as the same subtraction that the ratio performs for 7 of 10 tokens, so both sides are
  // the same double and the check shows that reaching the target exactly is enough.
  r.target_token_savings = 1.0 - 0.7;
  EXPECT_TRUE(r.meets_target());
  EXPECT_TRUE(r.passed());
  r.roundtrip_match = false;
  // Passing needs both conditions. The target is still met here, but the round trip is not.
  EXPECT_FALSE(r.passed());
  r.artifact.original_tokens = 0;
  r.target_token_savings = 0.0;
  // An empty original has a saving of zero, which meets a target of zero.
  EXPECT_TRUE(r.meets_target());
}

TEST(Benchmark, RunsTheSearchAndRestoresTheWinner) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += "repeat me\n";
  LosslessBenchmarkResult r = benchmark_text_lossless(text, "zlib", "auto", 0.0, 4, "char4_approx");
  LosslessSearchResult s = run_lossless_search(text, "zlib", "auto", 4, "char4_approx");
  // The benchmark must report the very artifact, log and stop reason of a plain search with the
  // same arguments, so nothing is searched differently when measuring.
  EXPECT_EQ(r.artifact, s.best);
  EXPECT_EQ(r.search_log, s.attempts);
  EXPECT_EQ(r.stop_reason, s.stop_reason);
  EXPECT_TRUE(r.roundtrip_match);
  EXPECT_EQ(r.roundtrip_text, text);
  EXPECT_EQ(r.flags, s.flags);  // both checks hold: exactly the search's flags

  // Two bytes cannot shrink: the header and hash lines alone are longer, so the saving is negative
  // and the target is missed while the round trip still holds.
  LosslessBenchmarkResult missed = benchmark_text_lossless("hi", "zlib", "identity", 0.3, 4, "char4_approx");
  ASSERT_FALSE(missed.flags.empty());
  // The benchmark's own flags are added after those of the search, so the missed target stands
  // last.
  EXPECT_EQ(missed.flags.back(), "target_not_met");
  EXPECT_FALSE(missed.passed());

  Value d = missed.to_dict();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"passed", "roundtrip_match", "meets_target", "target_token_savings",
                                            "stop_reason", "flags", "artifact", "search_log"}));
  // Without arguments the form leaves out both texts, which can be large.
  EXPECT_FALSE(d["artifact"].contains("machine_text"));
  // With both switches on, the restored text and the machine text are added.
  Value full = missed.to_dict(true, true);
  EXPECT_EQ(full["roundtrip_text"], "hi");
  EXPECT_EQ(full["artifact"]["machine_text"], missed.artifact.machine_text);
}

TEST(Benchmark, JsonReportIsIndentedAsciiWithoutFinalNewline) {
  const std::string text = "caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9";
  std::string json = lossless_benchmark_json(text, "zlib", "identity", 0.3, "char4_approx", false);
  // The first 22 characters cover the opening brace, the first member and the first space of the
  // next line, which fixes both the indentation and the member order.
  EXPECT_EQ(json.substr(0, 22), "{\n  \"passed\": false,\n ");
  EXPECT_EQ(json.back(), '}');
  EXPECT_EQ(json.find("roundtrip_text"), std::string::npos);
  EXPECT_EQ(json.find("machine_text"), std::string::npos);
  EXPECT_NE(json.find("\n    \"codec\": \"zlib\",\n"), std::string::npos);
  EXPECT_NE(json.find("\"target_token_savings\": 0.3,"), std::string::npos);
  // The loop variable is unsigned because a plain char may be signed, and bytes above 127 would
  // then compare as negative and pass.
  for (unsigned char c : json) EXPECT_LT(c, 0x80);
  Value parsed = vp::json_loads(json);
  // Reading the JSON back must give the same value as the dictionary form, so the printed numbers
  // lose nothing.
  EXPECT_EQ(parsed, benchmark_text_lossless(text, "zlib", "identity", 0.3, 4, "char4_approx").to_dict());
  std::string with_text = lossless_benchmark_json(text, "zlib", "identity", 0.3, "char4_approx", true);
  // With the last argument set the machine text is included, its line feeds escaped so that it
  // remains one JSON string.
  EXPECT_NE(with_text.find("\"machine_text\": \"VESK-LX/1\\nc=zlib"), std::string::npos);
}

TEST(Benchmark, PrettyReportOfAnEmptyPayloadHasTheFourteenFixedLines) {
  // Missing members do not fail. Verdicts become FAIL, numbers used in formulas become zero, and
  // plain values print as None. The blocks for flags, search log and machine text are left out
  // altogether.
  EXPECT_EQ(render_lossless_benchmark_pretty(Value::object()),
            "Benchmark: FAIL\n"
            "Lossless roundtrip: FAIL\n"
            "Transform: None\n"
            "Codec: None\n"
            "Original tokens: None\n"
            "Machine tokens: None\n"
            "Token savings: 0.0%\n"
            "Target savings: 0.0%\n"
            "Intelligence per token gain: 0.00x\n"
            "Original bytes: None\n"
            "Machine bytes: None\n"
            "SHA256: None\n"
            "Estimator: None\n"
            "Stop reason: (none)");
}

TEST(Benchmark, PrettyReportBlocksAndNumberForms) {
  Value payload = vp::json_loads(R"({
    "passed": true, "roundtrip_match": true, "target_token_savings": 0.3, "stop_reason": "done",
    "flags": ["iteration_1_fluctuations", "target_not_met"],
    "artifact": {"transform": "identity", "codec": "zlib", "original_tokens": 40, "machine_tokens": 10,
                 "token_savings_ratio": 0.8125, "intelligence_per_token_gain": 4.0, "original_bytes": 160,
                 "machine_bytes": 40, "sha256": "abc", "token_estimator": "char4_approx",
                 "machine_text": "VESK-LX/1\nc=zlib"},
    "search_log": [
      {"iteration": 1, "transform": "identity", "codec": "zlib", "machine_tokens": 10, "token_savings_ratio": 0.45678,
       "status": "improved", "flags": []},
      {"iteration": 2, "transform": "line_table", "codec": "bz2", "machine_tokens": 12, "token_savings_ratio": -0.05,
       "status": "regressed", "flags": ["compression_regressed", "below_best"]}]})");
  // Percentages have one decimal. 0.8125 is exactly 81.25 percent, a tie that goes to the even
  // digit and prints as 81.2, while 0.45678 prints as 45.7. A log line gets its "flags=" part only
  // if the attempt has flags, as the second one does.
  EXPECT_EQ(render_lossless_benchmark_pretty(payload),
            "Benchmark: PASS\n"
            "Lossless roundtrip: PASS\n"
            "Transform: identity\n"
            "Codec: zlib\n"
            "Original tokens: 40\n"
            "Machine tokens: 10\n"
            "Token savings: 81.2%\n"
            "Target savings: 30.0%\n"
            "Intelligence per token gain: 4.00x\n"
            "Original bytes: 160\n"
            "Machine bytes: 40\n"
            "SHA256: abc\n"
            "Estimator: char4_approx\n"
            "Stop reason: done\n"
            "Flags: iteration_1_fluctuations, target_not_met\n"
            "\n"
            "Search log:\n"
            "- iter=1 transform=identity codec=zlib tokens=10 savings=45.7% status=improved\n"
            "- iter=2 transform=line_table codec=bz2 tokens=12 savings=-5.0% status=regressed "
            "flags=compression_regressed,below_best\n"
            "\n"
            "Machine text:\n"
            "VESK-LX/1\n"
            "c=zlib");
  // Empty lists count like missing ones and print no block, an empty stop reason prints as (none),
  // and null prints as None.
  Value quiet = vp::json_loads(R"({"flags": [], "search_log": [], "stop_reason": "", "artifact": {"sha256": null}})");
  std::string report = render_lossless_benchmark_pretty(quiet);
  EXPECT_EQ(report.find("Flags"), std::string::npos);
  EXPECT_EQ(report.find("Search log"), std::string::npos);
  EXPECT_NE(report.find("SHA256: None\n"), std::string::npos);
  EXPECT_NE(report.find("Stop reason: (none)"), std::string::npos);
  // Missing members get defaults, but a present member of the wrong type is an error and not
  // replaced.
  EXPECT_THROW(render_lossless_benchmark_pretty(vp::json_loads(R"({"artifact": [1]})")), vp::TypeError);
  EXPECT_THROW(render_lossless_benchmark_pretty(vp::json_loads(R"({"target_token_savings": "x"})")), vp::TypeError);
}

// ---------------------------------------------------------------- readable document

TEST(ReadableFormat, WrittenDocumentMatchesTheFormat) {
  ReadableCompressionArtifact a = compress_text_readable("a\nb\na\n", "local://input", "line", "char4_approx");
  const std::string h0 = vp::sha256_hex("a\nb\na\n"), h1 = vp::sha256_hex("a\n"), h2 = vp::sha256_hex("b\n");
  // One record per line: META, the chunks in order of first appearance, ORDER, then INDEX. Members
  // are in alphabetical order, the JSON has no spaces, and no line feed ends the document. There
  // is no QUOTE line because the text has no quotes. "occurrence" numbers the entries of the whole
  // list, so the repeated c:1 has 1 and 3, and each end equals the next start.
  EXPECT_EQ(a.machine_text,
            "VESK-RC/1\n"
            "META|{\"chunk_occurrences\":3,\"contract\":\"direct_read_lossless\",\"format\":\"VESK-RC/1\","
            "\"granularity\":\"line\",\"media_type\":\"text/plain\",\"original_bytes\":6,\"quote_count\":0,"
            "\"sha256\":\"" + h0 + "\",\"source_ref\":\"local://input\",\"unique_chunks\":2}\n"
            "CHUNK|{\"id\":\"c:1\",\"sha256\":\"" + h1 + "\",\"terms\":[\"a\"],\"text\":\"a\\n\"}\n"
            "CHUNK|{\"id\":\"c:2\",\"sha256\":\"" + h2 + "\",\"terms\":[\"b\"],\"text\":\"b\\n\"}\n"
            "ORDER|{\"items\":[{\"end\":2,\"id\":\"c:1\",\"occurrence\":1,\"start\":0},"
            "{\"end\":4,\"id\":\"c:2\",\"occurrence\":2,\"start\":2},"
            "{\"end\":6,\"id\":\"c:1\",\"occurrence\":3,\"start\":4}]}\n"
            "INDEX|{\"terms\":{\"a\":[\"c:1\"],\"b\":[\"c:2\"]}}");
  EXPECT_EQ(a.sha256, h0);
  EXPECT_EQ(a.granularity, "line");
  EXPECT_EQ(a.unique_chunks, 2);
  EXPECT_EQ(a.chunk_occurrences, 3);
  EXPECT_EQ(a.quote_count, 0);
  EXPECT_EQ(a.original_bytes, 6);
  EXPECT_EQ(a.machine_bytes, static_cast<std::int64_t>(a.machine_text.size()));
  // Six bytes at four per token, rounded up, give two.
  EXPECT_EQ(a.original_tokens, 2);
  EXPECT_EQ(a.machine_tokens, static_cast<std::int64_t>((a.machine_text.size() + 3) / 4));
  EXPECT_EQ(a.token_estimator, "char4_approx");
  EXPECT_EQ(decompress_text_readable(a.machine_text), "a\nb\na\n");
}

TEST(ReadableFormat, ParsedDocumentHasItsFiveEntries) {
  ReadableCompressionArtifact a = compress_text_readable("Say \"hi\".\nSay \"hi\".\n", "doc://x", "line", "char4_approx");
  Value parsed = parse_readable_machine_text(a.machine_text);
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"meta", "chunks", "order", "quotes", "index"}));
  EXPECT_EQ(parsed["meta"]["source_ref"], "doc://x");
  EXPECT_EQ(parsed["meta"].size(), 10u);
  EXPECT_EQ(parsed["chunks"].size(), 1u);
  // The two equal lines share one chunk, but the order list keeps an entry for each, and both
  // quotes are recorded as well.
  EXPECT_EQ(parsed["order"].size(), 2u);
  ASSERT_EQ(parsed["quotes"].size(), 2u);
  EXPECT_EQ(parsed["quotes"][1]["id"], "q:2");
  // One line has ten characters with its line feed and the phrase starts at 4, so the second
  // phrase starts at 10 + 4 = 14.
  EXPECT_EQ(parsed["quotes"][1]["start"], 14);
  EXPECT_EQ(parsed["quotes"][1]["chunk"], "c:1");
  // This is the hash of the whole chunk the quote lies in, line feed included, and not of the
  // quoted words.
  EXPECT_EQ(parsed["quotes"][1]["chunk_text_sha256"], vp::sha256_hex("Say \"hi\".\n"));
  EXPECT_EQ(parsed["index"]["terms"]["say"], Value::parse("[\"c:1\"]"));
}

TEST(ReadableFormat, ReaderAcceptsLooseLayoutsAndAnyRecordOrder) {
  ReadableCompressionArtifact a = compress_text_readable("x\ny\nx\n", "local://input", "line", "char4_approx");
  auto lines = split_lf(a.machine_text);
  // The layouts add blank lines, use CRLF with lines of whitespace in between, put INDEX and ORDER
  // before META and the chunks, and repeat ORDER. In the last one the first ORDER is empty and the
  // later one replaces it.
  const std::string variants[] = {
      "\n  \n" + machine(lines) + "\n\n",
      [&] {
        std::string s;
        for (const auto& l : lines) s += l + "\r\n \t\r\n";
        return s;
      }(),
      machine({lines[0], lines[5], lines[4], lines[1], lines[2], lines[3]}),
      machine({lines[0], lines[1], lines[2], lines[3], "ORDER|{\"items\":[]}", lines[4], lines[5]}),
  };
  for (const auto& v : variants) {
    // The whole parsed values are compared, so the layout must not show anywhere in the result.
    EXPECT_EQ(parse_readable_machine_text(v), parse_readable_machine_text(a.machine_text));
    EXPECT_EQ(decompress_text_readable(v), "x\ny\nx\n");
  }
}

TEST(ReadableFormat, ReaderErrors) {
  ReadableCompressionArtifact a = compress_text_readable("x\n", "local://input", "line", "char4_approx");
  auto lines = split_lf(a.machine_text);
  const std::string& meta = lines[1];
  const std::string& chunk = lines[2];
  const std::string& order = lines[3];
  // The cases fix how strict the reader is: the header must match exactly, without a trailing
  // space or a byte order mark, and record kinds are neither trimmed nor changed in case. Lines
  // are handled from top to bottom, so the line without a bar is reported before the unknown kind
  // after it. A repeated header is just a line without a bar.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "Expected VESK-RC/1 header"},
      {"VESK-RC/1 \n" + meta, "Expected VESK-RC/1 header"},
      {meta + "\nVESK-RC/1", "Expected VESK-RC/1 header"},
      {"\xef\xbb\xbfVESK-RC/1\n" + meta, "Expected VESK-RC/1 header"},
      {"VESK-RC/1", "Readable machine text is missing META"},
      {"VESK-RC/1\nFOO|{}", "Unsupported readable payload record: FOO"},
      {"VESK-RC/1\n|{}", "Unsupported readable payload record: "},
      {"VESK-RC/1\n " + meta, "Unsupported readable payload record:  META"},
      {"VESK-RC/1\nmeta|{}", "Unsupported readable payload record: meta"},
      {"VESK-RC/1\n" + meta + "\nno bar here\nFOO|{}", "Invalid readable payload line: no bar here"},
      {machine(lines) + "\n" + machine(lines), "Invalid readable payload line: VESK-RC/1"},
      {"VESK-RC/1\nINDEX|{}", "Readable machine text is missing META"},
      {"VESK-RC/1\n" + meta + "\n" + order, "Readable machine text is missing CHUNK records"},
      {"VESK-RC/1\n" + meta + "\n" + chunk, "Readable machine text is missing ORDER records"},
      {"VESK-RC/1\n" + meta + "\n" + chunk + "\n" + order + "\nORDER|{\"x\":1}",
       "Readable machine text is missing ORDER records"},
      {"VESK-RC/1\nMETA|{\"sha256\":\"\"}\n" + chunk + "\n" + order, "Readable machine text is missing source hash"},
      {"VESK-RC/1\nMETA|{\"sha256\":0}\n" + chunk + "\n" + order, "Readable machine text is missing source hash"},
      {"VESK-RC/1\nMETA|{}\n" + chunk + "\n" + order, "Readable machine text is missing source hash"},
      {"VESK-RC/1\nMETA|[1]\n" + chunk + "\n" + order, "Readable payload record META is not a JSON object"},
  };
  // Missing records are reported one at a time, META first even when all are absent. A hash that
  // is absent, empty or the number 0 counts as missing alike.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<vp::ValueError>([&] { parse_readable_machine_text(c.text); }), c.message) << c.text;
  }
  // The payload is parsed before the kind is looked at.
  EXPECT_THROW(parse_readable_machine_text("VESK-RC/1\nFOO|not json"), vp::JSONDecodeError);
  // A vertical bar inside a JSON string is part of the payload.
  Value parsed = parse_readable_machine_text("VESK-RC/1\nMETA|{\"sha256\":\"a|b\",\"extra\":[1]}\n" + chunk + "\n" +
                                             order + "\nORDER|{\"items\":[{\"id\":\"c:1\",\"more\":true}],\"x\":1}");
  // A line is split at its first bar only, so the bar inside the string stays part of the JSON.
  EXPECT_EQ(parsed["meta"]["sha256"], "a|b");
  EXPECT_EQ(parsed["meta"]["extra"], Value::parse("[1]"));
  // The later ORDER record replaces the earlier one, and its unknown members are kept in the
  // result.
  EXPECT_EQ(parsed["order"], Value::parse("[{\"id\":\"c:1\",\"more\":true}]"));
  // INDEX is optional. Without it the entry is still there, as an empty object.
  EXPECT_EQ(parsed["index"], Value::object());
}

TEST(ReadableFormat, RebuildErrorsAndWhatTheRebuildIgnores) {
  ReadableCompressionArtifact a = compress_text_readable("x\ny\nx\n", "local://input", "line", "char4_approx");
  auto lines = split_lf(a.machine_text);  // header, META, c:1, c:2, ORDER, INDEX
  // Works on a copy, so each case damages exactly one line of an otherwise valid document.
  auto with = [&](std::size_t index, const std::string& replacement) {
    auto copy = lines;
    copy[index] = replacement;
    return machine(copy);
  };
  EXPECT_EQ(error_of<vp::ValueError>([&] {
              decompress_text_readable(with(4, "ORDER|{\"items\":[{\"id\":\"c:9\"}]}"));
            }),
            "Readable payload is corrupt: order references unknown chunk id 'c:9'");
  // The id is quoted in the manner of Python: an apostrophe inside it switches the quotes around
  // it to double ones.
  EXPECT_EQ(error_of<vp::ValueError>([&] {
              decompress_text_readable(with(4, "ORDER|{\"items\":[{\"id\":\"it's\"}]}"));
            }),
            "Readable payload is corrupt: order references unknown chunk id \"it's\"");
  // A missing member is a KeyError naming just the member, distinct from the ValueError for an id
  // that is present but unknown.
  EXPECT_EQ(error_of<vp::KeyError>([&] { decompress_text_readable(with(4, "ORDER|{\"items\":[{\"start\":0}]}")); }),
            "id");
  EXPECT_EQ(error_of<vp::KeyError>([&] { decompress_text_readable(with(2, "CHUNK|{\"id\":\"c:1\"}")); }), "text");
  const std::string h = a.sha256;
  auto mismatch = [&](const std::string& doc) {
    // Keeps 52 characters: the fixed words up to "expected " take 41, and the first 11 digits of
    // the expected hash follow. The computed hash at the end differs from case to case and is left
    // out.
    return error_of<vp::ValueError>([&] { decompress_text_readable(doc); }).substr(0, 52);
  };
  const std::string expected_prefix = "Readable payload hash mismatch: expected " + h.substr(0, 11);
  // The three documents are well formed, and the hash is what finds the damage: a changed letter,
  // a dropped last entry, and entries in the wrong order.
  EXPECT_EQ(mismatch(with(2, "CHUNK|{\"id\":\"c:1\",\"text\":\"X\\n\"}")), expected_prefix);
  EXPECT_EQ(mismatch(with(4, "ORDER|{\"items\":[{\"id\":\"c:1\"},{\"id\":\"c:2\"}]}")), expected_prefix);
  EXPECT_EQ(mismatch(with(4, "ORDER|{\"items\":[{\"id\":\"c:2\"},{\"id\":\"c:1\"},{\"id\":\"c:1\"}]}")), expected_prefix);
  std::string upper = h;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string meta_upper = lines[1];
  // Changes the hash inside the META line and leaves the rest alone. As in the machine text,
  // digests are compared with regard to case.
  meta_upper.replace(meta_upper.find(h), h.size(), upper);
  EXPECT_EQ(error_of<vp::ValueError>([&] { decompress_text_readable(with(1, meta_upper)); }),
            "Readable payload hash mismatch: expected " + upper + ", got " + h);
  // Offsets, occurrences, chunk hashes and terms, quotes and the index take no part.
  EXPECT_EQ(decompress_text_readable(machine({lines[0], lines[1], "CHUNK|{\"id\":\"c:1\",\"text\":\"x\\n\"}",
                                              "CHUNK|{\"id\":\"c:2\",\"text\":\"y\\n\",\"sha256\":\"bad\"}",
                                              "ORDER|{\"items\":[{\"id\":\"c:1\",\"start\":7},{\"id\":\"c:2\"},"
                                              "{\"id\":\"c:1\",\"occurrence\":0}]}",
                                              "QUOTE|{\"anything\":1}", "INDEX|{\"terms\":{\"zz\":[]}}"})),
            "x\ny\nx\n");
  // The later of two chunks with one id wins.
  EXPECT_EQ(decompress_text_readable(machine({lines[0], "META|{\"sha256\":\"" + vp::sha256_hex("y\ny\ny\n") + "\"}",
                                              lines[2], lines[3], "CHUNK|{\"id\":\"c:1\",\"text\":\"y\\n\"}", lines[4]})),
            "y\ny\ny\n");
}

TEST(ReadableFormat, RebuildIsBoundedByTheOutputLimit) {
  const std::string chunk(100000, 'x');
  std::string items;
  // All 400 entries name one chunk of 100000 characters, so a document of roughly 105 KB asks for
  // 40000000 bytes.
  for (int i = 0; i < 400; ++i) items += std::string(i ? "," : "") + "{\"id\":\"c:1\"}";
  std::string doc = "VESK-RC/1\nMETA|{\"sha256\":\"00\"}\nCHUNK|{\"id\":\"c:1\",\"text\":\"" + chunk +
                    "\"}\nORDER|{\"items\":[" + items + "]}";
  EXPECT_EQ(error_of<vp::ValueError>([&] { decompress_text_readable(doc); }),
            "Readable payload exceeds the output limit of " + std::to_string(default_output_limit(doc.size())) +
                " bytes" + kRaiseHint);
  // The 50 MiB limit lets all of it through, and then the hash stops it. The cut after 31
  // characters keeps just the fixed words.
  EXPECT_EQ(error_of<vp::ValueError>([&] { decompress_text_readable(doc, 50u << 20); }).substr(0, 31),
            "Readable payload hash mismatch:");
}

TEST(ReadableFormat, EveryTextSurvivesWritingAndRebuilding) {
  const std::string texts[] = {
      "",
      "a\r\nb\rc\n",
      "quote \" backslash \\ tab \t cr \r ctrl \x01\x1f del \x7f\n",
      // NEL, LS and PS inside chunk texts stay unescaped in the document and
      // must not end its lines.
      "one\xc2\x85two\xe2\x80\xa8three\xe2\x80\xa9" "four\n\nfive \xe2\x80\xa8\n\n",
      "vt\x0b" "ff\x0c" "fs\x1c" "gs\x1d" "rs\x1e" "end",
      "caf\xc3\xa9 \xf0\x9f\x98\x80 \xe4\xb8\xad\xe6\x96\x87 | pipes | \"q\"",
      std::string(1000, 'w') + " " + std::string(500, 'z'),
  };
  for (const auto& t : texts) {
    // The granularity may change how a text is cut but never what is rebuilt. The last text is
    // longer than the default chunk size of 320 and so also passes through the fixed cutting.
    for (auto g : READABLE_GRANULARITIES) {
      ReadableCompressionArtifact a = compress_text_readable(t, "local://input", g, "char4_approx");
      EXPECT_EQ(decompress_text_readable(a.machine_text), t) << g;
      Value parsed = parse_readable_machine_text(a.machine_text);
      // The counts stand both in META and in the artifact and must agree, since readers of the
      // document see only the former.
      EXPECT_EQ(parsed["meta"]["unique_chunks"], a.unique_chunks);
      EXPECT_EQ(parsed["meta"]["chunk_occurrences"], a.chunk_occurrences);
      EXPECT_EQ(parsed["meta"]["quote_count"], a.quote_count);
      EXPECT_EQ(parsed["meta"]["granularity"], a.granularity);
    }
  }
}

// ---------------------------------------------------------------- writer

TEST(ReadableWriter, ChunksOrderAndCounts) {
  std::string lines32;
  for (int i = 0; i < 32; ++i) lines32 += "same line\n";
  ReadableCompressionArtifact a = compress_text_readable(lines32, "local://input", "line", "char4_approx");
  EXPECT_EQ(a.unique_chunks, 1);
  // The number of uses is kept separately from the number of chunks: 32 equal lines are stored
  // once.
  EXPECT_EQ(a.chunk_occurrences, 32);

  ReadableCompressionArtifact e = compress_text_readable("", "local://input", "auto", "char4_approx");
  Value parsed = parse_readable_machine_text(e.machine_text);
  // Empty text is written as one empty chunk with one order entry from 0 to 0. Without them the
  // reader would refuse the document for lacking CHUNK and ORDER records.
  EXPECT_EQ(parsed["chunks"], Value::parse("[{\"id\":\"c:1\",\"sha256\":\"" + std::string(kEmptySha) +
                                           "\",\"terms\":[],\"text\":\"\"}]"));
  EXPECT_EQ(parsed["order"], Value::parse("[{\"end\":0,\"id\":\"c:1\",\"occurrence\":1,\"start\":0}]"));
  EXPECT_EQ(e.granularity, "chunk");
  EXPECT_EQ(e.original_bytes, 0);
  EXPECT_EQ(e.original_tokens, 0);
  EXPECT_EQ(e.token_savings_ratio(), 0.0);
  // Zero original tokens over a positive number of machine tokens is zero, so this needs no
  // special value.
  EXPECT_EQ(e.intelligence_per_token_gain(), 0.0);

  ReadableCompressionArtifact accent = compress_text_readable("\xc3\xa9\n", "local://input", "line", "char4_approx");
  // Offsets count code points: the accented letter and the line feed make 2, while the byte count
  // checked next is 3.
  EXPECT_EQ(parse_readable_machine_text(accent.machine_text)["order"][0]["end"], 2);
  EXPECT_EQ(accent.original_bytes, 3);

  ReadableCompressionArtifact ends = compress_text_readable("a\na\r\nA\n", "local://input", "line", "char4_approx");
  // Chunks are shared only if they are identical, so another line end or another case makes a new
  // chunk.
  EXPECT_EQ(ends.unique_chunks, 3);

  ReadableCompressionArtifact hello = compress_text_readable("hello", "local://input", "auto", "char4_approx");
  // The META record and the hashes outweigh such a short text, so a negative saving is normal here
  // and not an error.
  EXPECT_LT(hello.token_savings_ratio(), 0.0);
  EXPECT_LT(hello.intelligence_per_token_gain(), 1.0);
  EXPECT_EQ(split_lf(hello.machine_text).back().substr(0, 6), "INDEX|");
}

TEST(ReadableWriter, GranularityIsResolvedAndChecked) {
  EXPECT_EQ(compress_text_readable("a\n\nb", "local://input", "auto", "char4_approx").granularity, "paragraph");
  EXPECT_EQ(compress_text_readable("a\nb", "local://input", "auto", "char4_approx").granularity, "line");
  EXPECT_EQ(compress_text_readable("a b", "local://input", "auto", "char4_approx").granularity, "chunk");
  // Names are case-sensitive, and the empty name checked next is not taken as "auto".
  EXPECT_EQ(error_of<vp::ValueError>([] { compress_text_readable("x", "local://input", "Line"); }),
            "Unsupported readable granularity: Line");
  EXPECT_EQ(error_of<vp::ValueError>([] { compress_text_readable("x", "local://input", ""); }),
            "Unsupported readable granularity: ");
  // The granularity is checked before the tokenizer, which fails after the build.
  EXPECT_EQ(error_of<vp::ValueError>([] { compress_text_readable("x", "local://input", "Line", "nope"); }),
            "Unsupported readable granularity: Line");
  EXPECT_EQ(error_of<vp::ValueError>([] { compress_text_readable("x", "local://input", "line", "nope"); }),
            "Unsupported tokenizer: nope");
}

TEST(ReadableWriter, DictionaryForm) {
  ReadableCompressionArtifact a;
  a.original_tokens = 3;
  a.machine_tokens = 1;
  a.machine_text = "doc";
  EXPECT_DOUBLE_EQ(a.token_savings_ratio(), 2.0 / 3.0);
  Value d = a.to_dict();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // The format name leads and the machine text closes the form. Unlike the benchmark's form, this
  // one includes the text unless told otherwise.
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "sha256", "source_ref", "granularity", "original_bytes",
                                            "machine_bytes", "original_tokens", "machine_tokens",
                                            "token_savings_ratio", "intelligence_per_token_gain", "unique_chunks",
                                            "chunk_occurrences", "quote_count", "token_estimator", "machine_text"}));
  EXPECT_EQ(d["format"], "VESK-RC/1");
  EXPECT_EQ(d["token_savings_ratio"].get<double>(), 0.666667);
  EXPECT_EQ(a.to_dict(false).size(), 14u);
}

// ---------------------------------------------------------------- splitting

TEST(ReadableSplitting, GranularityResolution) {
  // The paragraph test comes first, since this text also has line feeds and would otherwise count
  // as lines.
  EXPECT_EQ(resolved_readable_granularity("a\n\nb", "auto"), "paragraph");
  EXPECT_EQ(resolved_readable_granularity("a\nb\n", "auto"), "line");
  // A blank line written with CRLF has a CR between its line feeds, so no two of them are adjacent
  // and the text is cut into lines.
  EXPECT_EQ(resolved_readable_granularity("a\r\n\r\nb", "auto"), "line");
  // A lone CR does not make "auto" choose lines, although line splitting itself does end a line
  // there.
  EXPECT_EQ(resolved_readable_granularity("a\rb", "auto"), "chunk");
  EXPECT_EQ(resolved_readable_granularity("", "auto"), "chunk");
  // Any name other than "auto" passes through unchecked. Refusing unknown names is left to
  // compress_text_readable.
  EXPECT_EQ(resolved_readable_granularity("a\n\nb", "whatever"), "whatever");
}

TEST(ReadableSplitting, PartsForEachGranularity) {
  using V = std::vector<std::string>;
  // Empty text gives one empty part for each granularity, so the writer has a chunk to record.
  for (auto g : READABLE_GRANULARITIES) EXPECT_EQ(split_readable_parts("", g), V{""}) << g;
  EXPECT_EQ(split_readable_parts("a\nb", "line"), (V{"a\n", "b"}));
  EXPECT_EQ(split_readable_parts("a\r\nb\rc\n", "line"), (V{"a\r\n", "b\r", "c\n"}));
  EXPECT_EQ(split_readable_parts("a\xe2\x80\xa8" "b", "line"), (V{"a\xe2\x80\xa8", "b"}));
  EXPECT_EQ(split_readable_parts("one\ntwo", "paragraph"), V{"one\ntwo"});
  EXPECT_EQ(split_readable_parts("p\n\nq", "paragraph"), (V{"p", "\n\n", "q"}));
  EXPECT_EQ(split_readable_parts("short text", "chunk"), V{"short text"});
  // An unlisted name is no error at this level, and the text is cut at neither its lines nor its
  // paragraphs.
  EXPECT_EQ(split_readable_parts("a\n\nb", "unlisted"), V{"a\n\nb"});
}

TEST(ReadableSplitting, FixedChunksCutAtLateSpacesOrHard) {
  // Reduces the parts to their lengths in bytes, which makes the cut positions readable in the
  // expectations.
  auto sizes = [](const std::vector<std::string>& parts) {
    std::vector<std::size_t> out;
    for (const auto& p : parts) out.push_back(p.size());
    return out;
  };
  using S = std::vector<std::size_t>;
  // Without a space to cut at, pieces have the default length of 320: 700 = 320 + 320 + 60.
  EXPECT_EQ(sizes(split_fixed_readable_chunks(std::string(700, 'x'))), (S{320, 320, 60}));
  EXPECT_EQ(sizes(split_fixed_readable_chunks(std::string(320, 'x'))), S{320});
  auto with_space = [](std::size_t pos) {
    std::string s(400, 'x');
    s[pos] = ' ';
    return s;
  };
  // The cut falls after the space, which stays with the left piece: 201 characters, then 199.
  EXPECT_EQ(sizes(split_fixed_readable_chunks(with_space(200))), (S{201, 199}));
  // A space this early is passed over, because cutting there would leave a short piece, and the
  // full 320 are taken.
  EXPECT_EQ(sizes(split_fixed_readable_chunks(with_space(100))), (S{320, 80}));
  // Together with the next line this fixes the boundary: a space at offset 107 is accepted, one at
  // 106 is not.
  EXPECT_EQ(sizes(split_fixed_readable_chunks(with_space(107))), (S{108, 292}));
  EXPECT_EQ(sizes(split_fixed_readable_chunks(with_space(106))), (S{320, 80}));
  // The last cut position in the window is used; a line feed counts, a tab does not.
  std::string mixed(400, 'x');
  mixed[150] = '\n';
  mixed[250] = '\t';
  // The tab at 250 is the later mark but does not count, so the cut follows the line feed at 150.
  EXPECT_EQ(sizes(split_fixed_readable_chunks(mixed)), (S{151, 249}));
  // Code points, not bytes: 400 two-byte letters cut into 320 and 80 letters.
  std::string accents;
  for (int i = 0; i < 400; ++i) accents += "\xc3\xa9";
  auto parts = split_fixed_readable_chunks(accents);
  // In bytes: 320 letters of two bytes make 640, and the remaining 80 make 160. Counting bytes
  // would have cut after 160 letters.
  EXPECT_EQ(sizes(parts), (S{640, 160}));
  // A small target never finds a qualifying cut.
  EXPECT_EQ(sizes(split_fixed_readable_chunks("aaaa bbbb cccc", 5)), (S{5, 5, 4}));
  // A size of zero could never move the cut forward, so it is refused.
  EXPECT_THROW(split_fixed_readable_chunks("x", 0), vp::ValueError);
}

// ---------------------------------------------------------------- quotes

Value spans_of(const std::string& text) { return structural_quote_spans(text); }

// Builds the expected form of one found span. "text" is what is stored, including a prefix such as
// "heading:", "value" is the bare content, and the offsets are half-open.
Value span(const std::string& text, const std::string& value, std::int64_t start, std::int64_t end) {
  Value v = Value::object();
  v["text"] = text;
  v["value"] = value;
  v["start"] = start;
  v["end"] = end;
  return v;
}

TEST(StructuralQuotes, EachRuleFindsItsSpans) {
  EXPECT_EQ(spans_of("plain words only"), Value::array());
  // Equal phrases are listed once for each place they occur, and an empty pair of quotes counts
  // too, with an empty value.
  EXPECT_EQ(spans_of("say \"hi\" and \"hi\" or \"\""),
            Value::array({span("\"hi\"", "hi", 4, 8), span("\"hi\"", "hi", 13, 17), span("\"\"", "", 21, 23)}));
  EXPECT_EQ(spans_of("a \"b\nc\" d"), Value::array({span("\"b\nc\"", "b\nc", 2, 7)}));
  // One to six "#" need a space after them, so "#NoSpace" and the line with seven are skipped. The
  // value is trimmed, but the span covers the line up to its line feed, including trailing spaces
  // and, for the last heading, the CR: "## Two" is 6 characters and the span is 7.
  EXPECT_EQ(spans_of("# Title  \n#NoSpace\n####### seven\n#   \n## Two\r\n"),
            Value::array({span("heading:Title", "Title", 0, 9), span("heading:", "", 33, 37),
                   span("heading:Two", "Two", 38, 45)}));
  // A row needs exactly two cells with content. The dashed separator row, the row with an empty
  // cell, the one with three cells and the one ending in CR give nothing. The header row does
  // count, and trailing spaces after the last bar are inside the span.
  EXPECT_EQ(spans_of("| Name | Value |\n|---|:--:|\n| budget | 1,200 |  \n| a |  |\n| x | y | z |\n| cr | lf |\r\n"),
            Value::array({span("cell:Name=Value", "Name=Value", 0, 16), span("cell:budget=1,200", "budget=1,200", 28, 48)}));
  // The label must begin with a letter, so [12] and [1a] are not citations.
  EXPECT_EQ(spans_of("see [12] and [A12] and [x_1y] [1a]"),
            Value::array({span("citation:[A12]", "A12", 13, 18), span("citation:[x_1y]", "x_1y", 23, 29)}));
  // The text after a leading label is split into sentences, each with its own span and without its
  // full stop. Parts with nothing between the stops are dropped.
  EXPECT_EQ(spans_of("[1] First sentence. Second one.\n[r] . . .\n"),
            Value::array({span("ref:First sentence", "First sentence", 4, 18), span("ref:Second one", "Second one", 20, 31)}));
  // Offsets count code points.
  EXPECT_EQ(spans_of("\xc3\xa9\xc3\xa9 \"x\""), Value::array({span("\"x\"", "x", 3, 6)}));
}

TEST(StructuralQuotes, RulesAreListedInOrderAndMayOverlap) {
  Value spans = spans_of("# Head \"q\"\n[B7] Note. \"z\"\n");
  std::vector<std::string> texts;
  for (const auto& s : spans) texts.push_back(s["text"].get<std::string>());
  // Results are grouped by rule and not sorted by position. The phrase "z" of the second line
  // stands before the heading of the first, and it appears again as a reference sentence.
  EXPECT_EQ(texts, (std::vector<std::string>{"\"q\"", "\"z\"", "heading:Head \"q\"", "citation:[B7]", "ref:Note",
                                             "ref:\"z\""}));
}

TEST(StructuralQuotes, QuotedPhrasesOfAQuery) {
  using V = std::vector<std::string>;
  // The content is taken as it stands, so the spaces around "two" remain.
  EXPECT_EQ(quoted_phrases("find \"exact one\" and \" two \""), (V{"exact one", " two "}));
  // A phrase needs at least one character. The empty pair is therefore no match, and the search
  // goes on from its second quote, which pairs with the quote before the word and yields the space
  // between them.
  EXPECT_EQ(quoted_phrases("\"\" \"word\""), (V{" "}));
  EXPECT_EQ(quoted_phrases("no quotes"), V{});
}

TEST(StructuralQuotes, QuotesAreTiedToTheChunkHoldingTheirStart) {
  Value order = vp::json_loads(
      R"([{"id":"c:1","start":0,"end":5},{"id":"c:2","start":5,"end":5},{"id":"c:2","start":5,"end":12}])");
  EXPECT_EQ(chunk_id_for_span(0, order), "c:1");
  // Ranges exclude their end, so offset 5 is no longer in c:1. The empty entry from 5 to 5 can
  // hold no offset and is passed over.
  EXPECT_EQ(chunk_id_for_span(5, order), "c:2");
  // Offset 12 is the end of the last entry and so lies in none.
  EXPECT_EQ(chunk_id_for_span(12, order), std::nullopt);
  Value lookup = chunk_occurrence_lookup(order);
  EXPECT_EQ(lookup.size(), 2u);
  // Entries are grouped by id in order of first use, with both uses of c:2 under one key, the
  // empty one included.
  EXPECT_EQ(lookup["c:2"].size(), 2u);
  EXPECT_EQ(lookup.begin().key(), "c:1");

  const std::string text = "ab \"cd\nef\" g\n\"h\"\n";
  ReadableCompressionArtifact a = compress_text_readable(text, "local://input", "line", "char4_approx");
  Value quotes = parse_readable_machine_text(a.machine_text)["quotes"];
  ASSERT_EQ(quotes.size(), 2u);
  EXPECT_EQ(quotes[0]["id"], "q:1");
  EXPECT_EQ(quotes[0]["chunk"], "c:1");  // the phrase runs into the next line
  // The start alone decides the chunk. The hash covers that chunk's text, so it ends at the line
  // feed in the middle of the phrase.
  EXPECT_EQ(quotes[0]["chunk_text_sha256"], vp::sha256_hex("ab \"cd\n"));
  EXPECT_EQ(quotes[1]["chunk"], "c:3");

  // A hand-made order that does not hold a span gives null chunk fields.
  Value records = extract_readable_quotes("\"x\"", vp::json_loads(R"([{"id":"c:1","start":5,"end":9}])"), {});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0]["chunk"].is_null());
  EXPECT_TRUE(records[0]["chunk_text_sha256"].is_null());
  // An id missing from the chunk text map hashes the empty text.
  records = extract_readable_quotes("\"x\"", vp::json_loads(R"([{"id":"c:1","start":0,"end":3}])"), {});
  // The order entry supplies a chunk id, but its text is unknown. Such a record still gets a hash
  // rather than an error or a null.
  EXPECT_EQ(records[0]["chunk_text_sha256"], kEmptySha);
}

// ---------------------------------------------------------------- terms

TEST(ReadableTerms, TokensAndTheirStrippedForms) {
  using V = std::vector<std::string>;
  // A word with punctuation at its edge is listed as written and again stripped, so a query can
  // match either form. A comma is no part of a word and splits the number.
  EXPECT_EQ(readable_terms("Budget: 1,200 EUR"), (V{"budget:", "budget", "1", "200", "eur"}));
  EXPECT_EQ(readable_terms("--x--"), (V{"--x--", "x"}));
  // Colons and hyphens inside a word stay, and a form that stripping leaves unchanged is not
  // listed twice.
  EXPECT_EQ(readable_terms("c:12 well-known"), (V{"c:12", "well-known"}));
  // Here stripping leaves nothing, and the empty form is not added.
  EXPECT_EQ(readable_terms(":: --"), (V{"::", "--"}));
  // Colons and hyphens are stripped from the edges but underscores are not, so "_x_" has a single
  // form.
  EXPECT_EQ(readable_terms("-x- x- _x_"), (V{"-x-", "x", "x-", "x", "_x_"}));
  // Repeats are kept at this level. The term index is where each chunk is listed once per term.
  EXPECT_EQ(readable_terms("Hello HELLO hello"), (V{"hello", "hello", "hello"}));
  EXPECT_EQ(readable_terms("Caf\xc3\xa9"), V{"caf"});
  EXPECT_EQ(readable_terms("\xc4\xb0stanbul"), (V{"i", "stanbul"}));
  // The Kelvin sign becomes a plain "k" in lower case and so joins the word. Finding words first
  // would have lost the letter.
  EXPECT_EQ(readable_terms("\xe2\x84\xaa" "elvin"), V{"kelvin"});
  EXPECT_EQ(readable_terms("\xe4\xb8\xad\xe6\x96\x87 !?"), V{});
}

TEST(ReadableTerms, IndexPostsEachChunkOncePerTermInChunkOrder) {
  Value chunks = vp::json_loads(R"([
    {"id":"c:1","terms":["beta","alpha","alpha"]},
    {"id":"c:2","terms":["gamma"]},
    {"id":"c:3","terms":["alpha","beta"]},
    {"id":"c:4"},
    {"id":"c:1","terms":["gamma","alpha"]}])");
  Value index = build_readable_term_index(chunks);
  // alpha occurs twice in the first record and again in the last, both with id c:1, and is still
  // posted once for that id. gamma lists c:2 before c:1, so postings follow the order of the
  // records and not the ids. The record without "terms" adds nothing.
  EXPECT_EQ(index, vp::json_loads(R"({"beta":["c:1","c:3"],"alpha":["c:1","c:3"],"gamma":["c:2","c:1"]})"));
  std::vector<std::string> keys;
  for (auto it = index.begin(); it != index.end(); ++it) keys.push_back(it.key());
  // Terms keep their order of first appearance here. The alphabetical order seen in the written
  // document is not made by this function.
  EXPECT_EQ(keys, (std::vector<std::string>{"beta", "alpha", "gamma"}));
  EXPECT_EQ(build_readable_term_index(Value::array()), Value::object());
  EXPECT_EQ(error_of<vp::KeyError>([] { build_readable_term_index(vp::json_loads(R"([{"terms":["a"]}])")); }), "id");
}

// ---------------------------------------------------------------- query

const std::string kBudgetText = "# Budget\n\nThe budget table lists costs.\n\nOnly budget here.\n";

// Lists the ids in ranking order, so one comparison checks both which records matched and how they
// were ranked.
std::vector<std::string> hit_ids(const ReadableQueryResult& r) {
  std::vector<std::string> out;
  for (const auto& h : r.hits) out.push_back(h.record_id);
  return out;
}

TEST(ReadableQuery, RanksQuotesAndChunksTogether) {
  ReadableCompressionArtifact doc = compress_text_readable(kBudgetText, "doc://budget", "auto", "char4_approx");
  ReadableQueryResult r = query_readable_compressed(doc.machine_text, "budget table");
  EXPECT_EQ(r.query, "budget table");
  EXPECT_EQ(r.source_ref, "doc://budget");
  EXPECT_EQ(r.sha256, doc.sha256);
  // Paragraph cutting makes the blank lines c:2, so the texts are c:1, c:3 and c:4. The last two
  // hits tie at 0.5.
  ASSERT_EQ(hit_ids(r), (std::vector<std::string>{"c:3", "c:1", "c:4"}));
  // A phrase found in a chunk adds 1, and the share of query terms found adds up to 1, here 2/2. A
  // chunk with one of the two terms gets 0.5.
  EXPECT_EQ(r.hits[0].score, 2.0);
  EXPECT_EQ(r.hits[0].reasons, (std::vector<std::string>{"chunk_exact_phrase", "chunk_term_overlap=2"}));
  EXPECT_EQ(r.hits[0].start, 10);
  EXPECT_EQ(r.hits[0].end, 39);
  EXPECT_EQ(r.hits[1].score, 0.5);
  EXPECT_EQ(r.hits[1].reasons, std::vector<std::string>{"chunk_term_overlap=1"});

  // The heading quote matches the 6-character query only as a phrase.
  ReadableQueryResult one = query_readable_compressed(doc.machine_text, "budget", 10);
  ASSERT_EQ(hit_ids(one), (std::vector<std::string>{"c:1", "c:3", "c:4", "q:1"}));
  EXPECT_EQ(one.hits[3].record_type, "QUOTE");
  EXPECT_EQ(one.hits[3].text, "heading:Budget");
  // A phrase in a quote adds 1.25. There is no share for terms, because "heading:budget" is one
  // word with an inner colon and differs from the term "budget".
  EXPECT_EQ(one.hits[3].score, 1.25);
  EXPECT_EQ(one.hits[3].reasons, std::vector<std::string>{"quote_exact_phrase"});
  EXPECT_EQ(one.hits[3].start, 0);
  EXPECT_EQ(one.hits[3].end, 8);
}

TEST(ReadableQuery, PhrasesTermsAndLimits) {
  ReadableCompressionArtifact doc = compress_text_readable(
      "He said \"budget table\" twice.\nxabcx here\nab\n", "local://input", "line", "char4_approx");
  ReadableQueryResult quoted = query_readable_compressed(doc.machine_text, "budget table", 10);
  ASSERT_FALSE(quoted.hits.empty());
  EXPECT_EQ(quoted.hits[0].record_type, "QUOTE");
  // 1.25 for the phrase and 2/2 for the terms. The extra quarter is what places a quote before the
  // chunk that contains it.
  EXPECT_EQ(quoted.hits[0].score, 2.25);
  EXPECT_EQ(quoted.hits[1].record_type, "CHUNK");
  EXPECT_EQ(quoted.hits[1].score, 2.0);

  // A query of three letters is also searched as a phrase and matches in the middle of "xabcx".
  EXPECT_EQ(hit_ids(query_readable_compressed(doc.machine_text, "abc")), std::vector<std::string>{"c:2"});
  // With two letters the phrase search does not apply. Otherwise "table" and "xabcx" would match
  // as well, and just the whole word "ab" is found.
  EXPECT_EQ(hit_ids(query_readable_compressed(doc.machine_text, "ab")), std::vector<std::string>{"c:3"});
  // The same quoted passage twice counts twice.
  ReadableQueryResult twice = query_readable_compressed(doc.machine_text, "\"xabcx\" \"xabcx\"");
  ASSERT_EQ(twice.hits.size(), 1u);
  // Each of the two quoted passages adds 1, and the single distinct term is found, which adds 1/1.
  // The reasons list the phrase twice for the same cause.
  EXPECT_EQ(twice.hits[0].score, 3.0);
  EXPECT_EQ(twice.hits[0].reasons,
            (std::vector<std::string>{"chunk_exact_phrase", "chunk_exact_phrase", "chunk_term_overlap=1"}));

  EXPECT_TRUE(query_readable_compressed(doc.machine_text, "").hits.empty());
  ReadableQueryResult blank = query_readable_compressed(doc.machine_text, "   ");
  // A query without words finds nothing, but the document is still read and the result still
  // carries its hash.
  EXPECT_TRUE(blank.hits.empty());
  EXPECT_EQ(blank.query, "   ");
  EXPECT_EQ(blank.sha256, doc.sha256);

  ReadableQueryResult all = query_readable_compressed(doc.machine_text, "budget table xabcx ab", 100);
  ASSERT_GE(all.hits.size(), 3u);
  EXPECT_TRUE(query_readable_compressed(doc.machine_text, "budget table xabcx ab", 0).hits.empty());
  auto dropped = query_readable_compressed(doc.machine_text, "budget table xabcx ab", -1).hits;
  // A negative limit acts like the end of a Python slice and drops that many hits from the end.
  // When it drops more than there are, the list is empty.
  EXPECT_EQ(dropped.size(), all.hits.size() - 1);
  EXPECT_TRUE(query_readable_compressed(doc.machine_text, "budget table xabcx ab", -100).hits.empty());
}

TEST(ReadableQuery, MatchScoreAndDictionaryForm) {
  // The phrase adds 1 and the one query term is found, adding 1/1. The text's word "Budget?"
  // matches the term "budget" in lower case.
  auto [score, reasons] = readable_match_score("Budget? yes", {"budget"}, {"Budget?"}, "chunk");
  EXPECT_EQ(score, 2.0);
  auto [score2, reasons2] = readable_match_score("Budget yes", {"budget", "x", "y"}, {"Budget?"}, "quote");
  // With "?" missing from the text the phrase fails, and one of three query terms remains. The
  // share is taken of the query's terms, not of the text's words.
  EXPECT_DOUBLE_EQ(score2, 1.0 / 3.0);
  EXPECT_EQ(reasons2, std::vector<std::string>{"quote_term_overlap=1"});
  auto [score3, reasons3] = readable_match_score("text", {}, {"   "}, "chunk");
  // A phrase of spaces is ignored although it could be searched for, and having no terms gives
  // zero instead of a division by zero.
  EXPECT_EQ(score3, 0.0);
  EXPECT_TRUE(reasons3.empty());

  ReadableQueryHit hit{"c:1", "CHUNK", "t", 2.0 / 3.0, std::nullopt, 7, {"r"}};
  Value d = hit.to_dict();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"record_id", "record_type", "text", "score", "start", "end", "reasons"}));
  // As in the other forms, the score is rounded to six places, and an unknown offset becomes null
  // rather than zero.
  EXPECT_EQ(d["score"].get<double>(), 0.666667);
  EXPECT_TRUE(d["start"].is_null());
  EXPECT_EQ(d["end"], 7);
  ReadableQueryResult result{"q", "s", "h", {hit}};
  EXPECT_EQ(result.to_dict()["hits"][0], d);
}

TEST(ReadableQuery, HandMadeDocumentsAndErrors) {
  // The hash belongs to "x", while the chunk texts below are different. The query reads the
  // records without rebuilding the text, so it does not notice, unlike decompress_text_readable.
  const std::string sha = "\"sha256\":\"" + vp::sha256_hex("x") + "\"";
  // Offsets given as text or reals are converted; a chunk without ORDER entries has none.
  std::string doc = "VESK-RC/1\nMETA|{" + sha +
                    "}\nCHUNK|{\"id\":\"c:1\",\"text\":\"apple\"}\nCHUNK|{\"id\":\"c:2\",\"text\":\"apple pie\"}\n"
                    "ORDER|{\"items\":[{\"id\":\"c:1\",\"start\":\"3\",\"end\":4.9}]}\n"
                    "QUOTE|{\"id\":\"q:1\",\"text\":\"apple\",\"start\":1.5,\"end\":\"2\"}";
  ReadableQueryResult r = query_readable_compressed(doc, "apple");
  // c:2 and c:1 score the same, yet c:2, which has no offsets, comes before c:1 with its start of
  // 3. Neither the id nor the order of the records settles this tie.
  ASSERT_EQ(hit_ids(r), (std::vector<std::string>{"q:1", "c:2", "c:1"}));
  EXPECT_EQ(r.hits[0].start, 1);
  EXPECT_EQ(r.hits[0].end, 2);
  EXPECT_EQ(r.hits[1].start, std::nullopt);
  EXPECT_EQ(r.hits[2].start, 3);
  // 4.9 is cut to 4 and not rounded, as 1.5 became 1 for the quote above.
  EXPECT_EQ(r.hits[2].end, 4);
  // A missing source_ref in META is read as empty text. Of the META members the reader insists on
  // the hash.
  EXPECT_EQ(r.source_ref, "");
  EXPECT_EQ(error_of<vp::ValueError>([] { query_readable_compressed("nope", "x"); }), "Expected VESK-RC/1 header");
  std::string no_start = "VESK-RC/1\nMETA|{" + sha +
                         "}\nCHUNK|{\"id\":\"c:1\",\"text\":\"x\"}\nORDER|{\"items\":[{\"id\":\"c:1\"}]}\n"
                         "QUOTE|{\"id\":\"q:1\",\"text\":\"apple\",\"end\":2}";
  // Offsets are read when a quote becomes a hit, so the missing member shows up as a KeyError for
  // a query that matches.
  EXPECT_EQ(error_of<vp::KeyError>([&] { query_readable_compressed(no_start, "apple"); }), "start");
  // A quote that matches nothing is never looked at further.
  EXPECT_TRUE(query_readable_compressed(no_start, "zzz").hits.empty());
}

TEST(OffsetValue, FollowsIntConversion) {
  EXPECT_EQ(offset_value(Value(5)), 5);
  // Fractions are cut towards zero, giving -2 and not -3.
  EXPECT_EQ(offset_value(Value(-2.7)), -2);
  EXPECT_EQ(offset_value(Value(" 12 ")), 12);
  EXPECT_EQ(offset_value(Value(true)), 1);
  // A string must hold a whole number, so this is a ValueError although the real 1.5 would be
  // accepted. Null and lists are a TypeError, being of a type that cannot be converted at all.
  EXPECT_THROW(offset_value(Value("1.5")), vp::ValueError);
  EXPECT_THROW(offset_value(Value(nullptr)), vp::TypeError);
  EXPECT_THROW(offset_value(Value::array()), vp::TypeError);
}

}  // namespace

namespace {

// The table restoration as a value tree gives it: the whole payload read by
// json_loads, then checked and joined. The streaming restoration must give
// the same text or the same error for every payload.
std::string tree_restore(std::string_view payload, std::size_t max_output) {
  // Parsing the whole payload first means that a syntax error anywhere wins over a bad entry
  // earlier in the text. The streaming version has to keep that precedence.
  Value v = vp::json_loads(payload);
  // Does not return: each call throws, so the code after a failed check may rely on the checked
  // type.
  auto bad = [](const char* what) { throw vp::ValueError(std::string("Lossless table payload is malformed: ") + what); };
  if (!v.is_object()) bad("not a JSON object");
  // A named local, because the references below may bind to it and need it to stay alive. A
  // missing member is thus read as an empty list.
  const Value empty = Value::array();
  const Value& chunks = v.contains("chunks") ? v["chunks"] : empty;
  const Value& order = v.contains("order") ? v["order"] : empty;
  if (!chunks.is_array()) bad("\"chunks\" is not a list");
  if (!order.is_array()) bad("\"order\" is not a list");
  // All chunks are checked before any is used, so a chunk of the wrong type fails the payload even
  // when no order entry names it.
  for (const auto& c : chunks) {
    if (!c.is_string()) bad("a chunk is not a string");
  }
  std::string out;
  for (const auto& e : order) {
    if (!vp::is_int(e)) bad("an order entry is not an integer");
    // Integers beyond 64 bits are held in another form and cannot be read as a machine number. The
    // sign is taken from the digits: a negative one gives the usual message, a positive one its
    // own IndexError.
    if (vp::is_big_int(e)) {
      if (vp::big_int_digits(e).front() == '-') bad("an order entry is negative");
      throw vp::IndexError("cannot fit 'int' into an index-sized integer");
    }
    // The sign must be checked before the unsigned read in the next statement. There, -1 would
    // turn into a huge index and be reported as out of range.
    if (e.is_number_integer() && !e.is_number_unsigned() && e.get<std::int64_t>() < 0) bad("an order entry is negative");
    if (e.get<std::uint64_t>() >= chunks.size()) throw vp::IndexError("list index out of range");
    const std::string& c = chunks[e.get<std::size_t>()].get_ref<const std::string&>();
    // Checked before appending, so the result never passes the limit. With a limit of 10, three
    // copies of "abc" make 9 and the fourth would make 12.
    if (out.size() + c.size() > max_output) {
      throw vp::ValueError("Lossless payload exceeds the output limit of " + std::to_string(max_output) + " bytes" +
                           kRaiseHint);
    }
    out += c;
  }
  return out;
}

// Gives success and failure one comparable form: a prefix naming the outcome, then the text or the
// message. The more specific types are caught before ValueError, so that one derived from it keeps
// its own name. Other exceptions are not expected and escape.
std::string outcome(const std::function<std::string()>& f) {
  try {
    return "ok:" + f();
  } catch (const vp::JSONDecodeError& e) {
    return std::string("JSONDecodeError:") + e.what();
  } catch (const vp::IndexError& e) {
    return std::string("IndexError:") + e.what();
  } catch (const vp::ValueError& e) {
    return std::string("ValueError:") + e.what();
  }
}

}  // namespace

TEST(Transforms, TableRestorationStreamsWithTheReadersOutcomes) {
  // The cases cover swapped and repeated members, numbers of each form and size, wrong types,
  // broken syntax, a lone surrogate, a byte order mark, a very long integer and deep nesting on
  // both sides of a limit. No outcome is written down: the two implementations must simply agree.
  std::vector<std::string> cases = {
      R"({"chunks":["a\n","b\n"],"order":[0,1,0]})",
      " {\n \"order\" : [ 1 , 0 ] ,\t\"chunks\" : [ \"x\" , \"y\\u00e9\\n\" ] }\r\n",
      R"({"chunks":["a"],"order":[0],"chunks":["b"],"x":{"deep":[[1,2,{"k":null}],true,false,NaN,-Infinity]}})",
      R"({"chunks":["a"],"order":[0.0]})", R"({"chunks":["a"],"order":[true]})", R"({"chunks":["a"],"order":[-1]})",
      R"({"chunks":["a"],"order":[1]})", R"({"chunks":["a"],"order":[18446744073709551615]})",
      R"({"chunks":["a"],"order":[18446744073709551616]})", R"({"chunks":["a"],"order":[-18446744073709551616]})",
      R"({"chunks":["a"],"order":[0e0]})", R"({"chunks":["a",1],"order":[0]})", R"({"chunks":{},"order":[]})",
      R"({"chunks":[],"order":"0"})", R"({"order":[]})", R"({})", R"([])", R"("x")", R"(7)", "",
      R"({"chunks":["a"],"order":[0,]})", R"({"chunks":["a"],"order":[0})", R"({"chunks":["a"] "order":[0]})",
      R"({"chunks":["a\q"],"order":[0]})", "{\"chunks\":[\"a\x01\"],\"order\":[0]}", R"({"chunks":["a)",
      R"({"chunks":["a"],"order":[0]} x)", R"({"chunks":["a"],"order":[01]})", R"({"chunks":["a"],"order":[-]})",
      R"({"chunks":["a"],"order":[1.]})", R"({"chunks":["a"],"order":[1e]})", R"({chunks:["a"]})",
      R"({"chunks" ["a"]})", R"({"chunks":["a"],})", R"({"chunks":["\ud800"],"order":[0]})",
      "\xEF\xBB\xBF{}", R"({"chunks":["é\n","ü"],"order":[1,0,x]})", "{\"a\":\n[1,\n2,\n}",
      R"({"chunks":["a"],"order":[)" + std::string(4301, '1') + "]}",
      R"({"x":)" + std::string(999, '[') + std::string(999, ']') + "}",
      R"({"x":)" + std::string(1000, '[') + std::string(1000, ']') + "}",
      R"({"chunks":["abc"],"order":[0,0,0,0]})",
  };
  // Mutations of a valid payload: every single-byte deletion and a set of insertions.
  const std::string base = R"({"chunks":["a\n","b\u00e9"],"order":[0,1,1,0],"x":[null,1.5]})";
  // Single-byte changes reach every part of the syntax. Each position loses its byte once and gets
  // each of eight structural characters put in front of it.
  for (std::size_t i = 0; i < base.size(); ++i) {
    cases.push_back(base.substr(0, i) + base.substr(i + 1));
    for (char c : {'"', ',', '-', '1', ']', '}', ' ', '\\'}) cases.push_back(base.substr(0, i) + c + base.substr(i));
  }
  for (const std::string& payload : cases) {
    // Both sides get the same small limit of 10 bytes, so limit errors are compared too. The
    // payload is printed on failure, as the generated cases have no other name.
    EXPECT_EQ(outcome([&] { return restore_transform("line_table", payload, 10); }),
              outcome([&] { return tree_restore(payload, 10); }))
        << payload;
  }
}

// Peak resident memory of this process in KiB since the last reset, or -1
// where the kernel offers no reset.
long peak_kib(bool reset) {
  if (reset) {
    // On Linux, writing 5 to this file sets the recorded peak back to the current resident size.
    std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) return -1;
    const bool ok = std::fputs("5", f) >= 0;
    // The output is buffered, so a refused write may show only when the file is closed. fclose is
    // called first in the condition, which closes the file even after a failed fputs.
    if (std::fclose(f) != 0 || !ok) return -1;
  }
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  // Remains -1 if the status file has no such line, which the caller treats like a missing reset.
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // The number starts after the six characters of the label. strtol skips the blanks before it
    // and stops at the unit behind it.
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return kib;
}

TEST(Transforms, TableRestorationMemoryFollowsTheOutput) {
  // Four million order entries of two bytes each (8 MiB of payload, 4 MiB of
  // output): a value tree would take a few hundred MiB; the streamed
  // restoration holds little beyond the output.
  std::string payload = R"({"chunks":["a","bc"],"order":[0)";
  // Reserved in one step, so that growing the string does not leave freed blocks behind that could
  // blur the measurement.
  payload.reserve(8u << 20);
  for (int i = 1; i < (4 << 20); ++i) payload += ",0";
  payload += "]}";
  // Taken after the payload has been built, so its 8 MiB are already in the starting value and do
  // not count as growth.
  const long before = peak_kib(true);
  if (before < 0) GTEST_SKIP() << "no peak memory reset on this kernel";
  // The limit of 8 MiB is twice the output and so never takes effect here.
  std::string out = restore_transform("line_table", payload, 8u << 20);
  // Read before the comparison string in the next statement is made, since its 4 MiB would count
  // as well.
  const long grown = peak_kib(false) - before;
  EXPECT_EQ(out, std::string(4u << 20, 'a'));
  // The bound of 48 MiB leaves ample room above the 4 MiB result for allocator noise, yet lies far
  // below what a tree of four million values would need.
  EXPECT_LT(grown, 48 * 1024) << "KiB";
}

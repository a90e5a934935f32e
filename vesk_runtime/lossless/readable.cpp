// VESK-RC/1: the readable document's reader and exact rebuild, the writer
// with its splitting, structural quotes and term index, and the query that
// ranks quotes and chunks straight from a document.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "vesk_runtime/lossless/formats.hpp"
#include "vesk_runtime/lossless/internal.hpp"
#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/regex.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::lossless {

namespace vp = vesk::py;
using detail::find_member;

namespace {

using Members = Value::object_t::Container;

// An empty object with room for `n` members. Members are pairs with a const
// key, which a growing vector copies instead of moving, so every object that
// is filled member by member reserves its room first.
Value object_with_room(std::size_t n) {
  Value object = Value::object();
  static_cast<Members&>(object.get_ref<Value::object_t&>()).reserve(n);
  return object;
}

// Appends a member without the ordered map's linear duplicate check; the
// callers guarantee the key is new.
void append_member(Value& object, std::string key, Value value) {
  // A key appended twice would stay in the object twice, because nothing here looks for an earlier
  // member.
  static_cast<Members&>(object.get_ref<Value::object_t&>()).emplace_back(std::move(key), std::move(value));
}

// An object of the given members, in their order (keys already distinct).
Value object_from(std::vector<std::pair<std::string, Value>>&& items) {
  Value object = object_with_room(items.size());
  for (auto& [key, value] : items) append_member(object, std::move(key), std::move(value));
  return object;
}

// Returns a reference into the object, so the result is good only while that object lives
// unchanged. An absent member raises KeyError, where find_member would hand back null.
const Value& require_member(const Value& object, const char* key) {
  const Value* v = find_member(object, key);
  if (v == nullptr) throw vp::KeyError(key);
  return *v;
}

// Quote lookup, term index and query compare ids in this text form, while decompress_text_readable
// keys non-text ids separately from text ones.
std::string text_of(const Value& v) { return vp::py_str(v); }

// Whitespace is tested per code point rather than per byte, because some Unicode spaces take
// several bytes; next moves i past the one it decodes. An empty line counts as blank.
bool is_blank(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    if (!vp::is_space(vp::utf8::next(line, i))) return false;
  }
  return true;
}

// Lines of a readable document: LF, CR, CR LF, VT, FF, FS, GS and RS end a
// line. NEL, LS and PS do not: the writer leaves them unescaped inside its
// JSON strings, and cutting there would break its own records.
std::vector<std::string_view> document_lines(std::string_view text) {
  // The lines are views into the caller's text, which must outlive them. Two line ends in a row
  // give an empty line, but an end at the very close of the text adds none: "a\r\nb\n" gives "a"
  // and "b".
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' || c == '\x1e') {
      lines.push_back(text.substr(start, i - start));
      // Steps over the LF of a CR LF pair, which would otherwise end a second, empty line.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Stripped cell that is only whitespace, hyphens and colons (a separator row).
bool is_separator_cell(std::string_view cell) {
  // An empty cell also passes as a separator, since the loop finds nothing to object to.
  std::size_t i = 0;
  while (i < cell.size()) {
    char32_t cp = vp::utf8::next(cell, i);
    if (cp != U'-' && cp != U':' && !vp::is_space(cp)) return false;
  }
  return true;
}

// Both offsets must count code points from the start of the whole text, because they are compared
// with the start and end of ORDER entries, which are counted that way.
Value span_value(std::string text, std::string value, std::int64_t start, std::int64_t end) {
  Value span = object_with_room(4);
  append_member(span, "text", std::move(text));
  append_member(span, "value", std::move(value));
  append_member(span, "start", start);
  append_member(span, "end", end);
  return span;
}

// The structural rules and the query's phrase finder, compiled once.
struct Patterns {
  vp::Regex quoted{R"re("([^"]*)")re"};
  // Needs one to six hashes and then a space or tab, so "#tag" is no heading. The lazy title group
  // leaves trailing blanks outside it.
  vp::Regex heading{R"re(^(#{1,6})[ \t]+(.+?)[ \t]*$)re", vp::RE_MULTILINE};
  // Matches rows of exactly two cells. "| a | b | c |" fails, because only spaces or tabs may
  // follow the third bar.
  vp::Regex table_row{R"re(^\|([^|\n]+)\|([^|\n]+)\|[ \t]*$)re", vp::RE_MULTILINE};
  // The label must begin with a letter and hold a digit: "[S12]" matches, "[12]" and "[note]" do
  // not.
  vp::Regex citation{R"re(\[([A-Za-z][A-Za-z0-9_]*\d+[A-Za-z0-9_]*)\])re"};
  // A line that opens with a bracketed label and then text. Only group 2, the text after the
  // label, is used.
  vp::Regex reference{R"re(^\[([^\]\n]+)\][ \t]+(.+?)[ \t]*$)re", vp::RE_MULTILINE};
  // Unlike the quoted rule, this one wants at least one character between the marks.
  vp::Regex query_phrase{R"re("([^"]+)")re"};
};

// The rules are built on the first call and shared by later ones; the function-local static makes
// that first build happen once even with several threads.
const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}
[[maybe_unused]] const bool kPatternsMade = vesk::fork::make_at_import<&patterns>();

// The sentences of a reference line's rest, cut at every ". ".
void reference_sentences(std::string_view rest, std::int64_t cursor, Value& spans) {
  // Two positions advance together: pos in bytes within rest, cursor in code points within the
  // whole text. With "Alpha. Beta." at cursor 10, the first piece gives value "Alpha" at 10 to 15,
  // the cursor steps to 17, and "Beta." gives value "Beta" at 17 to 22. The range covers the raw
  // piece, including the final dot that the value loses.
  std::size_t pos = 0;
  auto emit_piece = [&](std::string_view piece) {
    if (piece.empty()) return;
    std::string phrase = vp::strip(vp::rstrip_chars(vp::strip(piece), "."));
    std::int64_t length = static_cast<std::int64_t>(vp::utf8::length(piece));
    // A piece of nothing but dots and blanks yields no span, yet the cursor below still moves past
    // it, or all later offsets on the line would be too small.
    if (!phrase.empty()) spans.push_back(span_value("ref:" + phrase, phrase, cursor, cursor + length));
    cursor += length;
  };
  for (;;) {
    std::size_t sep = rest.find(". ", pos);
    if (sep == std::string_view::npos) {
      emit_piece(rest.substr(pos));
      break;
    }
    emit_piece(rest.substr(pos, sep - pos));
    // The separator is two ASCII characters, so it is two bytes for pos and two code points for
    // cursor.
    cursor += 2;
    pos = sep + 2;
  }
}

// One ORDER entry as a half-open range: start belongs to it, end belongs to the next.
struct OrderSpan {
  std::int64_t start;
  std::int64_t end;
  std::string id;
};

// When every ORDER entry has integer offsets and a text id and the entries
// are contiguous (each starts where the one before ends), the entry holding an
// offset is found by binary search; otherwise null and callers walk the list.
std::optional<std::vector<OrderSpan>> contiguous_order(const Value& order) {
  // An empty list gives an empty vector, not null, so locate then finds no entry for any offset.
  // Null makes extract_readable_quotes fall back to chunk_id_for_span.
  if (!order.is_array()) return std::nullopt;
  std::vector<OrderSpan> spans;
  spans.reserve(order.size());
  for (const auto& entry : order) {
    const Value* s = find_member(entry, "start");
    const Value* e = find_member(entry, "end");
    const Value* id = find_member(entry, "id");
    if (s == nullptr || e == nullptr || id == nullptr || !s->is_number_integer() || !e->is_number_integer() ||
        !id->is_string()) {
      return std::nullopt;
    }
    OrderSpan span{s->get<std::int64_t>(), e->get<std::int64_t>(), id->get<std::string>()};
    // A reversed entry, a gap or an overlap gives up the fast path, because locate relies on the
    // ends rising from entry to entry. An entry of zero length is allowed.
    if (span.end < span.start || (!spans.empty() && span.start != spans.back().end)) return std::nullopt;
    spans.push_back(std::move(span));
  }
  return spans;
}

std::optional<std::string> locate(const std::vector<OrderSpan>& spans, std::int64_t offset) {
  // Finds the first entry whose end lies beyond the offset. With entries 0 to 5 and 5 to 9, offset
  // 5 skips the first, whose end is not greater than 5, and lands in the second. Entries of zero
  // length are passed over the same way.
  auto it = std::upper_bound(spans.begin(), spans.end(), offset,
                             [](std::int64_t off, const OrderSpan& s) { return off < s.end; });
  // With contiguous entries the start can exceed the offset only when the offset lies before the
  // first entry.
  if (it == spans.end() || it->start > offset) return std::nullopt;
  return it->id;
}

}  // namespace

// ---------------------------------------------------------------- reader

Value parse_readable_machine_text(std::string_view machine_text) {
  // Encoding is checked before anything else, since the steps below decode the text code point by
  // code point.
  detail::require_utf8(machine_text);
  std::vector<std::string_view> lines;
  // Blank lines are dropped before the header test, so they may stand before the header or between
  // records. The header line itself must match exactly, without extra blanks.
  for (auto line : document_lines(machine_text)) {
    if (!is_blank(line)) lines.push_back(line);
  }
  if (lines.empty() || lines.front() != READABLE_MAGIC) throw vp::ValueError("Expected VESK-RC/1 header");
  std::optional<Value> meta;
  Value chunks = Value::array();
  Value order = Value::array();
  Value quotes = Value::array();
  Value index = Value::object();
  auto require_object = [](const Value& v, std::string_view kind) {
    if (!v.is_object()) {
      throw vp::ValueError("Readable payload record " + std::string(kind) + " is not a JSON object");
    }
  };
  // Records may come in any order. CHUNK and QUOTE add up, while a later META, ORDER or INDEX
  // replaces the earlier one.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Only the first bar separates the kind from its value; further bars belong to the JSON.
    auto bar = line.find('|');
    if (bar == std::string_view::npos) throw vp::ValueError("Invalid readable payload line: " + std::string(line));
    std::string_view kind = line.substr(0, bar);
    // The JSON is parsed before the kind is known, so a malformed value fails here even on a line
    // of an unsupported kind.
    Value value = vp::json_loads(line.substr(bar + 1));
    if (kind == "META") {
      require_object(value, kind);
      meta = std::move(value);
    } else if (kind == "CHUNK") {
      require_object(value, kind);
      chunks.push_back(std::move(value));
    } else if (kind == "ORDER") {
      require_object(value, kind);
      Value items = Value::array();
      // An ORDER without items counts as an empty list, which the check after the loop rejects
      // unless a later ORDER fills it.
      if (auto found = value.find("items"); found != value.end()) {
        if (!found->is_array()) throw vp::ValueError("Readable payload record ORDER has items that are not a list");
        for (const auto& item : *found) {
          if (!item.is_object()) {
            throw vp::ValueError("Readable payload record ORDER has an item that is not a JSON object");
          }
        }
        items = std::move(*found);
      }
      order = std::move(items);
    } else if (kind == "QUOTE") {
      require_object(value, kind);
      quotes.push_back(std::move(value));
    } else if (kind == "INDEX") {
      require_object(value, kind);
      index = std::move(value);
    } else {
      throw vp::ValueError("Unsupported readable payload record: " + std::string(kind));
    }
  }
  // META, a chunk, a non-empty order and a source hash are required, because the rebuild cannot
  // work or be checked without them. Quotes and index may be absent and stay empty.
  if (!meta) throw vp::ValueError("Readable machine text is missing META");
  if (chunks.empty()) throw vp::ValueError("Readable machine text is missing CHUNK records");
  if (order.empty()) throw vp::ValueError("Readable machine text is missing ORDER records");
  const Value* sha = find_member(*meta, "sha256");
  // Presence alone is not enough: a null or empty hash is treated as missing too.
  if (sha == nullptr || !vp::truthy(*sha)) throw vp::ValueError("Readable machine text is missing source hash");
  Value parsed = object_with_room(5);
  append_member(parsed, "meta", std::move(*meta));
  append_member(parsed, "chunks", std::move(chunks));
  append_member(parsed, "order", std::move(order));
  append_member(parsed, "quotes", std::move(quotes));
  append_member(parsed, "index", std::move(index));
  return parsed;
}

// Joins the chunk texts in ORDER's sequence and returns the result only if its SHA-256 equals the
// one in META. Quotes and index play no part in the rebuild.
std::string decompress_text_readable(std::string_view machine_text, std::optional<std::size_t> max_output_bytes) {
  Value parsed = parse_readable_machine_text(machine_text);
  // Without a limit from the caller, one is derived from the size of the document.
  const std::size_t limit = max_output_bytes.value_or(default_output_limit(machine_text.size()));
  // Ids are keyed by their text; a non-text id is kept apart from every text id.
  auto id_key = [](const Value& id) { return id.is_string() ? id.get<std::string>() : "\x01" + vp::py_repr(id); };
  // Holds pointers to the strings inside parsed, so parsed must not change until the rebuild is
  // done.
  std::unordered_map<std::string, const std::string*> text_by_id;
  for (const auto& chunk : parsed["chunks"]) {
    const Value& id = require_member(chunk, "id");
    const Value& text = require_member(chunk, "text");
    if (!text.is_string()) throw vp::TypeError("Readable chunk text must be a string, not " + std::string(vp::type_name(text)));
    // If two chunks share an id, the later one replaces the earlier.
    text_by_id[id_key(id)] = &text.get_ref<const std::string&>();
  }
  std::string out;
  for (const auto& item : parsed["order"]) {
    const Value& id = require_member(item, "id");
    auto it = text_by_id.find(id_key(id));
    if (it == text_by_id.end()) {
      throw vp::ValueError("Readable payload is corrupt: order references unknown chunk id " + vp::py_repr(id));
    }
    // Tested before appending, so the output never grows past the limit; a text of exactly the
    // limit passes. Repeated ORDER entries can make the output far larger than the document.
    if (out.size() + it->second->size() > limit) {
      detail::output_limit_exceeded("Readable", limit);
    }
    out += *it->second;
  }
  detail::require_encodable(out);
  // The parser has already made sure that META is an object with this member.
  std::string expected = text_of(parsed["meta"]["sha256"]);
  std::string actual = vp::sha256_hex(out);
  if (actual != expected) {
    throw vp::ValueError("Readable payload hash mismatch: expected " + expected + ", got " + actual);
  }
  return out;
}

// ---------------------------------------------------------------- splitting

std::string resolved_readable_granularity(std::string_view text, std::string_view granularity) {
  // A name other than "auto" passes through unchecked; compress_text_readable does the validation.
  // For "auto", "a\n\nb" gives paragraph, "a\nb" gives line and "ab" gives chunk.
  if (granularity != "auto") return std::string(granularity);
  if (text.find("\n\n") != std::string_view::npos) return "paragraph";
  if (text.find('\n') != std::string_view::npos) return "line";
  return "chunk";
}

// Cuts the text into parts of at most target_chars code points, preferring to end a part just
// after a space or LF. The parts joined together give back the text exactly, which the rebuild's
// hash check depends on.
std::vector<std::string> split_fixed_readable_chunks(std::string_view text, std::int64_t target_chars) {
  if (target_chars < 1) throw vp::ValueError("target_chars must be a positive integer");
  std::vector<std::string> parts;
  if (text.empty()) {
    // Empty text gives one empty part, so that the written document still has a CHUNK and an ORDER
    // entry, without which the parser refuses it.
    parts.emplace_back();
    return parts;
  }
  // A blank this early in the window is ignored, to avoid very short parts. With a target of 300
  // the threshold is 100: a last blank at index 250 ends the part after 251 characters, one at
  // index 90 leaves the full 300. With a target of 60 the threshold is 80, which no index reaches,
  // so windows are cut at full length.
  const std::int64_t threshold = std::max<std::int64_t>(80, target_chars / 3);
  std::size_t start = 0;  // byte offset
  while (start < text.size()) {
    // Walk at most target_chars code points, remembering the last cut position.
    std::size_t pos = start;
    std::int64_t count = 0;
    std::optional<std::size_t> cut_byte;
    std::int64_t cut_index = -1;
    while (pos < text.size() && count < target_chars) {
      // Looking at a single byte is enough, because pos is at the start of a code point and bytes
      // of longer UTF-8 sequences never equal a space or LF.
      char c = text[pos];
      if (c == ' ' || c == '\n') {
        cut_byte = pos;
        cut_index = count;
      }
      vp::utf8::next(text, pos);
      ++count;
    }
    std::size_t window_end = pos;
    // The last window is taken whole, since nothing follows it. The added 1 keeps the blank at the
    // end of this part instead of losing it or moving it to the next. Either way the window holds
    // at least one character, so the outer loop moves on.
    if (window_end < text.size() && cut_byte && cut_index > threshold) window_end = *cut_byte + 1;
    parts.emplace_back(text.substr(start, window_end - start));
    start = window_end;
  }
  return parts;
}

std::vector<std::string> split_readable_parts(std::string_view text, std::string_view granularity) {
  std::string resolved = resolved_readable_granularity(text, granularity);
  std::vector<std::string> parts;
  if (resolved == "line") {
    parts = split_lines_keepends(text);
  } else if (resolved == "paragraph") {
    // Like the other splitters, this one must keep line ends and blank lines in its parts, because
    // the rebuild only concatenates.
    parts = split_paragraph_blocks(text);
  } else {
    // Any name other than line and paragraph ends up here.
    return split_fixed_readable_chunks(text, READABLE_CHUNK_TARGET_CHARS);
  }
  // One empty part stands for empty text, as in split_fixed_readable_chunks.
  if (parts.empty()) parts.emplace_back();
  return parts;
}

// ---------------------------------------------------------------- quotes

Value structural_quote_spans(std::string_view text) {
  // Spans come out grouped by rule, not by position, and may overlap: a quoted phrase inside a
  // heading yields a span for each. This order decides the q: numbers given in
  // extract_readable_quotes.
  Value spans = Value::array();
  for (const auto& m : patterns().quoted.finditer(text)) {
    // Here text is the source passage with its quotation marks and value is what lies between
    // them. The other rules put a label in front instead, so their text is not a literal passage.
    spans.push_back(span_value(m.group_or_empty(0), m.group_or_empty(1), m.start(), m.end()));
  }
  for (const auto& m : patterns().heading.finditer(text)) {
    std::string title = vp::strip(m.group_or_empty(2));
    // The range covers the whole match, hashes included, although the value is only the title.
    spans.push_back(span_value("heading:" + title, title, m.start(), m.end()));
  }
  for (const auto& m : patterns().table_row.finditer(text)) {
    std::string left = vp::strip(m.group_or_empty(1));
    std::string right = vp::strip(m.group_or_empty(2));
    // Leaves out the rule under a table header, such as "|---|:-:|", and rows with a blank cell.
    if (left.empty() || right.empty() || is_separator_cell(left) || is_separator_cell(right)) continue;
    std::string value = left + "=" + right;
    spans.push_back(span_value("cell:" + value, value, m.start(), m.end()));
  }
  for (const auto& m : patterns().citation.finditer(text)) {
    spans.push_back(span_value("citation:" + m.group_or_empty(0), m.group_or_empty(1), m.start(), m.end()));
  }
  for (const auto& m : patterns().reference.finditer(text)) {
    // Passing the start of group 2 makes the sentence offsets count from the beginning of the text
    // rather than from the reference line.
    reference_sentences(m.group_or_empty(2), m.start(2), spans);
  }
  return spans;
}

std::vector<std::string> quoted_phrases(std::string_view query) {
  std::vector<std::string> phrases;
  for (const auto& m : patterns().query_phrase.finditer(query)) phrases.push_back(m.group_or_empty(1));
  return phrases;
}

std::int64_t offset_value(const Value& v) {
  // Turns a JSON value into an offset by the rules of Python's int(): true becomes 1, 3.9 becomes
  // 3 and -3.9 becomes -3. Integers beyond 64 bits are refused here, before the switch on type.
  if (vp::is_big_int(v)) throw vp::OverflowError("Python int too large to convert to C long");
  switch (v.type()) {
    case Value::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case Value::value_t::number_integer: return v.get<std::int64_t>();
    case Value::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      // A larger value would turn negative in the cast below.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) throw vp::OverflowError("Python int too large to convert to C long");
      return static_cast<std::int64_t>(u);
    }
    case Value::value_t::number_float: {
      double d = v.get<double>();
      // NaN compares false with everything, so it would slip through the range test below and
      // reach a cast with undefined behaviour.
      if (std::isnan(d)) throw vp::ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw vp::OverflowError("cannot convert float infinity to integer");
      double t = std::trunc(d);
      // As a double the constant is exactly 2 to the 63rd. The lower bound itself still fits in 64
      // bits, the upper one no longer does, hence the strict and the inclusive comparison.
      if (t < -9.2233720368547758e18 || t >= 9.2233720368547758e18) {
        throw vp::OverflowError("Python int too large to convert to C long");
      }
      return static_cast<std::int64_t>(t);
    }
    case Value::value_t::string: return vp::parse_int(v.get_ref<const std::string&>());
    default:
      throw vp::TypeError(std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                          vp::type_name(v) + "'");
  }
}

std::optional<std::string> chunk_id_for_span(std::int64_t start, const Value& order) {
  if (!order.is_array()) return std::nullopt;
  for (const auto& entry : order) {
    // The range is half-open and the first entry that holds the offset wins, which matters when
    // entries overlap. The end is looked up only if the start test passes.
    if (offset_value(require_member(entry, "start")) <= start && start < offset_value(require_member(entry, "end"))) {
      return text_of(require_member(entry, "id"));
    }
  }
  return std::nullopt;
}

Value chunk_occurrence_lookup(const Value& order) {
  // Groups ORDER entries by id, with ids in the order first met. Entries for c:1, c:2, c:1 give
  // c:1 a list of two and c:2 a list of one. The map stores indexes into lists, which stay right
  // when the vector grows and moves its elements.
  std::vector<std::pair<std::string, Value>> lists;
  std::unordered_map<std::string, std::size_t> position;
  if (order.is_array()) {
    for (const auto& entry : order) {
      std::string id = text_of(require_member(entry, "id"));
      auto [it, inserted] = position.try_emplace(id, lists.size());
      if (inserted) lists.emplace_back(std::move(id), Value::array());
      lists[it->second].second.push_back(entry);
    }
  }
  return object_from(std::move(lists));
}

Value extract_readable_quotes(std::string_view text, const Value& order,
                              const std::unordered_map<std::string, std::string>& chunk_text_by_id) {
  // Finds the spans of the whole text, then ties each to the chunk in which it starts, even if it
  // runs on into the next chunk.
  Value spans = structural_quote_spans(text);
  std::optional<std::vector<OrderSpan>> fast = contiguous_order(order);
  Value records = Value::array();
  // One long chunk can carry many quotes; hash each chunk's text once, not once per quote.
  std::unordered_map<std::string, std::string> sha_by_chunk;
  std::int64_t n = 0;
  for (auto& span : spans) {
    ++n;
    // Must be read before the loop below moves the members out of the span.
    std::int64_t start = offset_value(span["start"]);
    std::optional<std::string> chunk = fast ? locate(*fast, start) : chunk_id_for_span(start, order);
    Value record = object_with_room(7);
    append_member(record, "id", "q:" + std::to_string(n));
    for (auto& [key, value] : static_cast<Members&>(span.get_ref<Value::object_t&>())) {
      append_member(record, key, std::move(value));
    }
    if (chunk) {
      // The first quote of a chunk inserts an empty hash, which is then filled in; later quotes
      // reuse it.
      auto [cached, fresh] = sha_by_chunk.try_emplace(*chunk);
      if (fresh) {
        auto it = chunk_text_by_id.find(*chunk);
        // An id without a known text gets the hash of empty text instead of raising an error.
        cached->second =
            vp::sha256_hex(it == chunk_text_by_id.end() ? std::string_view() : std::string_view(it->second));
      }
      append_member(record, "chunk", *chunk);
      append_member(record, "chunk_text_sha256", cached->second);
    } else {
      // A start that lies in no ORDER entry gives null for both members, so each quote record has
      // the same seven members.
      append_member(record, "chunk", nullptr);
      append_member(record, "chunk_text_sha256", nullptr);
    }
    records.push_back(std::move(record));
  }
  return records;
}

// ---------------------------------------------------------------- terms

std::vector<std::string> readable_terms(std::string_view text) {
  // Returns the terms in text order with duplicates kept. Indexing, chunk records and queries all
  // rely on this one tokenizer, so a change here makes new queries disagree with the terms stored
  // in existing documents.
  std::string lowered = vp::lower(text);
  std::vector<std::string> terms;
  // Only ASCII letters, digits and three signs belong to a term; each byte of a non-ASCII letter
  // ends it, so "café" yields "caf".
  auto in_class = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '-';
  };
  std::size_t i = 0;
  while (i < lowered.size()) {
    if (!in_class(static_cast<unsigned char>(lowered[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < lowered.size() && in_class(static_cast<unsigned char>(lowered[j]))) ++j;
    std::string_view token(lowered.data() + i, j - i);
    terms.emplace_back(token);
    // A token with colons or hyphens at its edges is added a second time without them:
    // "well-known:" gives "well-known:" and "well-known", while "c:1" stays a single term. A token
    // of only such signs, like "---", has no stripped form.
    std::size_t a = token.find_first_not_of(":-");
    if (a != std::string_view::npos) {
      std::size_t b = token.find_last_not_of(":-");
      std::string_view stripped = token.substr(a, b + 1 - a);
      if (stripped.size() != token.size()) terms.emplace_back(stripped);
    }
    i = j;
  }
  return terms;
}

Value build_readable_term_index(const Value& chunks) {
  // Maps each term to the ids of the chunks that hold it, both in the order first met. Chunks c:1
  // with terms a, b, a and c:2 with term a give a the ids c:1 and c:2, and b the id c:1.
  std::vector<std::pair<std::string, Value>> postings_by_term;
  std::unordered_map<std::string, std::size_t> position;
  std::unordered_map<std::string, bool> seen_ids;
  if (chunks.is_array()) {
    for (const auto& chunk : chunks) {
      std::string id = text_of(require_member(chunk, "id"));
      // With unique ids a posting can only repeat within one chunk, where it
      // is the last one; a repeated id needs the full check.
      bool repeated_id = !seen_ids.try_emplace(id, true).second;
      const Value* terms = find_member(chunk, "terms");
      if (terms == nullptr) continue;
      if (!terms->is_array()) throw vp::TypeError("Readable chunk terms must be a list");
      for (const auto& term_value : *terms) {
        std::string term = text_of(term_value);
        auto [it, inserted] = position.try_emplace(term, postings_by_term.size());
        if (inserted) postings_by_term.emplace_back(std::move(term), Value::array());
        Value& postings = postings_by_term[it->second].second;
        bool present = !postings.empty() && postings.back().get_ref<const std::string&>() == id;
        // With ids c:1, c:2, c:1 all holding one term, the last posting is c:2 when c:1 returns,
        // so only a scan of the whole list finds the earlier c:1.
        if (!present && repeated_id) {
          present = std::any_of(postings.begin(), postings.end(),
                                [&](const Value& p) { return p.get_ref<const std::string&>() == id; });
        }
        if (!present) postings.push_back(id);
      }
    }
  }
  return object_from(std::move(postings_by_term));
}

// ---------------------------------------------------------------- writer

double ReadableCompressionArtifact::token_savings_ratio() const noexcept {
  return detail::savings_ratio(original_tokens, machine_tokens);
}

double ReadableCompressionArtifact::intelligence_per_token_gain() const noexcept {
  return detail::gain_ratio(original_tokens, machine_tokens);
}

Value ReadableCompressionArtifact::to_dict(bool include_machine_text) const {
  Value d = object_with_room(15);
  append_member(d, "format", std::string(READABLE_MAGIC));
  append_member(d, "sha256", sha256);
  append_member(d, "source_ref", source_ref);
  append_member(d, "granularity", granularity);
  append_member(d, "original_bytes", original_bytes);
  append_member(d, "machine_bytes", machine_bytes);
  append_member(d, "original_tokens", original_tokens);
  append_member(d, "machine_tokens", machine_tokens);
  append_member(d, "token_savings_ratio", detail::round6(token_savings_ratio()));
  append_member(d, "intelligence_per_token_gain", detail::round6(intelligence_per_token_gain()));
  append_member(d, "unique_chunks", unique_chunks);
  append_member(d, "chunk_occurrences", chunk_occurrences);
  append_member(d, "quote_count", quote_count);
  append_member(d, "token_estimator", token_estimator);
  // The document itself can be left out, which keeps the summary small; it is the fifteenth member
  // the reserved room allows for.
  if (include_machine_text) append_member(d, "machine_text", machine_text);
  return d;
}

ReadableCompressionArtifact compress_text_readable(std::string_view text, std::string_view source_ref,
                                                   std::string_view granularity, std::string_view tokenizer) {
  // The name is checked first, since the splitter would treat an unknown one as fixed-size chunks
  // without complaint.
  if (std::find(READABLE_GRANULARITIES.begin(), READABLE_GRANULARITIES.end(), granularity) ==
      READABLE_GRANULARITIES.end()) {
    throw vp::ValueError("Unsupported readable granularity: " + std::string(granularity));
  }
  detail::require_encodable(text);
  detail::require_utf8(source_ref);
  const std::string sha256 = vp::sha256_hex(text);
  const std::vector<std::string> parts = split_readable_parts(text, granularity);

  // The keys are views into the strings of parts, so parts must stay unchanged while this map is
  // in use.
  std::unordered_map<std::string_view, std::size_t> chunk_to_index;
  std::vector<std::size_t> chunk_part;  // the part each chunk was first seen as
  Value chunks = Value::array();
  Value order = Value::array();
  std::int64_t offset = 0;
  std::int64_t occurrence = 0;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const std::string& part = parts[p];
    // A new part takes the next index, a repeated one gets back its first. Parts "a\n", "b\n",
    // "a\n" give chunks c:1 and c:2 and the order c:1, c:2, c:1 with ranges 0 to 2, 2 to 4 and 4
    // to 6.
    auto [it, inserted] = chunk_to_index.try_emplace(part, chunk_part.size());
    std::string chunk_id = "c:" + std::to_string(it->second + 1);
    if (inserted) {
      chunk_part.push_back(p);
      Value chunk = object_with_room(4);
      append_member(chunk, "id", chunk_id);
      append_member(chunk, "text", part);
      append_member(chunk, "sha256", vp::sha256_hex(part));
      append_member(chunk, "terms", Value(readable_terms(part)));
      chunks.push_back(std::move(chunk));
    }
    // Offsets count code points, to agree with the quote spans, while original_bytes counts bytes.
    std::int64_t end = offset + static_cast<std::int64_t>(vp::utf8::length(part));
    Value item = object_with_room(4);
    // The id is moved away here, so the chunk record above has to be made first.
    append_member(item, "id", std::move(chunk_id));
    // Numbers the entries across the whole document, not the repeats of one chunk.
    append_member(item, "occurrence", ++occurrence);
    append_member(item, "start", offset);
    append_member(item, "end", end);
    order.push_back(std::move(item));
    // Starting each entry where the last one ended keeps the order contiguous, which lets
    // extract_readable_quotes use its binary search.
    offset = end;
  }
  std::unordered_map<std::string, std::string> chunk_text_by_id;
  for (std::size_t c = 0; c < chunk_part.size(); ++c) chunk_text_by_id["c:" + std::to_string(c + 1)] = parts[chunk_part[c]];
  Value quotes = extract_readable_quotes(text, order, chunk_text_by_id);
  Value term_index = build_readable_term_index(chunks);

  // The counts are taken now because order is moved into its record further down.
  const auto unique_chunks = static_cast<std::int64_t>(chunks.size());
  const auto chunk_occurrences = static_cast<std::int64_t>(order.size());
  const auto quote_count = static_cast<std::int64_t>(quotes.size());
  // META names the granularity that was applied, so a request for "auto" is recorded as paragraph,
  // line or chunk.
  std::string resolved = resolved_readable_granularity(text, granularity);
  Value meta = object_with_room(10);
  append_member(meta, "format", std::string(READABLE_MAGIC));
  append_member(meta, "source_ref", std::string(source_ref));
  append_member(meta, "media_type", "text/plain");
  append_member(meta, "granularity", resolved);
  append_member(meta, "sha256", sha256);
  append_member(meta, "original_bytes", static_cast<std::int64_t>(text.size()));
  append_member(meta, "unique_chunks", unique_chunks);
  append_member(meta, "chunk_occurrences", chunk_occurrences);
  append_member(meta, "quote_count", quote_count);
  append_member(meta, "contract", "direct_read_lossless");

  std::string machine_text(READABLE_MAGIC);
  auto add_line = [&machine_text](std::string_view kind, const Value& value) {
    machine_text += '\n';
    machine_text.append(kind);
    machine_text += '|';
    // Each record must stay on one line. The characters at which document_lines cuts are all
    // control characters, which JSON requires to be escaped inside strings.
    machine_text += vp::compact_sorted_utf8_json(value);
  };
  add_line("META", meta);
  for (const auto& chunk : chunks) add_line("CHUNK", chunk);
  Value order_record = object_with_room(1);
  // The items are wrapped in an object because the parser accepts only objects as ORDER values.
  append_member(order_record, "items", std::move(order));
  add_line("ORDER", order_record);
  for (const auto& quote : quotes) add_line("QUOTE", quote);
  Value index_record = object_with_room(1);
  append_member(index_record, "terms", std::move(term_index));
  add_line("INDEX", index_record);

  // Both texts are counted with the same tokenizer, since the savings figures compare the two
  // counts.
  auto [original_tokens, estimator] = vesk::tokenization::count_prompt_tokens(text, tokenizer);
  std::int64_t machine_tokens = vesk::tokenization::count_prompt_tokens(machine_text, tokenizer).first;

  ReadableCompressionArtifact artifact;
  artifact.sha256 = sha256;
  artifact.source_ref = std::string(source_ref);
  artifact.granularity = std::move(resolved);
  artifact.original_bytes = static_cast<std::int64_t>(text.size());
  // The size has to be read before the next line moves the text away.
  artifact.machine_bytes = static_cast<std::int64_t>(machine_text.size());
  artifact.machine_text = std::move(machine_text);
  artifact.original_tokens = original_tokens;
  artifact.machine_tokens = machine_tokens;
  artifact.unique_chunks = unique_chunks;
  artifact.chunk_occurrences = chunk_occurrences;
  artifact.quote_count = quote_count;
  artifact.token_estimator = std::move(estimator);
  return artifact;
}

// ---------------------------------------------------------------- query

Value ReadableQueryHit::to_dict() const {
  Value d = object_with_room(7);
  append_member(d, "record_id", record_id);
  append_member(d, "record_type", record_type);
  append_member(d, "text", text);
  // Rounded for output only; the ranking has used the full score.
  append_member(d, "score", detail::round6(score));
  // A missing offset is written as null, so the member is present in every hit.
  append_member(d, "start", start ? Value(*start) : Value(nullptr));
  append_member(d, "end", end ? Value(*end) : Value(nullptr));
  append_member(d, "reasons", Value(reasons));
  return d;
}

Value ReadableQueryResult::to_dict() const {
  Value d = object_with_room(4);
  append_member(d, "query", query);
  append_member(d, "source_ref", source_ref);
  append_member(d, "sha256", sha256);
  Value list = Value::array();
  for (const auto& hit : hits) list.push_back(hit.to_dict());
  append_member(d, "hits", std::move(list));
  return d;
}

std::pair<double, std::vector<std::string>> readable_match_score(std::string_view text,
                                                                 const std::unordered_set<std::string>& query_terms,
                                                                 const std::vector<std::string>& exact_phrases,
                                                                 std::string_view prefix) {
  // Adds 1 for each phrase found, ignoring case, and then the share of query terms that occur in
  // the text. With no phrase found, query terms alpha and beta and a text holding only alpha, the
  // score is 0.5 and the reason ends in "_term_overlap=1".
  const std::string lowered = vp::lower(text);
  double score = 0.0;
  std::vector<std::string> reasons;
  for (const auto& phrase : exact_phrases) {
    std::string needle = vp::strip(phrase);
    // A blank phrase has to be skipped, because an empty needle is found in any text.
    if (!needle.empty() && lowered.find(vp::lower(needle)) != std::string::npos) {
      score += 1.0;
      reasons.push_back(std::string(prefix) + "_exact_phrase");
    }
  }
  std::vector<std::string> record_terms = readable_terms(text);
  if (!query_terms.empty() && !record_terms.empty()) {
    // Repeats are folded first, so a word used many times counts once and the overlap share stays
    // at 1 or below.
    std::unordered_set<std::string> distinct(record_terms.begin(), record_terms.end());
    std::size_t overlap = 0;
    for (const auto& term : distinct) overlap += query_terms.count(term);
    if (overlap > 0) {
      score += static_cast<double>(overlap) / static_cast<double>(std::max<std::size_t>(query_terms.size(), 1));
      reasons.push_back(std::string(prefix) + "_term_overlap=" + std::to_string(overlap));
    }
  }
  return {score, std::move(reasons)};
}

ReadableQueryResult query_readable_compressed(std::string_view machine_text, std::string_view query,
                                              std::int64_t limit) {
  // Scores each quote and chunk directly and does not consult the INDEX record. The text is not
  // rebuilt either, so the hash in the result is the one META states, not one computed here.
  Value parsed = parse_readable_machine_text(machine_text);
  detail::require_utf8(query);
  std::vector<std::string> terms = readable_terms(query);
  const std::unordered_set<std::string> query_terms(terms.begin(), terms.end());
  std::vector<std::string> phrases = quoted_phrases(query);
  if (phrases.empty()) {
    std::string stripped = vp::strip(query);
    // Without quoted phrases, the whole query serves as one phrase if it has at least three code
    // points. A shorter one such as "ai" would turn up inside many words, so it counts only
    // through its terms.
    if (vp::utf8::length(stripped) >= 3) phrases.push_back(std::move(stripped));
  }

  std::vector<ReadableQueryHit> hits;
  for (const auto& quote : parsed["quotes"]) {
    std::string text = text_of(require_member(quote, "text"));
    auto [score, reasons] = readable_match_score(text, query_terms, phrases, "quote");
    if (score <= 0) continue;
    ReadableQueryHit hit;
    hit.record_id = text_of(require_member(quote, "id"));
    hit.record_type = "QUOTE";
    hit.text = std::move(text);
    // The bonus comes after the zero test, so it never turns a miss into a hit. At equal match a
    // quote outranks a chunk, 0.75 against 0.5, but a chunk that matches better by more than 0.25
    // still comes first.
    hit.score = score + 0.25;
    hit.start = offset_value(require_member(quote, "start"));
    hit.end = offset_value(require_member(quote, "end"));
    hit.reasons = std::move(reasons);
    hits.push_back(std::move(hit));
  }
  // The first ORDER entry of each chunk id: the head of its occurrence list.
  std::unordered_map<std::string, const Value*> first_entry;
  // try_emplace keeps the first entry for an id and ignores later ones. The pointers lead into
  // parsed, which must stay as it is until the chunk loop ends.
  for (const auto& entry : parsed["order"]) first_entry.try_emplace(text_of(require_member(entry, "id")), &entry);
  for (const auto& chunk : parsed["chunks"]) {
    std::string text = text_of(require_member(chunk, "text"));
    auto [score, reasons] = readable_match_score(text, query_terms, phrases, "chunk");
    if (score <= 0) continue;
    ReadableQueryHit hit;
    hit.record_id = text_of(require_member(chunk, "id"));
    hit.record_type = "CHUNK";
    hit.text = std::move(text);
    hit.score = score;
    // A chunk that ORDER does not mention can still be a hit, only without offsets.
    if (auto it = first_entry.find(hit.record_id); it != first_entry.end()) {
      if (const Value* s = find_member(*it->second, "start")) hit.start = offset_value(*s);
      if (const Value* e = find_member(*it->second, "end")) hit.end = offset_value(*e);
    }
    hit.reasons = std::move(reasons);
    hits.push_back(std::move(hit));
  }
  // Higher scores come first, then the smaller start, with a missing start counted as 0. The
  // stable sort leaves remaining ties in the order collected: quotes before chunks, each in
  // document order.
  std::stable_sort(hits.begin(), hits.end(), [](const ReadableQueryHit& a, const ReadableQueryHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.start.value_or(0) < b.start.value_or(0);
  });
  const auto n = static_cast<std::int64_t>(hits.size());
  // A negative limit drops hits from the end, as a Python slice does: of 5 hits, -2 keeps 3 and -9
  // keeps none. The result never exceeds n, so the resize below only shrinks the list.
  std::int64_t keep = limit >= 0 ? std::min(limit, n) : std::max<std::int64_t>(0, n + limit);
  hits.resize(static_cast<std::size_t>(keep));

  ReadableQueryResult result;
  result.query = std::string(query);
  const Value& meta = parsed["meta"];
  const Value* source_ref = find_member(meta, "source_ref");
  // A missing source_ref gives an empty string, whereas the hash below is required.
  result.source_ref = source_ref == nullptr ? std::string() : text_of(*source_ref);
  result.sha256 = text_of(require_member(meta, "sha256"));
  result.hits = std::move(hits);
  return result;
}

}  // namespace vesk::lossless

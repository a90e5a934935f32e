// Record batches: id order, the lookup by id, selection by kind, and the
// batch text and batch JSON forms with their readers.
#include <algorithm>
#include <cstring>
#include <functional>

#include "vesk_runtime/mirl/convert.hpp"
#include "vesk_runtime/mirl/model.hpp"
#include "vesk_runtime/py/pages.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::mirl {

using vesk::py::TypeError;

// ---------------------------------------------------------------------------
// Lookup by id

RecordIndex::RecordIndex(const std::vector<MIRLRecord>& records) {
  std::size_t cap = 16;
  while (cap < records.size() * 2) cap <<= 1;
  table_.assign(cap, 0);
  const std::size_t mask = cap - 1;
  std::hash<std::string_view> hasher;
  for (const auto& r : records) {
    std::string_view id = r.id;
    std::size_t slot = hasher(id) & mask;
    while (true) {
      std::uint32_t e = table_[slot];
      if (e == 0) {
        entries_.emplace_back(id, &r);
        table_[slot] = static_cast<std::uint32_t>(entries_.size());
        break;
      }
      if (entries_[e - 1].first == id) {
        entries_[e - 1].second = &r;  // the later record wins, the id keeps its place
        break;
      }
      slot = (slot + 1) & mask;
    }
  }
}

const MIRLRecord* RecordIndex::find(std::string_view id) const noexcept {
  if (table_.empty()) return nullptr;
  const std::size_t mask = table_.size() - 1;
  std::size_t slot = std::hash<std::string_view>{}(id) & mask;
  while (true) {
    std::uint32_t e = table_[slot];
    if (e == 0) return nullptr;
    if (entries_[e - 1].first == id) return entries_[e - 1].second;
    slot = (slot + 1) & mask;
  }
}

// ---------------------------------------------------------------------------
// Batch

std::vector<const MIRLRecord*> sorted_by_id(const std::vector<MIRLRecord>& records) {
  // Sorting pointers by the ids they point to would chase every record on
  // every comparison; the first eight bytes of each id, big-endian, decide
  // most comparisons from one compact array. UTF-8 byte order is code-point
  // order, and equal ids keep their batch order (the index breaks ties).
  struct Key {
    std::uint64_t prefix;
    std::uint32_t index;
  };
  std::vector<Key> keys(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string& id = records[i].id;
    unsigned char b[8] = {};
    std::memcpy(b, id.data(), std::min<std::size_t>(8, id.size()));
    std::uint64_t v = 0;
    for (unsigned char c : b) v = (v << 8) | c;
    keys[i] = Key{v, static_cast<std::uint32_t>(i)};
  }
  std::sort(keys.begin(), keys.end(), [&records](const Key& a, const Key& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const std::string& x = records[a.index].id;
    const std::string& y = records[b.index].id;
    if (x.size() > 8 || y.size() > 8) {
      int c = x.compare(y);
      if (c != 0) return c < 0;
    } else if (x.size() != y.size()) {
      return x.size() < y.size();  // equal prefixes: the shorter id is a prefix of the longer
    }
    return a.index < b.index;
  });
  std::vector<const MIRLRecord*> order;
  order.reserve(records.size());
  for (const Key& k : keys) order.push_back(&records[k.index]);
  return order;
}

namespace {

// Touches the heap blocks a record's text line reads first.
void prefetch_fields(const MIRLRecord& r) {
  __builtin_prefetch(r.id.data());
  if (const auto* a = r.attrs.get_ptr<const Value::object_t*>(); a && !a->empty()) __builtin_prefetch(a->data());
  if (const auto* e = r.ext.get_ptr<const Value::object_t*>(); e && !e->empty()) __builtin_prefetch(e->data());
  if (!r.prov.empty()) __builtin_prefetch(r.prov.data());
}

}  // namespace

std::string IRBatch::to_text() const {
  const std::vector<const MIRLRecord*> order = sorted_by_id(records);
  std::string out;
  // Room for the whole text, estimated from the first lines: growing a large
  // text by doubling would copy (and first touch) it several times over.
  // Room reserved but never written costs no memory.
  constexpr std::size_t kSample = 64;
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Records are visited in id order, which is rarely memory order: ask for
    // the next ones early so their fields arrive while this one is written.
    if (i + 8 < order.size()) __builtin_prefetch(order[i + 8]);
    if (i + 4 < order.size()) prefetch_fields(*order[i + 4]);
    if (i) out.push_back('\n');
    if (!id_fits_batch_text(order[i]->id) && id_fits_text_line(order[i]->id)) {
      throw vesk::py::ValueError("MIRL record id cannot be written in batch text (it holds a line break): " +
                                 quoted_id(order[i]->id));
    }
    order[i]->append_text_line(out);
    if (i + 1 == kSample && order.size() > kSample) {
      out.reserve(out.size() / kSample * order.size() * 5 / 4 + 4096);
      vesk::py::advise_huge_pages(out.data(), out.capacity());
    }
  }
  return out;
}

Value IRBatch::to_json() const {
  Value out = Value::array();
  for (const MIRLRecord* r : sorted_by_id(records)) out.push_back(r->to_dict());
  return out;
}

std::vector<const MIRLRecord*> IRBatch::kind(RecordKind k) const {
  std::vector<const MIRLRecord*> out;
  for (const auto& r : records) {
    if (r.kind == k) out.push_back(&r);
  }
  return out;
}

std::vector<const MIRLRecord*> IRBatch::kind(std::string_view kind_text) const {
  auto k = parse_record_kind(kind_text);
  if (!k) return {};
  return kind(*k);
}

namespace {

// Length in bytes of the line boundary starting at text[i], or 0. "\r\n" is
// one boundary.
std::size_t boundary_at(std::string_view text, std::size_t i) noexcept {
  unsigned char c = static_cast<unsigned char>(text[i]);
  switch (c) {
    case '\r':
      return (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    case '\n': case '\v': case '\f': case 0x1c: case 0x1d: case 0x1e:
      return 1;
    case 0xC2:
      return (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) ? 2 : 0;
    case 0xE2:
      return (i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
              (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
                 ? 3
                 : 0;
    default:
      return 0;
  }
}

// Bytes that can start a line boundary.
struct BoundaryStarts {
  bool table[256] = {};
  constexpr BoundaryStarts() {
    for (unsigned char c : {'\n', '\r', '\v', '\f', '\x1c', '\x1d', '\x1e', '\xC2', '\xE2'}) table[c] = true;
  }
};
constexpr BoundaryStarts kBoundaryStarts;

// True when none of eight bytes is below 0x20 or above 0x7f.
bool plain_ascii_word(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  return (((w - kOnes * 0x20) & ~w) | w) & kHigh ? false : true;
}

// True for an ASCII byte that is not white space (no stripping needed at this end).
bool solid_ascii(char ch) noexcept {
  unsigned char c = static_cast<unsigned char>(ch);
  return c < 0x80 && c != ' ' && !(c >= 0x09 && c <= 0x0d) && !(c >= 0x1c && c <= 0x1f);
}

}  // namespace

IRBatch IRBatch::from_text(std::string_view text) {
  // Split and strip the whole text first; then read the non-blank lines.
  std::vector<std::string_view> raw_lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Eight bytes at a time while none is a control byte or beyond ASCII
    // (every boundary is one of those).
    while (i + 8 <= text.size() && plain_ascii_word(text.data() + i)) i += 8;
    if (i >= text.size()) break;
    if (!kBoundaryStarts.table[static_cast<unsigned char>(text[i])]) {
      ++i;
      continue;
    }
    std::size_t n = boundary_at(text, i);
    if (n) {
      raw_lines.push_back(text.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) raw_lines.push_back(text.substr(start));

  std::vector<std::string> stripped_storage;
  std::vector<std::string_view> lines;
  lines.reserve(raw_lines.size());
  std::vector<std::size_t> owned;  // indices into `lines` whose text lives in stripped_storage
  for (std::string_view line : raw_lines) {
    if (line.empty()) continue;
    if (solid_ascii(line.front()) && solid_ascii(line.back())) {
      lines.push_back(line);
      continue;
    }
    std::string s = vesk::py::strip(line);
    if (s.empty()) continue;
    owned.push_back(lines.size());
    lines.emplace_back();
    stripped_storage.push_back(std::move(s));
  }
  // Views into stripped_storage are taken once it no longer grows.
  for (std::size_t k = 0; k < owned.size(); ++k) lines[owned[k]] = stripped_storage[k];

  IRBatch batch;
  batch.records.reserve(lines.size());
  vesk::py::advise_huge_pages(batch.records.data(), batch.records.capacity() * sizeof(MIRLRecord));
  std::int64_t number = 0;
  for (std::string_view line : lines) {
    batch.records.push_back(MIRLRecord::from_text_line(line, ++number));
  }
  return batch;
}

IRBatch IRBatch::from_json(const Value& payload) {
  IRBatch batch;
  switch (payload.type()) {
    case Value::value_t::array:
      batch.records.reserve(payload.size());
      for (const auto& element : payload) batch.records.push_back(MIRLRecord::from_dict(element));
      return batch;
    case Value::value_t::object:
    case Value::value_t::string:
      // Iterating a map gives its keys and a text its characters: each is a
      // text, which the dictionary reader refuses.
      if (payload.empty() || (payload.is_string() && payload.get_ref<const std::string&>().empty())) return batch;
      throw TypeError(detail::not_subscriptable(Value("")));
    default:
      throw TypeError(detail::not_iterable(payload));
  }
}

}  // namespace vesk::mirl

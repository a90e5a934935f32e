// The record DSL reader and compiler (see dsl.hpp for the format).
#include "vesk_runtime/dsl.hpp"

#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk_runtime/mirl/convert.hpp"
#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/numbers.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::dsl {

namespace {

using vesk::mirl::MIRLRecord;
using vesk::mirl::RecordKind;
namespace text = vesk::py;

// Block word -> record kind.
std::optional<RecordKind> kind_for_word(std::string_view word) {
  // These eight words are the same as the alternatives in BLOCK_PATTERN and must stay in step with
  // them. A word added only to the pattern would pass parse_blocks and then raise KeyError in
  // block_to_record. Entity lines have no word here because compile_dsl builds their records
  // itself.
  static constexpr std::pair<std::string_view, RecordKind> kTable[] = {
      {"raw", RecordKind::RAW},   {"span", RecordKind::SPAN},      {"claim", RecordKind::CLM},
      {"state", RecordKind::STA}, {"pack", RecordKind::PACK},      {"retrieve", RecordKind::FLOW},
      {"rel", RecordKind::REL},   {"symbol", RecordKind::SYM},
  };
  for (const auto& [w, k] : kTable) {
    if (w == word) return k;
  }
  return std::nullopt;
}

// The body of a number literal: the value without one leading "-".
std::string_view number_body(std::string_view value) {
  // Just one sign comes off, so "--5" leaves "-5", which is not all digits and stays text. A
  // leading "+" is not removed either.
  if (!value.empty() && value.front() == '-') value.remove_prefix(1);
  return value;
}

// A non-empty run of Unicode decimal digits.
bool all_decimal(std::string_view s) {
  // Refusing the empty run is what keeps "-", "5." and ".5" from being read as numbers.
  if (s.empty()) return false;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!text::cp_isdecimal(text::utf8::next(s, i))) return false;
  }
  return true;
}

// Tries the forms in a fixed order: quoted text, list, integer, float, status word, plain text.
// Quotes come first so that "42" in quotes stays text instead of becoming a number. List elements
// come back here with depth raised by one.
Value parse_scalar_at(std::string_view raw, std::size_t depth) {
  const std::string value = text::strip(raw);
  if (!value.empty() && value.front() == '"' && value.back() == '"') {
    // A lone quote character is both front and back of the value. The size test turns it into
    // empty text, since cutting two characters from a length of one would wrap around. The inner
    // text is kept as written, with no escapes processed.
    return value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string();
  }
  if (!value.empty() && value.front() == '[' && value.back() == ']') {
    // The outermost list has depth 0, so 200 nested pairs of brackets are read and the 201st is
    // refused. This bounds the recursion on hostile or mistaken nesting.
    if (depth >= kMaxListDepth) throw vesk::py::ValueError("DSL list nested too deeply: " + value);
    const std::string inner = text::strip(std::string_view(value).substr(1, value.size() - 2));
    Value out = Value::array();
    if (inner.empty()) return out;
    // Each piece is trimmed by the recursive call, so "[span:1, span:2]" yields "span:1" and
    // "span:2" without the space after the comma.
    for (const std::string& piece : text::split(inner, ",")) out.push_back(parse_scalar_at(piece, depth + 1));
    return out;
  }
  if (is_int_literal(value)) return text::parse_int_value(value);
  // A float needs digits on both sides of a dot, so "0.9" is a number while "1e5" falls through to
  // text.
  if (is_float_literal(value)) return text::parse_float(value);
  const std::string lowered = text::lower(value);
  // Status words come back in lower case whatever their spelling in the source; other text keeps
  // its case.
  if (vesk::mirl::parse_status(lowered)) return lowered;
  return value;
}

// The pointer refers into block.fields and holds only while that object is unchanged. Null means
// the key is absent, which lets callers tell a missing field from one that has a value.
const Value* field_value(const ParsedBlock& block, std::string_view key) {
  if (!block.fields.is_object()) return nullptr;
  auto it = block.fields.find(key);
  return it == block.fields.end() ? nullptr : &*it;
}

// The value of `key` as read, null when absent.
Value raw_or_null(const ParsedBlock& block, std::string_view key) {
  const Value* v = field_value(block, key);
  return v ? *v : Value(nullptr);
}

std::string text_or(const ParsedBlock& block, std::string_view key, std::string_view fallback) {
  const Value* v = field_value(block, key);
  return v ? text_form(*v) : std::string(fallback);
}

// The fallback is returned as it is; just a value present in the block goes through the integer
// conversion and can fail there.
Value int_or(const ParsedBlock& block, std::string_view key, std::int64_t fallback) {
  const Value* v = field_value(block, key);
  return v ? vesk::mirl::detail::as_int_value(*v) : Value(fallback);
}

// Fields without a default become null when the block leaves them out, so a missing subject or
// target shows up in the record instead of raising here.
Value attrs_for(RecordKind kind, const ParsedBlock& block) {
  Value attrs = Value::object();
  switch (kind) {
    case RecordKind::RAW:
      attrs["source_ref"] = field_value(block, "source") ? raw_or_null(block, "source") : Value("dsl://" + block.identifier);
      attrs["content"] = field_value(block, "text") ? raw_or_null(block, "text") : Value("");
      break;
    case RecordKind::SPAN:
      attrs["raw_id"] = raw_or_null(block, "raw");
      attrs["start"] = int_or(block, "start", 0);
      attrs["end"] = int_or(block, "end", 0);
      break;
    case RecordKind::CLM:
      attrs["subject"] = raw_or_null(block, "subject");
      attrs["predicate"] = raw_or_null(block, "predicate");
      attrs["object"] = raw_or_null(block, "object");
      break;
    case RecordKind::STA: {
      attrs["target"] = raw_or_null(block, "target");
      const Value* entries = field_value(block, "fields");
      // Only `field` entries build an object. A plain "fields x" line stores a scalar or a list
      // under the same key, and such a block is refused here.
      if (entries && !entries->is_object()) {
        throw vesk::py::TypeError("state fields must be field entries, not " + text::repr_str(text_form(*entries)));
      }
      attrs["fields"] = entries ? *entries : Value::object();
      break;
    }
    case RecordKind::PACK: {
      // The mode is kept in a local because it also decides reversible below. That comparison is
      // case-sensitive: "exact" gives true, "Exact" gives false.
      const std::string mode = text_or(block, "mode", "context");
      attrs["mode"] = mode;
      attrs["lens"] = text_or(block, "lens", "general");
      attrs["budget"] = int_or(block, "budget", 512);
      // The include lines were already gathered into one list by BlockFields::include, so it is
      // taken over whole.
      const Value* include = field_value(block, "include");
      attrs["refs"] = include ? *include : Value::array();
      attrs["payload"] = Value::object();
      attrs["reversible"] = mode == "exact";
      attrs["token_cost"] = 0;
      attrs["profile"] = text_or(block, "profile", "default");
      break;
    }
    case RecordKind::FLOW:
      attrs["op"] = "search";
      attrs["query"] = raw_or_null(block, "query");
      attrs["lens"] = field_value(block, "lens") ? raw_or_null(block, "lens") : Value("general");
      attrs["budget"] = int_or(block, "budget", 10);
      break;
    case RecordKind::REL:
      attrs["src"] = raw_or_null(block, "src");
      attrs["predicate"] = raw_or_null(block, "predicate");
      attrs["dst"] = raw_or_null(block, "dst");
      break;
    case RecordKind::SYM:
      attrs["symbol"] = raw_or_null(block, "symbol");
      attrs["expansion"] = raw_or_null(block, "expansion");
      break;
    // Reached by kinds that kind_for_word does not return, such as ENT; their attrs stay an empty
    // object.
    default:
      break;
  }
  return attrs;
}

// An object filled key by key in insertion order, where a repeated key keeps
// its place and takes the new value. The index keeps each insertion constant
// time (the ordered value type searches its members linearly).
class ObjectBuilder {
 public:
  // A new key gets the next position and a null value, and the callers below read that null as
  // "not set yet". The reference points into members_, so it must be used before another new key
  // is added to the same builder, which may move the elements.
  Value& slot(const std::string& key) {
    auto [it, fresh] = index_.try_emplace(key, members_.size());
    if (fresh) members_.emplace_back(key, Value());
    return members_[it->second].second;
  }

  // Both containers go together, because index_ holds positions in members_.
  void clear() {
    members_.clear();
    index_.clear();
  }

  Value take() {
    Value object = Value::object();
    // Appends straight to the underlying container to avoid the linear search on each insertion.
    // This cannot produce duplicate keys, because index_ has already kept them unique.
    auto& out = static_cast<Value::object_t::Container&>(object.get_ref<Value::object_t&>());
    out.reserve(members_.size());
    for (auto& [key, value] : members_) out.emplace_back(std::move(key), std::move(value));
    clear();
    return object;
  }

 private:
  std::vector<std::pair<std::string, Value>> members_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The fields of the block being read. `field` entries gather in their own
// builder while the block's "fields" member is the map they started.
struct BlockFields {
  ObjectBuilder fields;
  ObjectBuilder entries;
  bool entries_open = false;

  // A plain "fields" line replaces the map gathered so far, so the entries are dropped and closed.
  // A later `field` line in the same block then finds a non-null slot and raises TypeError.
  void set(const std::string& key, Value value) {
    if (key == "fields") {
      entries_open = false;
      entries.clear();
    }
    fields.slot(key) = std::move(value);
  }

  // Each line adds one element, so "include [a, b]" adds a single nested list rather than two
  // items.
  void include(Value value) {
    Value& list = fields.slot("include");
    if (list.is_null()) list = Value::array();
    list.push_back(std::move(value));
  }

  void entry(const std::string& key, Value value) {
    Value& slot = fields.slot("fields");
    if (!entries_open) {
      if (!slot.is_null()) throw vesk::py::TypeError(vesk::mirl::detail::no_item_assignment(slot));
      // The empty object is a placeholder that fixes the place of "fields" among the keys. The
      // entries themselves collect in their own builder until take() moves them in.
      slot = Value::object();
      entries_open = true;
    }
    entries.slot(key) = std::move(value);
  }

  // The entries must be moved in before the outer builder is emptied. Afterwards both builders are
  // empty and closed, ready for the next block.
  Value take() {
    if (entries_open) fields.slot("fields") = entries.take();
    entries_open = false;
    return fields.take();
  }
};

}  // namespace

const vesk::py::Regex& entity_re() {
  static const vesk::py::Regex re(ENTITY_PATTERN);
  return re;
}
[[maybe_unused]] const bool kEntityReMade = vesk::fork::make_at_import<&entity_re>();

const vesk::py::Regex& block_re() {
  static const vesk::py::Regex re(BLOCK_PATTERN);
  return re;
}
[[maybe_unused]] const bool kBlockReMade = vesk::fork::make_at_import<&block_re>();

std::vector<std::string> dsl_lines(std::string_view text) { return vesk::py::splitlines(text); }

bool is_int_literal(std::string_view value) { return all_decimal(number_body(value)); }

bool is_float_literal(std::string_view value) {
  const std::string_view body = number_body(value);
  // Splitting at the first dot rejects "1.2.3", because the remainder "2.3" still holds a dot and
  // is not all digits.
  const std::size_t dot = body.find('.');
  if (dot == std::string_view::npos) return false;
  return all_decimal(body.substr(0, dot)) && all_decimal(body.substr(dot + 1));
}

Value parse_scalar(std::string_view text) { return parse_scalar_at(text, 0); }

std::string text_form(const Value& value) {
  if (value.is_string()) return value.get<std::string>();
  return vesk::py::py_str(value);
}

// At most two splits are made, so the line falls into no more than three parts and the last one
// keeps its inner spaces. "field role team lead" gives the name "role" and the value "team lead".
std::pair<std::string, Value> parse_field(std::string_view line) {
  std::vector<std::string> parts = text::split(line, " ", 2);
  if (parts.size() < 2) throw vesk::py::ValueError("Invalid field line: " + std::string(line));
  std::string key = std::move(parts[0]);
  if (key == "field") {
    if (parts.size() != 3) throw vesk::py::ValueError("field entries require key and value: " + std::string(line));
    Value entry = Value::array();
    // The name is stored as raw text, so "field 1 x" has the name "1". parse_blocks relies on this
    // when it reads element 0 as a string.
    entry.push_back(std::move(parts[1]));
    entry.push_back(parse_scalar(parts[2]));
    return {std::move(key), std::move(entry)};
  }
  // Puts back the single space that the second split removed: "query who owns it" splits into
  // "query", "who" and "owns it", and the value becomes "who owns it".
  std::string value_text = parts.size() == 3 ? parts[1] + " " + parts[2] : parts[1];
  return {std::move(key), parse_scalar(value_text)};
}

std::vector<ParsedBlock> parse_blocks(std::string_view text) {
  std::vector<ParsedBlock> blocks;
  std::optional<ParsedBlock> current;
  BlockFields fields;
  // Moving from the optional leaves it engaged with an emptied block. Both callers allow for that:
  // the header branch assigns a new block at once, and the last call is followed by the return.
  auto finish = [&] {
    current->fields = fields.take();
    blocks.push_back(std::move(*current));
  };
  for (const std::string& raw_line : dsl_lines(text)) {
    // Only the right side is trimmed here, since the indentation is still needed for the check
    // below; the fully trimmed form serves the matching.
    const std::string line = text::rstrip(raw_line);
    const std::string stripped = text::strip(line);
    if (stripped.empty() || stripped.front() == '#') continue;
    // Entity lines are skipped before the block checks, so they may stand anywhere and do not
    // close an open block.
    if (entity_re().fullmatch(stripped)) continue;
    // The header is matched on the trimmed line, so an indented header also ends the current block
    // and starts a new one.
    if (auto header = block_re().fullmatch(stripped)) {
      if (current) finish();
      current = ParsedBlock{header->group_or_empty(1), header->group_or_empty(2), Value::object()};
      continue;
    }
    if (!current) throw vesk::py::ValueError("Unexpected DSL line outside block: " + line);
    // The test is for two space characters, so a line indented with a tab is refused.
    if (!text::startswith(line, "  ")) throw vesk::py::ValueError("Block field must be indented: " + line);
    auto [key, value] = parse_field(stripped);
    if (key == "include") {
      fields.include(std::move(value));
    } else if (key == "field") {
      fields.entry(value[0].get<std::string>(), std::move(value[1]));
    } else {
      fields.set(key, std::move(value));
    }
  }
  if (current) finish();
  return blocks;
}

std::vector<std::string> ensure_list(const Value* value) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  if (value->is_array()) {
    out.reserve(value->size());
    for (const Value& item : *value) out.push_back(text_form(item));
  } else {
    out.push_back(text_form(*value));
  }
  return out;
}

MIRLRecord block_to_record(const ParsedBlock& block, std::string_view ns, std::string_view scope,
                           const std::string& created_at) {
  MIRLRecord record;
  const Value* status = field_value(block, "status");
  // The status is turned into text and checked by the model's own conversion, so a text that is no
  // status fails here. A block without the field is ASSERTED.
  record.status = status ? vesk::mirl::status(Value(text_form(*status))) : vesk::mirl::Status::ASSERTED;
  // "confidence" wins when both spellings are present. With neither, the record keeps its default.
  if (const Value* conf = field_value(block, "confidence")) {
    record.conf = vesk::mirl::detail::as_float(*conf);
  } else if (const Value* c = field_value(block, "conf")) {
    record.conf = vesk::mirl::detail::as_float(*c);
  }
  record.evidence = ensure_list(field_value(block, "evidence"));
  record.prov = ensure_list(field_value(block, "prov"));
  const std::optional<RecordKind> kind = kind_for_word(block.kind);
  // A block from parse_blocks does not get here, as its word came from BLOCK_PATTERN; a
  // ParsedBlock built by hand can.
  if (!kind) throw vesk::py::KeyError(text::repr_str(block.kind));
  record.kind = *kind;
  record.attrs = attrs_for(*kind, block);
  // The block's own namespace and scope lines override the arguments of the call.
  record.ns = text_or(block, "namespace", ns);
  record.scope = text_or(block, "scope", scope);
  record.id = block.identifier;
  record.created_at = created_at;
  record.updated_at = created_at;
  return record;
}

vesk::mirl::IRBatch compile_dsl(std::string_view text, std::string_view ns, std::string_view scope) {
  // The blocks are parsed first, so a syntax error anywhere in them ends the call before any
  // record is built. The loop below then reads the same text again for its entity lines.
  const std::vector<ParsedBlock> blocks = parse_blocks(text);
  vesk::mirl::IRBatch batch;
  for (const std::string& line : dsl_lines(text)) {
    const std::string stripped = text::strip(line);
    if (stripped.empty() || stripped.front() == '#') continue;
    auto m = entity_re().fullmatch(stripped);
    if (!m) continue;
    // For the line entity service "Billing Gateway" as ent:gw, group 3 gives the id ent:gw, group
    // 1 the type service and group 2 the label Billing Gateway.
    MIRLRecord record = vesk::mirl::make_record(m->group_or_empty(3), RecordKind::ENT);
    record.ns = std::string(ns);
    record.scope = std::string(scope);
    Value attrs = Value::object();
    attrs["entity_type"] = m->group_or_empty(1);
    attrs["label"] = m->group_or_empty(2);
    record.attrs = std::move(attrs);
    batch.records.push_back(std::move(record));
  }
  // Read once, so all block records of one call carry the same time.
  const std::string created_at = vesk::mirl::utc_now();
  batch.records.reserve(batch.records.size() + blocks.size());
  for (const ParsedBlock& block : blocks) batch.records.push_back(block_to_record(block, ns, scope, created_at));
  return batch;
}

}  // namespace vesk::dsl

// The record DSL: a small line-oriented text in which MIRL records are written
// by hand. Entity lines declare one ENT record each:
//
//   entity service "Billing Gateway" as ent:gw
//
// and blocks describe one record each through key/value lines indented by at
// least two spaces under a header "<word> <identifier>:":
//
//   claim clm:role:
//     subject ent:gw
//     confidence 0.9
//     evidence [span:1, span:2]
//
// Reading is pure syntax and value conversion; no record rule is judged here
// (batch verification does that). Everything is a pure function of its
// arguments apart from the clock readings of compile_dsl; the two patterns are
// built once and shared read-only, so any number of threads may compile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk_runtime/mirl/model.hpp"
#include "vesk_runtime/py/regex.hpp"
#include "vesk_runtime/py/value.hpp"

namespace vesk::dsl {

using vesk::py::Value;

// The entity line and block header patterns, applied as full matches to a
// trimmed line.
inline constexpr std::string_view ENTITY_PATTERN = R"re(^entity\s+(\w+)\s+"([^"]+)"\s+as\s+(\S+)$)re";
inline constexpr std::string_view BLOCK_PATTERN = R"(^(claim|state|pack|retrieve|raw|span|rel|symbol)\s+(\S+):$)";
const vesk::py::Regex& entity_re();
const vesk::py::Regex& block_re();

// Lists nested deeper than this in one value text are refused with
// ValueError (each level is one pair of brackets).
inline constexpr std::size_t kMaxListDepth = 200;

// One block as read: its block word, its identifier and its collected values
// ("include": list of values in line order; "fields": map of field entries;
// any other key: the value of its last line).
struct ParsedBlock {
  std::string kind;
  std::string identifier;
  Value fields = Value::object();
  friend bool operator==(const ParsedBlock&, const ParsedBlock&) = default;
};

// The text cut into lines at every line boundary (as str.splitlines()).
std::vector<std::string> dsl_lines(std::string_view text);

// The block pass over the whole text. Syntax errors raise ValueError:
// "Unexpected DSL line outside block: <line>", "Block field must be indented:
// <line>" (the line right-trimmed), "Invalid field line: <line>", "field
// entries require key and value: <line>" (the line trimmed). A field entry in
// a block whose "fields" key a plain line set to a non-map raises TypeError.
std::vector<ParsedBlock> parse_blocks(std::string_view text);

// One trimmed field line -> (key, value). For the key "field" the value is a
// two-element array [field name (raw text), scalar value].
std::pair<std::string, Value> parse_field(std::string_view line);

// The scalar grammar: quoted text, list, integer, float, status word, text.
// Integers beyond 64 bits are big integers (see py/value.hpp), as int() gives.
Value parse_scalar(std::string_view text);
bool is_int_literal(std::string_view value);
bool is_float_literal(std::string_view value);

// The text form of a value: texts as themselves, numbers as Python's str(),
// lists as Python's str() of the list.
std::string text_form(const Value& value);

// The list-of-texts conversion: absent (nullptr) -> [], list -> text forms of
// its elements, anything else -> [its text form].
std::vector<std::string> ensure_list(const Value* value);

// The record of one block. `created_at` fills both times.
vesk::mirl::MIRLRecord block_to_record(const ParsedBlock& block, std::string_view ns, std::string_view scope,
                                       const std::string& created_at);

// DSL text -> batch: ENT records of all entity lines first (line order), then
// one record per block (header order). Raises ValueError for syntax errors,
// status texts that are no status and failed conversions, TypeError for
// conversions of a list; the first failure ends the call.
vesk::mirl::IRBatch compile_dsl(std::string_view text, std::string_view ns = vesk::mirl::DEFAULT_NAMESPACE,
                                std::string_view scope = vesk::mirl::DEFAULT_SCOPE);

}  // namespace vesk::dsl

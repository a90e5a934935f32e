// Conversions the record model's readers apply to values read from outside
// (the dictionary form, a PACK record's attributes), with the host's rules
// and messages: float(), int(), list(), dict() and truth of a value. Internal
// to the record model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_runtime/py/value.hpp"

namespace vesk::mirl {
struct MIRLRecord;
}

namespace vesk::mirl::detail {

using vesk::py::Value;

// The nesting allowance of a text line's payload.
inline constexpr std::size_t kPayloadDepth = 1000;

// Reads a text line whose payload has the exact shape to_text_line writes,
// without the general JSON reader for anything but the "attrs" and "ext"
// maps, filling `out` in place. Returns false for any other payload (`out`
// is then partly filled and must be dropped); the general reader then gives
// the same record or the error.
bool read_canonical_line(std::string_view kind_text, std::string_view id_text, std::string_view payload,
                         MIRLRecord& out);

// The same for the canonical JSON of a record's dictionary form (the stored
// payload: "id" and "kind" included). False for any other text.
bool read_canonical_dict(std::string_view payload, MIRLRecord& out);

// float(v): numbers and booleans convert, a text is parsed as Python parses
// it; null/list/map raise TypeError ("float() argument must be a string or a
// real number, not 'NoneType'"), a text that is no number ValueError.
double as_float(const Value& v);

// int(v): integers unchanged, floats truncated toward zero (NaN ValueError,
// infinity OverflowError), booleans 0/1, decimal text parsed; null/list/map
// TypeError.
std::int64_t as_int(const Value& v);
// int(v) as a value of any size: as as_int, but an integer, float or text
// beyond 64 bits gives the big integer (see py/value.hpp) the host would hold.
Value as_int_value(const Value& v);

// list(v) for a list of ids: a list is copied, a text gives its characters,
// a map its keys; null/number/bool raise TypeError ("'NoneType' object is not
// iterable"). Elements that are not text raise TypeError naming `field`.
std::vector<std::string> as_text_list(const char* field, Value&& v);

// dict(v): a map is copied; any other iterable is read as a sequence of
// key/value pairs (a list of two-element lists, a two-character text, a map of
// two keys); null/number/bool raise TypeError, an element of the wrong
// length ValueError ("dictionary update sequence element #0 has length 1; 2
// is required"). Non-text keys become the text json.dumps would write.
Value as_map(Value&& v);

// The host's TypeError texts for reading a key of, or setting a key on, a
// value that is not a map.
std::string not_subscriptable(const Value& v);
std::string no_item_assignment(const Value& v);
// "'NoneType' object is not iterable" and its kin.
std::string not_iterable(const Value& v);

}  // namespace vesk::mirl::detail

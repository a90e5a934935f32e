// A stored record read without building it: the few fields a search index
// keeps, as views into the stored payload.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_runtime/mirl/model.hpp"

namespace vesk::mirl {

struct PayloadView {
  struct Attr {
    std::string_view key;
    std::string_view text;  // the text of a string value, else the value's JSON
    bool is_string = false;
  };
  std::string_view id;
  RecordKind kind{};
  std::optional<std::string_view> ns, scope, t0;
  // The attribute texts in iter_textual_fields' order.
  std::vector<std::string_view> textual;
  // The top-level attributes in order (filled only by read_payload_view).
  std::vector<Attr> attrs;

  const Attr* attr(std::string_view key) const noexcept {
    for (const Attr& a : attrs) {
      if (a.key == key) return &a;
    }
    return nullptr;
  }
};

// Reads `payload`, a record's stored JSON text, into `out`: true when the
// payload has the exact canonical shape the store writes and its attributes
// and extensions are JSON whose reading is beyond doubt; the record
// MIRLRecord::from_json_text gives then has these fields. For any other
// payload (or any doubt: a number the general reader may read otherwise, a
// lone surrogate, bytes that are not UTF-8, a repeated key whose value a
// record would keep, deep nesting) it returns false and the record is to be
// parsed in full, which gives the same record or the error. Escaped texts are
// decoded into `decoded` (cleared first), which must outlive the views.
bool read_payload_view(std::string_view payload, PayloadView& out, std::string& decoded);

// The same fields as views into a parsed record (`attrs` left empty).
void fill_payload_view(const MIRLRecord& record, PayloadView& out);

}  // namespace vesk::mirl

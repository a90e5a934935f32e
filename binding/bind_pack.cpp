// vesk_runtime.pack: pack building, context entries, identifier aliases,
// narrative summaries, exact unpacking, PACK records and pack scoring on host
// records and packs. Records and packs are converted to the core's values;
// results come back as new host objects. Packing runs without the GIL.
#include <pybind11/stl.h>

#include "binding/bind_mirl.hpp"
#include "binding/bind_views.hpp"
#include "binding/convert.hpp"
#include "binding/lazy.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/pack.hpp"

namespace vesk::binding::pack {
namespace {

namespace m = vesk::mirl;
namespace pk = vesk::pack;

// The result holds addresses of the elements of records, in the same order, so that vector must
// stay alive and must not grow or shrink while the pointers are in use.
std::vector<const m::MIRLRecord*> pointers(const std::vector<m::MIRLRecord>& records) {
  std::vector<const m::MIRLRecord*> out;
  for (const auto& r : records) out.push_back(&r);
  return out;
}

// An id argument as text: a str as it is, anything else in its str() form.
std::string id_text(py::handle obj) {
  // The str() form is made by the host object itself, so its errors pass on to the caller. An id
  // of 42 gives the text "42".
  return PyUnicode_Check(obj.ptr()) ? str_to_utf8(obj) : str_to_utf8(py::str(obj));
}

// pack_records and score_pack release the GIL around the core call; the other functions keep it
// throughout, so a long core call in them holds up other Python threads.
void bind(py::module_& root) {
  auto mod = submodule(root, "pack");

  // RecordKind members, made with the class on first use.
  lazy_attr(mod, "_CONTEXT_CONTENT_KINDS", []() {
    py::set kinds;
    for (m::RecordKind k : pk::_CONTEXT_CONTENT_KINDS) kinds.add(mirl::kind_to_python(k));
    // PyFrozenSet_New returns a new reference, which reinterpret_steal takes over; borrowing it
    // here would leak the set.
    return py::reinterpret_steal<py::object>(PyFrozenSet_New(kinds.ptr()));
  });
  mod.attr("_ID_ALIAS_PREFIX") = py::str(pk::_ID_ALIAS_PREFIX.data(), pk::_ID_ALIAS_PREFIX.size());
  mod.attr("_MIN_ID_SEGMENT_TOKENS") = pk::_MIN_ID_SEGMENT_TOKENS;

  mod.def(
      "pack_records",
      [](py::handle records, py::handle lens, py::handle budget, py::handle mode, py::handle profile, py::handle ns) {
        // The host arguments are read into core values from here down to ns_text, while the GIL is
        // still held, since reading a Python object needs it.
        const std::vector<m::MIRLRecord> core = mirl::records_from_python(records);
        const std::string lens_text = views::text_argument("lens", lens);
        const std::int64_t budget_value = views::int_argument("budget", budget);
        const std::string mode_text = views::text_argument("mode", mode);
        const std::string profile_text = views::text_argument("profile", profile);
        const std::optional<std::string> ns_text = views::optional_text("namespace", ns);
        // Declared outside the block so that it outlives it: the block's end takes the GIL back,
        // and only then may pack_to_python create host objects. An exception from the packing also
        // passes through that guard, so the GIL is held again before it reaches pybind11.
        m::Pack pack;
        {
          py::gil_scoped_release release;
          pack = pk::pack_records(core, lens_text, budget_value, mode_text, profile_text, ns_text);
        }
        return mirl::pack_to_python(pack);
      },
      py::arg("records"), py::arg("lens") = "general", py::arg("budget") = 512, py::arg("mode") = "context",
      py::arg("profile") = "default", py::arg("namespace") = py::none(),
      "Packs records into a Pack: mode \"exact\", \"narrative\", or any other text for a context pack under the "
      "token budget.");

  mod.def(
      "_pack_id",
      [](py::handle mode, py::handle lens, py::handle budget, py::handle refs) {
        std::vector<std::string> ids;
        // Any iterable of ids will do; their order and any duplicates are kept in the list handed
        // to the core, and a generator is used up by the call.
        for (py::handle r : py::reinterpret_borrow<py::iterable>(refs)) ids.push_back(views::text_argument("refs", r));
        return utf8_to_str(pk::_pack_id(views::text_argument("mode", mode), views::text_argument("lens", lens),
                                        views::int_argument("budget", budget), ids));
      },
      py::arg("mode"), py::arg("lens"), py::arg("budget"), py::arg("refs"));

  mod.def(
      "_records_token_cost", [](py::handle records) { return pk::_records_token_cost(mirl::records_from_python(records)); },
      py::arg("records"));

  mod.def(
      "_signal_for_record",
      [](py::handle record) -> py::object {
        // Only the kind is converted at first. A record whose kind is not a context content kind
        // skips the full conversion, and what its attrs attribute gives is returned itself, not a
        // converted copy.
        const m::RecordKind kind = mirl::kind_from_python(py::reinterpret_borrow<py::object>(record).attr("kind"));
        if (!pk::is_context_content_kind(kind)) return py::reinterpret_borrow<py::object>(record).attr("attrs");
        return to_python(pk::_signal_for_record(mirl::record_from_python(record)));
      },
      py::arg("record"), "The signal of a record by kind; for other kinds the record's own attrs dict.");

  mod.def(
      "_compact_signal",
      [](py::handle value, py::handle expansion_to_symbol) {
        return to_python(pk::_compact_signal(from_python(value), views::text_map_from_python(expansion_to_symbol)));
      },
      py::arg("value"), py::arg("expansion_to_symbol"));

  mod.def(
      "_context_entries_by_id", [](py::handle pack) { return to_python(pk::_context_entries_by_id(mirl::pack_from_python(pack))); },
      py::arg("pack"));

  mod.def(
      "_mine_id_aliases",
      [](py::handle records) {
        const pk::IdAliases a = pk::_mine_id_aliases(mirl::records_from_python(records));
        return py::make_tuple(views::text_map_to_python(a.alias), views::text_map_to_python(a.unalias));
      },
      py::arg("records"), "(alias, unalias) maps of the recurring costly id segments, or two empty dicts.");

  mod.def(
      "_encode_id",
      [](py::handle id_value, py::handle alias) -> py::object {
        const auto map = views::text_map_from_python(alias);
        // An empty map means there is nothing to replace, so the caller's own object comes back
        // with its type unchanged. With an empty map 42 stays the int 42; with any entry in the
        // map the result is a str, as id_text turns 42 into "42" before encoding.
        if (map.empty()) return py::reinterpret_borrow<py::object>(id_value);
        return utf8_to_str(pk::_encode_id(id_text(id_value), map));
      },
      py::arg("id_value"), py::arg("alias"));
  mod.def(
      "_decode_id",
      [](py::handle id_value, py::handle unalias) -> py::object {
        const auto map = views::text_map_from_python(unalias);
        // Matches the empty-map rule of _encode_id, so when _mine_id_aliases returns two empty
        // maps, encoding and then decoding an id gives back the same object.
        if (map.empty()) return py::reinterpret_borrow<py::object>(id_value);
        return utf8_to_str(pk::_decode_id(id_text(id_value), map));
      },
      py::arg("id_value"), py::arg("unalias"));

  mod.def(
      "_narrative_summary",
      [](py::handle records, py::handle lens) {
        return utf8_to_str(pk::_narrative_summary(mirl::records_from_python(records), views::text_argument("lens", lens)));
      },
      py::arg("records"), py::arg("lens"));

  mod.def(
      "unpack_exact_pack",
      [](py::handle pack) { return mirl::batch_to_python(pk::unpack_exact_pack(mirl::pack_from_python(pack))); },
      py::arg("pack"), "The IRBatch of an exact pack's records; ValueError for any other mode.");

  mod.def(
      "pack_record",
      [](py::handle pack, py::handle ns, py::handle scope) {
        // No conversion takes place: the call goes to the object's own to_record, so a subclass's
        // override applies. The arguments go by keyword, so that method must name its parameters
        // ns and scope.
        return py::reinterpret_borrow<py::object>(pack).attr("to_record")(py::arg("ns") = ns, py::arg("scope") = scope);
      },
      py::arg("pack"), py::arg("ns") = m::DEFAULT_NAMESPACE, py::arg("scope") = m::DEFAULT_SCOPE,
      "pack.to_record(ns=ns, scope=scope): the PACK record of a pack.");

  mod.def(
      "score_pack",
      [](py::handle pack, py::handle records) {
        const m::Pack core = mirl::pack_from_python(pack);
        const std::vector<m::MIRLRecord> recs = mirl::records_from_python(records);
        vesk::py::Value score;
        {
          py::gil_scoped_release release;
          score = pk::score_pack(core, recs);
        }
        return to_python(score);
      },
      py::arg("pack"), py::arg("records"), "The score map of a pack against its source records.");

  mod.def(
      "_list_field_retention",
      [](py::handle records, py::handle entries, py::handle field, py::handle id_unalias) {
        const std::vector<m::MIRLRecord> recs = mirl::records_from_python(records);
        // pointers(recs) refers into recs, which is why the converted records sit in a named local
        // that lives until the call returns.
        return pk::_list_field_retention(pointers(recs), from_python(entries), views::text_argument("field", field),
                                         views::text_map_from_python(id_unalias));
      },
      py::arg("records"), py::arg("entries"), py::arg("field"), py::arg("id_unalias") = py::none());
}

}  // namespace
}  // namespace vesk::binding::pack

VESK_BINDING("pack", vesk::binding::pack::bind);

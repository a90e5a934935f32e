// vesk_runtime.identity_resolution: the merge ledger's operations over a
// host sqlite3.Connection (the caller commits), its constants and
// IdentityMergeError. The re-check after a graph rebuild is bound beside the
// knowledge graph's functions.
#include <pybind11/stl.h>

#include "binding/convert.hpp"
#include "binding/exceptions.hpp"
#include "binding/host_connection.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/identity_resolution.hpp"
#include "vesk_runtime/py/errors.hpp"

namespace vesk::binding::identity_resolution {
namespace {

namespace ir = vesk::identity_resolution;

// A node id, namespace or scope as text: str() of anything else.
std::string as_text(py::handle obj) {
  // A str is encoded directly and anything else goes through str() first, so 7 arrives as "7" and
  // None as the text "None". A parameter where None means absent must use optional_as_text
  // instead.
  if (PyUnicode_Check(obj.ptr())) return str_to_utf8(obj);
  return str_to_utf8(py::str(obj));
}

// Keeps absence apart from text: None becomes nullopt, while an empty str stays a present value
// holding "".
std::optional<std::string> optional_as_text(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  return as_text(obj);
}

// Converts an iterable of three-item entries, keeping their order. An empty iterable gives an
// empty vector, whereas None is not iterable and raises the host's TypeError.
std::vector<ir::EvidenceItem> evidence_from_python(py::handle evidence) {
  std::vector<ir::EvidenceItem> out;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(evidence)) {
    // The tuple constructor accepts any iterable entry, not just tuples, so a list of three works.
    // It also takes a str of three characters apart into three fields.
    py::tuple fields(py::reinterpret_borrow<py::object>(item));
    if (fields.size() != 3) {
      // The wording follows Python's own unpacking errors: two fields give "(expected 3, got 2)",
      // while four give the message without a count.
      throw vesk::py::ValueError(fields.size() < 3 ? "not enough values to unpack (expected 3, got " +
                                                         std::to_string(fields.size()) + ")"
                                                   : std::string("too many values to unpack (expected 3)"));
    }
    // Only the third field may be absent; None in either of the first two becomes the text "None".
    out.push_back({as_text(fields[0]), as_text(fields[1]), optional_as_text(fields[2])});
  }
  return out;
}

// None gives nullopt and an empty iterable gives a present but empty vector, so the core can tell
// "no filter passed" from "empty filter". A bare str is iterated by character, so a single status
// must still come inside a list or tuple.
std::optional<std::vector<std::string>> statuses_from_python(py::handle statuses) {
  if (statuses.is_none()) return std::nullopt;
  std::vector<std::string> out;
  for (py::handle s : py::reinterpret_borrow<py::iterable>(statuses)) out.push_back(as_text(s));
  return out;
}

// Both arms are cast to py::object because the conditional operator needs one common type for a
// str and None.
py::object optional_str(const std::optional<std::string>& v) {
  return v ? py::object(utf8_to_str(*v)) : py::object(py::none());
}

// Each function taking a connection borrows it anew on every call and holds it only in a local, so
// the module keeps no connection between calls. The GIL is held throughout, since no wrapper here
// releases it.
void bind(py::module_& root) {
  auto mod = submodule(root, "identity_resolution");
  mod.attr("IdentityMergeError") = identity_merge_error();
  // These strings are built from pointer and length, so they do not rely on a terminating zero in
  // the constants.
  mod.attr("STATUS_PROPOSED") = py::str(ir::STATUS_PROPOSED.data(), ir::STATUS_PROPOSED.size());
  mod.attr("STATUS_ACCEPTED") = py::str(ir::STATUS_ACCEPTED.data(), ir::STATUS_ACCEPTED.size());
  mod.attr("STATUS_CONFLICT") = py::str(ir::STATUS_CONFLICT.data(), ir::STATUS_CONFLICT.size());
  mod.attr("STATUS_SPLIT") = py::str(ir::STATUS_SPLIT.data(), ir::STATUS_SPLIT.size());
  // These two values are written out as literals rather than read from the constants above, so a
  // change to either constant has to be repeated here.
  mod.attr("_ACTIVE_STATUSES") = py::make_tuple(py::str("proposed"), py::str("accepted"));
  mod.attr("_MAX_RESOLVE_DEPTH") = ir::_MAX_RESOLVE_DEPTH;

  // Needs no connection, so an id can be computed without a database. Because the arguments pass
  // through as_text, the node ids 7 and "7" give the same result.
  mod.def(
      "_merge_id",
      [](py::handle c, py::handle a, py::handle ns, py::handle scope) {
        return utf8_to_str(ir::_merge_id(as_text(c), as_text(a), as_text(ns), as_text(scope)));
      },
      py::arg("canonical_node_id"), py::arg("alias_node_id"), py::arg("ns"), py::arg("scope"));
  mod.def(
      "_node_exists",
      [](py::handle connection, py::handle node_id) {
        auto db = borrow_host_connection(connection);
        return ir::_node_exists(db, as_text(node_id));
      },
      py::arg("connection"), py::arg("node_id"));
  // Everything after the connection is keyword-only, which keeps the canonical and alias ids from
  // being swapped by position. The evidence is converted before the core call starts, so a
  // malformed entry raises before ir::propose_merge runs. The default is an empty tuple, which is
  // immutable and can be shared between calls.
  mod.def(
      "propose_merge",
      [](py::handle connection, py::handle c, py::handle a, py::handle ns, py::handle scope, py::handle evidence,
         double confidence) {
        auto db = borrow_host_connection(connection);
        return utf8_to_str(ir::propose_merge(db, as_text(c), as_text(a), as_text(ns), as_text(scope),
                                             evidence_from_python(evidence), confidence));
      },
      py::arg("connection"), py::kw_only(), py::arg("canonical_node_id"), py::arg("alias_node_id"), py::arg("ns"),
      py::arg("scope"), py::arg("evidence") = py::tuple(), py::arg("confidence") = 0.0,
      "Records a merge proposal (classified for conflicts) with its evidence and returns the merge id.");
  // Returns the pair (status, reason), with None as the reason when the core gives none. Leaving
  // out exclude_merge_id passes nullopt, not an empty id.
  mod.def(
      "_classify_proposal",
      [](py::handle connection, py::handle c, py::handle a, py::handle ns, py::handle scope, py::handle exclude) {
        auto db = borrow_host_connection(connection);
        const ir::Classification r = ir::_classify_proposal(db, as_text(c), as_text(a), as_text(ns), as_text(scope),
                                                            optional_as_text(exclude));
        return py::make_tuple(utf8_to_str(r.status), optional_str(r.reason));
      },
      py::arg("connection"), py::kw_only(), py::arg("canonical_node_id"), py::arg("alias_node_id"), py::arg("ns"),
      py::arg("scope"), py::arg("exclude_merge_id") = py::none());
  // The time is supplied by the caller and reaches the core as text; a datetime object would
  // arrive as its str(), with a space between date and time.
  mod.def(
      "_add_evidence",
      [](py::handle connection, py::handle merge_id, py::handle evidence, py::handle now) {
        auto db = borrow_host_connection(connection);
        ir::_add_evidence(db, as_text(merge_id), evidence_from_python(evidence), as_text(now));
      },
      py::arg("connection"), py::arg("merge_id"), py::arg("evidence"), py::arg("now"));
  mod.def(
      "resolve_canonical",
      [](py::handle connection, py::handle node_id, py::handle ns, py::handle scope) {
        auto db = borrow_host_connection(connection);
        return utf8_to_str(ir::resolve_canonical(db, as_text(node_id), as_text(ns), as_text(scope)));
      },
      py::arg("connection"), py::arg("node_id"), py::kw_only(), py::arg("ns"), py::arg("scope"),
      "The node that node_id resolves to through accepted merges of the namespace and scope.");
  mod.def(
      "_resolves_to",
      [](py::handle connection, py::handle start, py::handle target, py::handle ns, py::handle scope,
         py::handle skip) {
        auto db = borrow_host_connection(connection);
        return ir::_resolves_to(db, as_text(start), as_text(target), as_text(ns), as_text(scope),
                                optional_as_text(skip));
      },
      py::arg("connection"), py::kw_only(), py::arg("start"), py::arg("target"), py::arg("ns"), py::arg("scope"),
      py::arg("skip_merge_id") = py::none());
  mod.def(
      "_merge_dict",
      [](py::handle row) {
        std::vector<vesk::sqlite::SqlValue> values;
        for (py::handle v : py::reinterpret_borrow<py::iterable>(row)) {
          // None has to be tested first, because the last branch would turn it into the text
          // "None".
          if (v.is_none()) {
            values.emplace_back();
          } else if (PyLong_Check(v.ptr())) {
            // A bool is an int subclass in Python, so True arrives as 1. An int that does not fit
            // 64 bits makes the cast throw rather than wrap.
            values.emplace_back(py::cast<std::int64_t>(v));
          } else if (PyFloat_Check(v.ptr())) {
            values.emplace_back(py::cast<double>(v));
          } else {
            // Other types are stored as their str(), so a bytes value becomes text such as b'x'
            // with its prefix and quotes.
            values.emplace_back(as_text(v));
          }
        }
        // The row gets one blank column name per value, so its values can be told apart by
        // position only.
        auto columns = std::make_shared<std::vector<std::string>>(values.size());
        return to_python(ir::_merge_dict(vesk::sqlite::Row(columns, std::move(values))));
      },
      py::arg("row"));
  // The explicit return type lets the lambda give either the converted merge or None when the core
  // finds no merge.
  mod.def(
      "_load_merge",
      [](py::handle connection, py::handle merge_id) -> py::object {
        auto db = borrow_host_connection(connection);
        auto merge = ir::_load_merge(db, as_text(merge_id));
        return merge ? to_python(*merge) : py::object(py::none());
      },
      py::arg("connection"), py::arg("merge_id"));
  mod.def(
      "accept_merge",
      [](py::handle connection, py::handle merge_id) {
        auto db = borrow_host_connection(connection);
        return utf8_to_str(ir::accept_merge(db, as_text(merge_id)));
      },
      py::arg("connection"), py::arg("merge_id"), "Accepts the merge or records its conflict; returns the status.");
  // The reason is required text here, so None would be recorded as "None"; split_merge below takes
  // a truly optional reason.
  mod.def(
      "mark_conflict",
      [](py::handle connection, py::handle merge_id, py::handle reason) {
        auto db = borrow_host_connection(connection);
        ir::mark_conflict(db, as_text(merge_id), as_text(reason));
      },
      py::arg("connection"), py::arg("merge_id"), py::arg("reason"));
  mod.def(
      "split_merge",
      [](py::handle connection, py::handle merge_id, py::handle reason) {
        auto db = borrow_host_connection(connection);
        ir::split_merge(db, as_text(merge_id), optional_as_text(reason));
      },
      py::arg("connection"), py::arg("merge_id"), py::kw_only(), py::arg("reason") = py::none(),
      "Undoes a merge: status \"split\", superseded_by \"split:<time>\".");
  // An omitted namespace or scope reaches the core as nullopt, which differs from passing "". The
  // candidate limit is passed on unchanged.
  mod.def(
      "generate_merge_candidates",
      [](py::handle connection, py::handle ns, py::handle scope, std::int64_t max_candidates) {
        auto db = borrow_host_connection(connection);
        return to_python(ir::generate_merge_candidates(db, optional_as_text(ns), optional_as_text(scope), max_candidates));
      },
      py::arg("connection"), py::kw_only(), py::arg("ns") = py::none(), py::arg("scope") = py::none(),
      py::arg("max_candidates") = 500, "Proposes merges of entity nodes that share alias terms.");
  mod.def(
      "list_merges",
      [](py::handle connection, py::handle ns, py::handle scope, py::handle statuses) {
        auto db = borrow_host_connection(connection);
        return to_python(ir::list_merges(db, optional_as_text(ns), optional_as_text(scope), statuses_from_python(statuses)));
      },
      py::arg("connection"), py::kw_only(), py::arg("ns") = py::none(), py::arg("scope") = py::none(),
      py::arg("statuses") = py::none());
  mod.def(
      "merge_audit",
      [](py::handle connection, py::handle node_id) {
        auto db = borrow_host_connection(connection);
        return to_python(ir::merge_audit(db, as_text(node_id)));
      },
      py::arg("connection"), py::arg("node_id"));
}

}  // namespace

// Stands inside the named namespace but after the unnamed one closes, where the short name bind
// still resolves.
VESK_BINDING("identity_resolution", bind);

}  // namespace vesk::binding::identity_resolution

// vesk_runtime.reasoning_graph: the ledger's vocabulary and candidate record,
// its set-up, field checks and writers over a host sqlite3.Connection (such
// as SQLiteStore._connect() returns). The connection's own database handle
// is used with the GIL held, so the writers' immediate transaction is the
// host connection's transaction and the caller commits or rolls it back.
#include "binding/reasoning_graph/ledger.hpp"

#include <pybind11/stl.h>

#include "binding/convert.hpp"
#include "binding/host_connection.hpp"
#include "binding/registry.hpp"
#include "binding/lazy.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/reasoning_graph/ledger.hpp"
#include "vesk_runtime/retrieval_policy.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace vesk::binding::reasoning_graph {

namespace rg = vesk::reasoning_graph;
using vesk::py::Value;

// Scalars convert directly, and a failure there reaches the caller; containers are tried and fall
// back; everything else goes straight to the marker map. For example 7 stays an integer, while
// Decimal("1.5") becomes {"<object>": "1.5"}. The Check macros accept subclasses too, so a str
// subclass still counts as text.
Value loose_arg(py::handle obj) {
  if (obj.is_none() || PyBool_Check(obj.ptr()) || PyLong_Check(obj.ptr()) || PyFloat_Check(obj.ptr()) ||
      PyUnicode_Check(obj.ptr()))
    return from_python(obj);
  if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr()) || PyDict_Check(obj.ptr())) {
    // One element that from_python refuses makes the whole container fall through to the marker
    // instead of failing the call. pybind11 takes the Python error out of the interpreter when it
    // throws, so swallowing it here leaves no error pending for the next Python call.
    try {
      return from_python(obj);
    } catch (const std::exception&) {
    } catch (py::error_already_set&) {
    }
  }
  Value marker = Value::object();
  // str() runs the object's own code. If that raises, the host's exception leaves this function,
  // since nothing here catches it.
  marker["<object>"] = py::cast<std::string>(py::str(obj));
  return marker;
}

// The result is text whatever the type: None becomes "None" and 3 becomes "3". A missing word
// therefore cannot be told from the literal text "None" after this step, which is why optional
// fields go through loose_arg instead.
Value word_arg(py::handle obj) {
  if (PyUnicode_Check(obj.ptr())) return str_to_utf8(obj);
  return str_to_utf8(py::str(obj));
}

// There are three outcomes: a str as one text, a plain scalar as itself, or an array built by
// iterating. Iterating runs host code and uses up a one-shot generator, so an argument can be
// passed through here only once.
Value reference_items_arg(py::handle obj, std::size_t cap) {
  if (PyUnicode_Check(obj.ptr())) return str_to_utf8(obj);
  // Scalars that cannot be iterated go to the core as they are: it refuses
  // them with the host's own message at its step, after the checks before it.
  if (obj.is_none() || PyBool_Check(obj.ptr()) || PyLong_Check(obj.ptr()) || PyFloat_Check(obj.ptr()))
    return from_python(obj);
  // A dict is iterable and gives its keys. An object without iteration raises the host's TypeError
  // from this line, so it never reaches the core.
  py::iterator it = py::iter(obj);
  Value items = Value::array();
  // The size test ends the loop even for a generator that never finishes. With the default cap of
  // 257, a source of 1000 ids leaves 257 entries in the array.
  for (; it != py::iterator::sentinel() && items.size() < cap; ++it) {
    py::handle item = *it;
    if (PyUnicode_Check(item.ptr())) {
      items.push_back(str_to_utf8(item));
    } else {
      // The null holds the item's place, so count and positions still match the caller's list:
      // ["a", 3, "b"] becomes ["a", null, "b"].
      items.push_back(nullptr);
    }
  }
  return items;
}

// Unlike loose_arg this has no marker fallback: what is neither a plain scalar nor accepted by
// float() fails here with the host's exception, before the core sees the request. A str is passed
// on unparsed.
Value confidence_arg(py::handle obj) {
  if (obj.is_none() || PyBool_Check(obj.ptr()) || PyLong_Check(obj.ptr()) || PyFloat_Check(obj.ptr()) ||
      PyUnicode_Check(obj.ptr()))
    return from_python(obj);
  // Calling the builtin lets the object's own __float__ or __index__ decide, so Decimal("0.5")
  // gives 0.5, while a list raises TypeError.
  return py::cast<double>(py::module_::import("builtins").attr("float")(obj));
}

namespace {

// The array length is a template parameter, so one helper serves vocabularies of different sizes.
// The order of the array is lost in the result; a vocabulary whose order matters must be bound as
// a tuple, as the retrieval legs are below.
template <std::size_t N>
py::frozenset frozen(const std::array<std::string_view, N>& set) {
  // pybind11's frozenset has no add, so the items are gathered in a mutable set and frozen at the
  // end.
  py::set out;
  // The length is passed explicitly because a string_view need not end in a NUL character.
  for (std::string_view s : set) out.add(py::str(s.data(), s.size()));
  return py::frozenset(out);
}

py::str text(std::string_view s) { return py::str(s.data(), s.size()); }

// Builds a dictionary detached from the statement, with keys in column order. Two columns of the
// same name would share one key, and the later one would win.
py::dict row_dict(const vesk::sqlite::Row& row) {
  py::dict out;
  for (std::size_t i = 0; i < row.size(); ++i) out[utf8_to_str(row.keys()[i])] = to_python(row[i].to_value());
  return out;
}

// Each attribute is a Python object built from the core's constants when the module is bound.
// Rebinding or changing one from the host leaves the constants themselves as they are.
void bind_vocabulary(py::module_& mod) {
  mod.attr("REASONING_NODE_KINDS") = frozen(rg::REASONING_NODE_KINDS);
  mod.attr("REASONING_RELATIONS") = frozen(rg::REASONING_RELATIONS);
  mod.attr("REASONING_STATUSES") = frozen(rg::REASONING_STATUSES);
  mod.attr("REASONING_CHECK_KINDS") = frozen(rg::REASONING_CHECK_KINDS);
  mod.attr("REASONING_VERDICTS") = frozen(rg::REASONING_VERDICTS);
  mod.attr("RETRIEVAL_MODES") = frozen(rg::RETRIEVAL_MODES);
  mod.attr("RETRIEVAL_INTENTS") = frozen(rg::RETRIEVAL_INTENTS);
  mod.attr("RETRIEVAL_SOURCES") = frozen(rg::RETRIEVAL_SOURCES);
  mod.attr("_SUPPORTING_RELATIONS") = frozen(rg::_SUPPORTING_RELATIONS);
  mod.attr("_SUPPORT_REQUIRED_KINDS") = frozen(rg::_SUPPORT_REQUIRED_KINDS);
  // A list is filled first because a Python tuple cannot grow. The final tuple keeps the order of
  // the core's array, which a frozenset would drop.
  py::list legs;
  for (std::string_view leg : rg::_RETRIEVAL_LEGS) legs.append(text(leg));
  mod.attr("_RETRIEVAL_LEGS") = py::tuple(legs);
  mod.attr("_SEMANTIC_BACKENDS") = frozen(rg::_SEMANTIC_BACKENDS);
  // The map gets one key for every status, including a status with no way onward, whose value is
  // then an empty frozenset. A host lookup by a known status therefore finds an entry and needs no
  // default.
  py::dict transitions;
  for (std::string_view status : rg::REASONING_STATUSES) {
    py::set next;
    for (std::string_view s : rg::_STATUS_TRANSITIONS(status)) next.add(text(s));
    transitions[text(status)] = py::frozenset(next);
  }
  // The inner sets are frozen, but the outer object is an ordinary dict that the host can alter.
  mod.attr("_STATUS_TRANSITIONS") = transitions;
  mod.attr("MAX_RETRIEVAL_CANDIDATES") = rg::MAX_RETRIEVAL_CANDIDATES;
  mod.attr("REASONING_SCHEMA_VERSION") = rg::REASONING_SCHEMA_VERSION;
  mod.attr("REASONING_RETRIEVAL_SCHEMA_VERSION") = rg::REASONING_RETRIEVAL_SCHEMA_VERSION;
  mod.attr("REASONING_VERIFICATION_SCHEMA_VERSION") = rg::REASONING_VERIFICATION_SCHEMA_VERSION;
  mod.attr("RETRIEVAL_POLICY") = text(rg::RETRIEVAL_POLICY);
  // The names the module takes from the fusion policy.
  namespace rp = vesk::retrieval_policy;
  mod.attr("FUSION_POLICY") = text(rp::FUSION_POLICY);
  // The fingerprint comes from a function call, evaluated once here. The host reads the stored
  // string afterwards and does not trigger the computation again.
  mod.attr("FUSION_POLICY_FINGERPRINT") = utf8_to_str(rp::FUSION_POLICY_FINGERPRINT());
  mod.attr("RETRIEVAL_PLANNER") = text(rp::RETRIEVAL_PLANNER);
  // These codes come from a function as std::string items and not from a std::array of views, so
  // the frozen helper does not fit and the set is built by hand.
  py::set codes;
  for (const std::string& c : rp::RETRIEVAL_REASON_CODES()) codes.add(utf8_to_str(c));
  mod.attr("RETRIEVAL_REASON_CODES") = py::frozenset(codes);
  mod.attr("REASONING_SCHEMA_SCRIPT") = utf8_to_str(rg::REASONING_SCHEMA_SCRIPT);

  // The candidate record: a frozen dataclass (fields fixed at construction,
  // equal when all seven fields are equal); it checks nothing.
  py::module_ m = mod;
  // The class is made inside the callback, so importing dataclasses waits until lazy_class runs
  // it. The capture holds its own counted reference to the module and does not depend on the
  // function's reference parameter, which is gone by then.
  lazy_class(mod, "ReasoningRetrievalCandidate", [mod = m]() {
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::object field = dataclasses.attr("field");
    // The order of this list is the positional order of the constructor. Only reasons has a
    // default, and it must stay last, because dataclasses refuse a field without a default after
    // one that has it.
    py::list fields;
    fields.append(py::make_tuple("record_id", py::module_::import("builtins").attr("str")));
    fields.append(py::make_tuple("rank", py::module_::import("builtins").attr("int")));
    fields.append(py::make_tuple("score", py::module_::import("builtins").attr("float")));
    fields.append(py::make_tuple("selected", py::module_::import("builtins").attr("bool")));
    fields.append(py::make_tuple("sources", py::module_::import("builtins").attr("dict")));
    fields.append(py::make_tuple("record_sha256", py::module_::import("builtins").attr("str")));
    // An empty tuple cannot change, so all instances can share it as the default. A mutable
    // default such as a list would be rejected by dataclasses.
    fields.append(py::make_tuple("reasons", py::module_::import("builtins").attr("tuple"),
                                 field(py::arg("default") = py::tuple())));
    // Frozen stops a field from being rebound but not changes inside the sources dict. Frozen
    // together with the default equality also makes dataclasses derive a hash from the fields, so
    // hashing a candidate whose sources is a dict raises TypeError. The module argument sets
    // __module__, which pickle uses to find the class again.
    py::object candidate = dataclasses.attr("make_dataclass")("ReasoningRetrievalCandidate", fields,
                                                               py::arg("frozen") = true,
                                                               py::arg("module") = mod.attr("__name__"));
    candidate.attr("__doc__") = "One ranked retrieval candidate handed to the retrieval writer (checked there).";
    return candidate;
  });
}

// The one-call set-up and its separate steps are bound side by side, so the host can run a single
// migration or validation alone. Each function borrows the connection for its own call and keeps
// nothing between calls, and core errors leave through pybind11 as exceptions.
void bind_schema(py::module_& mod) {
  mod.def(
      "init_reasoning_graph",
      [](py::handle connection) {
        auto db = borrow_host_connection(connection);
        rg::init_reasoning_graph(db);
      },
      py::arg("connection"),
      "Brings the reasoning tables to the current layout: migration, set-up script, validation.");
  mod.def(
      "_table_columns",
      [](py::handle connection, const std::string& table) {
        auto db = borrow_host_connection(connection);
        py::set out;
        // The result is a set, so it answers whether a column exists but not where it stands in
        // the table. The table name is a std::string parameter: pybind11 refuses an argument it
        // cannot convert to one, before the connection is borrowed.
        for (const std::string& c : rg::_table_columns(db, table)) out.add(utf8_to_str(c));
        return out;
      },
      py::arg("connection"), py::arg("table"));
  mod.def(
      "_migrate_reasoning_retrieval_schema",
      [](py::handle connection) {
        auto db = borrow_host_connection(connection);
        rg::_migrate_reasoning_retrieval_schema(db);
      },
      py::arg("connection"));
  mod.def(
      "_migrate_reasoning_retrieval_time_view",
      [](py::handle connection) {
        auto db = borrow_host_connection(connection);
        rg::_migrate_reasoning_retrieval_time_view(db);
      },
      py::arg("connection"));
  mod.def(
      "_validate_reasoning_retrieval_schema",
      [](py::handle connection) {
        auto db = borrow_host_connection(connection);
        rg::_validate_reasoning_retrieval_schema(db);
      },
      py::arg("connection"));
  mod.def(
      "_validate_reasoning_verification_schema",
      [](py::handle connection) {
        auto db = borrow_host_connection(connection);
        rg::_validate_reasoning_verification_schema(db);
      },
      py::arg("connection"));
}

// These functions expose the core's checks one at a time, going through the same argument
// converters as the writers. A value tried here thus reaches the core in the same form as in a
// real write, except in _validate_references, which has its own list reader.
void bind_fields(py::module_& mod) {
  mod.def(
      "_required_text",
      [](py::handle value, const std::string& field, std::size_t limit) {
        // The limit is keyword-only and unsigned, so a negative limit is refused by pybind11's
        // conversion and never reaches the core.
        return utf8_to_str(rg::_required_text(loose_arg(value), field, limit));
      },
      py::arg("value"), py::arg("field"), py::kw_only(), py::arg("limit"));
  mod.def(
      "_reference_ids",
      [](py::handle values, const std::string& field) {
        // The default cap of 257 applies here as well. Reading happens before the core call, so an
        // error raised by the caller's iterator comes ahead of the core's own checks on the items.
        const std::vector<std::string> ids = rg::_reference_ids(reference_items_arg(values), field);
        py::tuple out(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) out[i] = utf8_to_str(ids[i]);
        return out;
      },
      py::arg("values"), py::arg("field"));
  mod.def(
      "_run_row",
      [](py::handle connection, py::handle run_id) {
        auto db = borrow_host_connection(connection);
        // The row is copied into a dict before the borrowed handle goes out of scope, so the
        // host's result does not depend on it.
        return row_dict(rg::_run_row(db, loose_arg(run_id)));
      },
      py::arg("connection"), py::arg("run_id"));
  mod.def(
      "_validate_references",
      [](py::handle connection, py::handle ns, py::handle scope, py::handle knowledge_refs,
         py::handle evidence_record_ids) {
        // Unlike reference_items_arg this reads without a cap and does not turn odd items into
        // null: each item goes through text_arg under the name "reference". A plain str is walked
        // by character, so "ab" gives two references, "a" and "b".
        auto as_list = [](py::handle items) {
          std::vector<std::string> out;
          // The reinterpret cast checks nothing; it is starting the loop that raises the host's
          // TypeError when the object cannot be iterated.
          for (py::handle item : py::reinterpret_borrow<py::iterable>(items))
            out.push_back(text_arg("reference", item));
          return out;
        };
        // Both lists are drawn before the connection is borrowed, knowledge first. A failure in a
        // list is therefore reported ahead of an unusable connection.
        const std::vector<std::string> knowledge = as_list(knowledge_refs);
        const std::vector<std::string> evidence = as_list(evidence_record_ids);
        auto db = borrow_host_connection(connection);
        rg::_validate_references(db, rg::_param(loose_arg(ns)), rg::_param(loose_arg(scope)), knowledge, evidence);
      },
      py::arg("connection"), py::kw_only(), py::arg("ns"), py::arg("scope"), py::arg("knowledge_refs"),
      py::arg("evidence_record_ids"));
}

}  // namespace

// The writers' requests from host arguments, shared by the connection-level
// functions and the store's methods.
rg::NodeRequest node_request(py::handle run_id, py::handle kind, py::handle summary, py::handle confidence,
                             py::handle agent_id, py::handle operation, py::handle knowledge_refs,
                             py::handle evidence_record_ids, py::handle node_id, py::handle created_at) {
  // The assignments run in order, and that order decides which host exception the caller sees when
  // several arguments are bad. A confidence of [] fails in float() before knowledge_refs is
  // iterated at all. What the loose fields may hold is left for the core to judge.
  rg::NodeRequest r;
  r.run_id = loose_arg(run_id);
  r.kind = word_arg(kind);
  r.summary = loose_arg(summary);
  r.confidence = confidence_arg(confidence);
  r.agent_id = loose_arg(agent_id);
  r.operation = loose_arg(operation);
  // A generator passed as references is used up here. The request then holds plain values, and the
  // later steps do not go back to the caller's iterable.
  r.knowledge_refs = reference_items_arg(knowledge_refs);
  r.evidence_record_ids = reference_items_arg(evidence_record_ids);
  r.node_id = loose_arg(node_id);
  r.created_at = loose_arg(created_at);
  return r;
}

// Only the relation is reduced to text. The ids go in loosely, so a UUID object given as
// src_node_id arrives as a marker map and not as its text, while an enum member given as relation
// arrives as its str().
rg::EdgeRequest edge_request(py::handle run_id, py::handle src_node_id, py::handle relation, py::handle dst_node_id,
                             py::handle agent_id, py::handle edge_id, py::handle created_at) {
  rg::EdgeRequest r;
  r.run_id = loose_arg(run_id);
  r.src_node_id = loose_arg(src_node_id);
  r.relation = word_arg(relation);
  r.dst_node_id = loose_arg(dst_node_id);
  r.agent_id = loose_arg(agent_id);
  r.edge_id = loose_arg(edge_id);
  r.created_at = loose_arg(created_at);
  return r;
}

// The status and the reason treat None differently: as a status it becomes the text "None", as a
// reason it stays null, so the core can still tell that no reason was given.
rg::TransitionRequest transition_request(py::handle node_id, py::handle status, py::handle reason, py::handle actor,
                                         py::handle created_at) {
  rg::TransitionRequest r;
  r.node_id = loose_arg(node_id);
  r.status = word_arg(status);
  r.reason = loose_arg(reason);
  r.actor = loose_arg(actor);
  r.created_at = loose_arg(created_at);
  return r;
}

// Two closed words, check_kind and verdict, become text; the rest keep their types for the core's
// checks. Callers that do not let the host choose the id or the time pass None for the last two
// parameters.
rg::VerificationRequest verification_request(py::handle run_id, py::handle subject_node_id, py::handle check_kind,
                                             py::handle check_ref, py::handle verdict, py::handle summary,
                                             py::handle result, py::handle exit_code, py::handle duration_ms,
                                             py::handle knowledge_refs, py::handle evidence_record_ids,
                                             py::handle agent_id, py::handle retry_of, py::handle verification_id,
                                             py::handle created_at) {
  rg::VerificationRequest r;
  r.run_id = loose_arg(run_id);
  r.subject_node_id = loose_arg(subject_node_id);
  r.check_kind = word_arg(check_kind);
  r.check_ref = loose_arg(check_ref);
  r.verdict = word_arg(verdict);
  r.summary = loose_arg(summary);
  // A dict or list result stays JSON-shaped if it converts as a whole. If from_python refuses any
  // part of it, the entire result becomes one marker map and not a partly converted structure.
  r.result = loose_arg(result);
  // A bool stays a bool, so an exit code of True is not quietly turned into 1 before the core
  // looks at its type.
  r.exit_code = loose_arg(exit_code);
  r.duration_ms = loose_arg(duration_ms);
  r.knowledge_refs = reference_items_arg(knowledge_refs);
  r.evidence_record_ids = reference_items_arg(evidence_record_ids);
  r.agent_id = loose_arg(agent_id);
  r.retry_of = loose_arg(retry_of);
  r.verification_id = loose_arg(verification_id);
  r.created_at = loose_arg(created_at);
  return r;
}

// This takes four reference lists, drawn in the order of the assignments with confidence converted
// after the first. An error from the iterator of verification_ids thus comes before a confidence
// that float() refuses.
rg::OutcomeRequest outcome_request(py::handle run_id, py::handle summary, py::handle verification_ids,
                                   py::handle confidence, py::handle knowledge_refs, py::handle evidence_record_ids,
                                   py::handle supporting_node_ids, py::handle agent_id, py::handle created_at) {
  rg::OutcomeRequest r;
  r.run_id = loose_arg(run_id);
  r.summary = loose_arg(summary);
  // This list has its own smaller cap: of 100 ids, 65 are kept, where the other three lists would
  // keep all 100.
  r.verification_ids = reference_items_arg(verification_ids, 65);
  r.confidence = confidence_arg(confidence);
  r.knowledge_refs = reference_items_arg(knowledge_refs);
  r.evidence_record_ids = reference_items_arg(evidence_record_ids);
  r.supporting_node_ids = reference_items_arg(supporting_node_ids);
  r.agent_id = loose_arg(agent_id);
  r.created_at = loose_arg(created_at);
  return r;
}

namespace {

// These writers work on the caller's connection with the GIL held throughout. Only
// add_reasoning_node calls _begin_write here before converting its arguments; the edge and
// transition writers convert first and go straight to the core function.
void bind_writers(py::module_& mod) {
  mod.def(
      "add_reasoning_node",
      [](py::handle connection, py::handle run_id, py::handle kind, py::handle summary, py::handle confidence,
         py::handle agent_id, py::handle operation, py::handle knowledge_refs, py::handle evidence_record_ids,
         py::handle node_id, py::handle created_at) {
        auto db = borrow_host_connection(connection);
        // The transaction comes first, before any argument is looked at.
        rg::_begin_write(db);
        // If a conversion raises here, for instance on a confidence that float() refuses, the
        // exception leaves with the transaction already begun, and ending it is up to the caller.
        const rg::NodeRequest r = node_request(run_id, kind, summary, confidence, agent_id, operation, knowledge_refs,
            evidence_record_ids, node_id, created_at);
        return to_python(rg::add_reasoning_node(db, r));
      },
      py::arg("connection"), py::kw_only(), py::arg("run_id"), py::arg("kind"), py::arg("summary"),
      py::arg("confidence") = py::none(), py::arg("agent_id") = py::none(), py::arg("operation") = py::none(),
      py::arg("knowledge_refs") = py::tuple(), py::arg("evidence_record_ids") = py::tuple(),
      py::arg("node_id") = py::none(), py::arg("created_at") = py::none(),
      "Appends a node with its first status \"open\" (never commits); returns the node with its history.");
  mod.def(
      "add_reasoning_edge",
      [](py::handle connection, py::handle run_id, py::handle src_node_id, py::handle relation,
         py::handle dst_node_id, py::handle agent_id, py::handle edge_id, py::handle created_at) {
        auto db = borrow_host_connection(connection);
        // Conversion comes first in this writer, so an error raised by an argument surfaces before
        // the core function is entered.
        const rg::EdgeRequest r = edge_request(run_id, src_node_id, relation, dst_node_id, agent_id, edge_id,
            created_at);
        return to_python(rg::add_reasoning_edge(db, r));
      },
      py::arg("connection"), py::kw_only(), py::arg("run_id"), py::arg("src_node_id"), py::arg("relation"),
      py::arg("dst_node_id"), py::arg("agent_id") = py::none(), py::arg("edge_id") = py::none(),
      py::arg("created_at") = py::none(),
      "Appends a typed edge between two nodes of the run (never commits); returns the edge dictionary.");
  mod.def(
      "transition_reasoning_node",
      [](py::handle connection, py::handle node_id, py::handle status, py::handle reason, py::handle actor,
         py::handle created_at) {
        auto db = borrow_host_connection(connection);
        // As with the edge writer, the whole request is built before the core function runs.
        const rg::TransitionRequest r = transition_request(node_id, status, reason, actor, created_at);
        return to_python(rg::transition_reasoning_node(db, r));
      },
      py::arg("connection"), py::kw_only(), py::arg("node_id"), py::arg("status"), py::arg("reason") = py::none(),
      py::arg("actor") = py::none(), py::arg("created_at") = py::none(),
      "Moves a node along the status map (never commits); returns the new state dictionary.");
}

// Both writers follow the order of add_reasoning_node: borrow the handle, begin the write, convert
// the arguments, call the core. Moving the conversion up would change which error a caller gets
// when both the transaction and an argument fail.
void bind_verifications(py::module_& mod) {
  mod.def(
      "record_reasoning_verification",
      [](py::handle connection, py::handle run_id, py::handle subject_node_id, py::handle check_kind,
         py::handle check_ref, py::handle verdict, py::handle summary, py::handle result, py::handle exit_code,
         py::handle duration_ms, py::handle knowledge_refs, py::handle evidence_record_ids, py::handle agent_id,
         py::handle retry_of, py::handle verification_id, py::handle created_at) {
        auto db = borrow_host_connection(connection);
        // Once this has succeeded, a failing conversion below leaves the transaction to the
        // caller, who rolls it back or goes on using it.
        rg::_begin_write(db);
        const rg::VerificationRequest r = verification_request(run_id, subject_node_id, check_kind, check_ref,
            verdict, summary, result, exit_code, duration_ms, knowledge_refs, evidence_record_ids, agent_id, retry_of,
            verification_id, created_at);
        return to_python(rg::record_reasoning_verification(db, r));
      },
      py::arg("connection"), py::kw_only(), py::arg("run_id"), py::arg("subject_node_id"), py::arg("check_kind"),
      py::arg("check_ref"), py::arg("verdict"), py::arg("summary"), py::arg("result") = py::none(),
      py::arg("exit_code") = py::none(), py::arg("duration_ms") = py::none(), py::arg("knowledge_refs") = py::tuple(),
      py::arg("evidence_record_ids") = py::tuple(), py::arg("agent_id") = py::none(), py::arg("retry_of") = py::none(),
      py::arg("verification_id") = py::none(), py::arg("created_at") = py::none(),
      "Appends one verification of a node (never commits); returns its full dictionary.");
  mod.def(
      "finalize_verified_reasoning_outcome",
      [](py::handle connection, py::handle run_id, py::handle summary, py::handle verification_ids,
         py::handle confidence, py::handle knowledge_refs, py::handle evidence_record_ids,
         py::handle supporting_node_ids, py::handle agent_id, py::handle created_at) {
        auto db = borrow_host_connection(connection);
        // SQLite admits one writer at a time. With the immediate transaction begun first, the
        // verifications the core reads cannot be changed by another connection before the outcome
        // that rests on them is written.
        rg::_begin_write(db);
        const rg::OutcomeRequest r = outcome_request(run_id, summary, verification_ids, confidence, knowledge_refs,
            evidence_record_ids, supporting_node_ids, agent_id, created_at);
        return to_python(rg::finalize_verified_reasoning_outcome(db, r));
      },
      py::arg("connection"), py::kw_only(), py::arg("run_id"), py::arg("summary"), py::arg("verification_ids"),
      py::arg("confidence") = py::none(), py::arg("knowledge_refs") = py::tuple(),
      py::arg("evidence_record_ids") = py::tuple(), py::arg("supporting_node_ids") = py::tuple(),
      py::arg("agent_id") = py::none(), py::arg("created_at") = py::none(),
      "Writes an outcome node backed by current passed verifications, links and accepts it (never commits).");
}

template <class F>
auto nogil(F&& f) {
  // The guard takes the GIL back when the scope ends, by return or by exception. Until then the
  // callback must not touch a Python object, so callers convert arguments before it and results
  // after it.
  py::gil_scoped_release release;
  return f();
}

// SQLiteStore's reasoning-run methods, added to the class the storage module
// defines (bound before this module). Every argument is converted while the
// GIL is held; the store's work runs without it.
void bind_store_methods(py::module_& root) {
  namespace st = vesk::storage;
  auto storage = submodule(root, "storage");
  // The borrow cast does not check the type, so the class and its shared_ptr holder named here
  // must match the ones the storage module used. If the class is not bound yet, the attribute
  // lookup fails and so does the import.
  auto cls = py::reinterpret_borrow<py::class_<st::SQLiteStore, std::shared_ptr<st::SQLiteStore>>>(
      storage.attr("SQLiteStore"));
  cls.def(
      "add_reasoning_node",
      [](st::SQLiteStore& s, py::handle run_id, py::handle kind, py::handle summary, py::handle confidence,
         py::handle agent_id, py::handle operation, py::handle knowledge_refs, py::handle evidence_record_ids,
         py::handle node_id, py::handle created_at) {
        // No transaction step appears here, unlike in the connection-level function of the same
        // name. A failed conversion ends the call before the store is asked to do anything.
        const rg::NodeRequest r = node_request(run_id, kind, summary, confidence, agent_id, operation, knowledge_refs,
            evidence_record_ids, node_id, created_at);
        // The lambda returns a plain C++ Value. By the time to_python builds host objects from it,
        // the guard is gone and the GIL is held again.
        return to_python(nogil([&] { return s.add_reasoning_node(r); }));
      },
      py::kw_only(), py::arg("run_id"), py::arg("kind"), py::arg("summary"), py::arg("confidence") = py::none(),
      py::arg("agent_id") = py::none(), py::arg("operation") = py::none(), py::arg("knowledge_refs") = py::tuple(),
      py::arg("evidence_record_ids") = py::tuple(), py::arg("node_id") = py::none(),
      py::arg("created_at") = py::none(), "Appends a reasoning node and commits; returns the node with its history.");
  cls.def(
      "create_reasoning_run",
      [](st::SQLiteStore& s, py::handle objective, py::handle ns, py::handle scope, py::handle agent_id,
         py::handle model, py::handle provider) {
        // The objective goes to the core loosely, while the other arguments become text here
        // through text_arg or optional_text_arg. A refused ns is therefore reported before the
        // core looks at the objective.
        const Value text = loose_arg(objective);
        const std::string n = text_arg("ns", ns);
        const std::string sc = text_arg("scope", scope);
        const auto a = optional_text_arg("agent_id", agent_id);
        const auto m = optional_text_arg("model", model);
        const auto p = optional_text_arg("provider", provider);
        // All captures are C++ values by now, so the lambda can run without the GIL. Both halves
        // of the pair are turned into host objects only after it is back.
        auto pair = nogil([&] { return s.create_reasoning_run(text, n, sc, a, m, p); });
        return py::make_tuple(to_python(pair.first), to_python(pair.second));
      },
      py::kw_only(), py::arg("objective"), py::arg("ns") = "local.reasoning", py::arg("scope") = "thread",
      py::arg("agent_id") = py::none(), py::arg("model") = py::none(), py::arg("provider") = py::none(),
      "Creates a workspace run and its objective node in one transaction; returns (run, objective node).");
  cls.def(
      "add_reasoning_edge",
      [](st::SQLiteStore& s, py::handle run_id, py::handle src_node_id, py::handle relation, py::handle dst_node_id,
         py::handle agent_id, py::handle edge_id, py::handle created_at) {
        // The request is complete before the GIL is released, because the converters read Python
        // objects.
        const rg::EdgeRequest r = edge_request(run_id, src_node_id, relation, dst_node_id, agent_id, edge_id,
            created_at);
        return to_python(nogil([&] { return s.add_reasoning_edge(r); }));
      },
      py::kw_only(), py::arg("run_id"), py::arg("src_node_id"), py::arg("relation"), py::arg("dst_node_id"),
      py::arg("agent_id") = py::none(), py::arg("edge_id") = py::none(), py::arg("created_at") = py::none(),
      "Appends a reasoning edge and commits; returns the edge dictionary.");
  cls.def(
      "transition_reasoning_node",
      [](st::SQLiteStore& s, py::handle node_id, py::handle status, py::handle reason, py::handle actor,
         py::handle created_at) {
        // The status is already text and the other fields are plain Values here, so the store call
        // needs nothing from the interpreter.
        const rg::TransitionRequest r = transition_request(node_id, status, reason, actor, created_at);
        return to_python(nogil([&] { return s.transition_reasoning_node(r); }));
      },
      py::kw_only(), py::arg("node_id"), py::arg("status"), py::arg("reason") = py::none(),
      py::arg("actor") = py::none(), py::arg("created_at") = py::none(),
      "Moves a reasoning node to a new status and commits; returns the state dictionary.");
  cls.def(
      "reasoning_node",
      [](st::SQLiteStore& s, py::handle node_id, py::handle include_history) {
        const Value id = loose_arg(node_id);
        // Any object works as the flag through its truth value: 0 and "" leave the history out, 1
        // and "x" include it. The call gives -1 when the object's own truth test raises, and the
        // pending error is then rethrown before the store is asked.
        const int history = PyObject_IsTrue(include_history.ptr());
        if (history < 0) throw py::error_already_set();
        return to_python(nogil([&] { return s.reasoning_node(id, history == 1); }));
      },
      py::arg("node_id"), py::kw_only(), py::arg("include_history") = true,
      "The reasoning node dictionary (with its status history unless include_history is false).");
  cls.def(
      "record_reasoning_verification",
      [](st::SQLiteStore& s, py::handle run_id, py::handle subject_node_id, py::handle check_kind,
         py::handle check_ref, py::handle verdict, py::handle summary, py::handle result, py::handle exit_code,
         py::handle duration_ms, py::handle knowledge_refs, py::handle evidence_record_ids, py::handle agent_id,
         py::handle retry_of) {
        // The store's method has no verification_id or created_at parameter. It passes None for
        // both, so the core sees them as not given.
        const rg::VerificationRequest r = verification_request(run_id, subject_node_id, check_kind, check_ref,
            verdict, summary, result, exit_code, duration_ms, knowledge_refs, evidence_record_ids, agent_id, retry_of,
            py::none(), py::none());
        return to_python(nogil([&] { return s.record_reasoning_verification(r); }));
      },
      py::kw_only(), py::arg("run_id"), py::arg("subject_node_id"), py::arg("check_kind"), py::arg("check_ref"),
      py::arg("verdict"), py::arg("summary"), py::arg("result") = py::none(), py::arg("exit_code") = py::none(),
      py::arg("duration_ms") = py::none(), py::arg("knowledge_refs") = py::tuple(),
      py::arg("evidence_record_ids") = py::tuple(), py::arg("agent_id") = py::none(),
      py::arg("retry_of") = py::none(), "Records one verification of a node and commits; returns its dictionary.");
  cls.def(
      "reasoning_verification",
      [](st::SQLiteStore& s, py::handle verification_id) {
        // The id is converted into a local outside the lambda, since loose_arg needs the GIL that
        // the lambda runs without.
        const Value id = loose_arg(verification_id);
        return to_python(nogil([&] { return s.reasoning_verification(id); }));
      },
      py::arg("verification_id"), "The full verification dictionary.");
  cls.def(
      "reasoning_graph",
      [](st::SQLiteStore& s, py::handle run_id) {
        const Value id = loose_arg(run_id);
        return to_python(nogil([&] { return s.reasoning_graph(id); }));
      },
      py::arg("run_id"), "The run's whole reasoning ledger.");
  cls.def(
      "reasoning_verifications",
      [](st::SQLiteStore& s, py::handle run_id, py::handle limit, py::handle after) {
        // The limit and the cursor keep their host types, so a limit of "5" or True reaches the
        // store as text or bool and not as a number made up here.
        const Value id = loose_arg(run_id);
        const Value page = loose_arg(limit);
        const Value cursor = loose_arg(after);
        return to_python(nogil([&] { return s.reasoning_verifications(id, page, cursor); }));
      },
      py::kw_only(), py::arg("run_id"), py::arg("limit") = 100, py::arg("after") = py::none(),
      "A page of the run's verifications in seq order after the cursor `after`.");
  cls.def(
      "finalize_verified_reasoning_outcome",
      [](st::SQLiteStore& s, py::handle run_id, py::handle summary, py::handle verification_ids,
         py::handle confidence, py::handle knowledge_refs, py::handle evidence_record_ids,
         py::handle supporting_node_ids, py::handle agent_id) {
        // The time is passed as None because this method offers no created_at, unlike the
        // connection-level function.
        const rg::OutcomeRequest r = outcome_request(run_id, summary, verification_ids, confidence, knowledge_refs,
            evidence_record_ids, supporting_node_ids, agent_id, py::none());
        return to_python(nogil([&] { return s.finalize_verified_reasoning_outcome(r); }));
      },
      py::kw_only(), py::arg("run_id"), py::arg("summary"), py::arg("verification_ids"),
      py::arg("confidence") = py::none(), py::arg("knowledge_refs") = py::tuple(),
      py::arg("evidence_record_ids") = py::tuple(), py::arg("supporting_node_ids") = py::tuple(),
      py::arg("agent_id") = py::none(),
      "Writes, links and accepts an outcome backed by current passed verifications, and commits.");
}

// The store methods take the root module and not the new submodule, because the class they extend
// lives in the storage submodule. That module must have been bound before this function runs.
void bind(py::module_& root) {
  auto mod = submodule(root, "reasoning_graph");
  bind_vocabulary(mod);
  bind_schema(mod);
  bind_fields(mod);
  bind_writers(mod);
  bind_verifications(mod);
  bind_store_methods(root);
}

}  // namespace

// The reading side registers under this same name and adds its functions to the same submodule. A
// function name must not be used in both places: pybind11 would chain the second definition as an
// overload and not replace the first.
VESK_BINDING("reasoning_graph", bind);

}  // namespace vesk::binding::reasoning_graph

// SQLiteStore's artifact, projection, benchmark-run, surface-registry and
// learning-log methods on the host: arguments are checked and converted with
// the GIL held, the store's work runs with it released, and results come
// back as new dict/list objects.
#include <pybind11/stl.h>

#include "binding/bind_workspace.hpp"
#include "binding/convert.hpp"
#include "binding/storage/store.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/storage/store.hpp"

namespace vesk::binding::storage {
namespace {

namespace st = vesk::storage;
using vesk::py::Value;
using vesk::sqlite::SqlValue;
using Store = st::SQLiteStore;

// Adds a method to a class that has already been created, much as class_::def does for a class
// under construction. `extra` carries the py::arg entries that give the parameters their names and
// defaults, and the kw_only marks.
template <class F, class... Extra>
void method(py::handle cls, const char* name, F&& f, const char* doc, const Extra&... extra) {
  // is_method makes the first parameter `self`. The sibling is whatever the class already has
  // under this name, or None at the first binding; a pybind11 function found there is extended
  // with an overload instead of being lost.
  py::cpp_function fn(std::forward<F>(f), py::name(name), py::is_method(cls),
                      py::sibling(py::getattr(cls, name, py::none())), extra..., doc);
  py::setattr(cls, name, fn);
}

// None passes as null; any other object as its JSON value.
Value optional_value(py::handle obj) { return obj.is_none() ? Value(nullptr) : from_python(obj); }
// Differs from optional_value in what it accepts: anything other than None has to convert as a
// mapping, so a list is refused here but not there.
Value optional_mapping(py::handle obj) { return obj.is_none() ? Value(nullptr) : mapping_from_python(obj); }

// The arguments the surface registry requires to be mappings are checked by
// their host type before they are converted, so that any other object (bytes,
// a set) is refused as a text or a number is, with the registry's TypeError
// "<name> must be a mapping, not <type>", rather than with a conversion error.
std::atomic<PyObject*> g_mapping_abc{nullptr};

// A dict is recognised at once; other types are tested against collections.abc.Mapping, so a
// ChainMap or a mappingproxy also counts.
bool is_mapping(py::handle obj) {
  if (PyDict_Check(obj.ptr())) return true;
  PyObject* mapping_abc = kept_module_attr(g_mapping_abc, "collections.abc", "Mapping");
  const int is = PyObject_IsInstance(obj.ptr(), mapping_abc);
  // An isinstance test against an abstract base class can run Python code and raise. A negative
  // result means that an error is pending, and it must not be read as true.
  if (is < 0) throw py::error_already_set();
  return is != 0;
}
Value required_mapping(const char* name, py::handle obj) {
  // The check comes before the conversion so that the message can name the argument: passing 5 as
  // `artifact` gives "artifact must be a mapping, not int".
  if (!is_mapping(obj)) throw vesk::py::TypeError(std::string(name) + " must be a mapping, not " + py_type_name(obj));
  return mapping_from_python(obj);
}
// Surface metadata: None and other empty values stand for none, as the
// registry reads them; anything else must be a mapping.
Value surface_metadata(py::handle obj) {
  // An empty dict is caught here and stays an empty mapping. The falsy values handled below, such
  // as "", 0 and [], become null instead.
  if (obj.is_none() || is_mapping(obj)) return optional_mapping(obj);
  if (!truth(obj)) return nullptr;
  throw vesk::py::TypeError("metadata must be a mapping, not " + py_type_name(obj));
}

// list(obj) with each item as its JSON value.
std::vector<Value> value_list(py::handle obj) {
  std::vector<Value> out;
  // Any iterable will do, and a generator is used up. The borrow itself checks nothing; an object
  // that cannot be iterated, None included, raises TypeError when the loop starts.
  for (py::handle item : py::reinterpret_borrow<py::iterable>(obj)) out.push_back(from_python(item));
  return out;
}

std::optional<std::vector<Value>> optional_list(py::handle obj) {
  // None gives an absent list and [] a present but empty one, so the store receives the two as
  // different values.
  if (obj.is_none()) return std::nullopt;
  return value_list(obj);
}

// int(obj), a fraction dropped; None as absent.
std::optional<std::int64_t> optional_int(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  // Follows Python's int(): 2.9 becomes 2, -2.9 becomes -2 and the text "7" becomes 7, while "x"
  // raises ValueError. The null check must come before int64_of uses the result.
  py::object n = py::reinterpret_steal<py::object>(PyNumber_Long(obj.ptr()));
  if (!n) throw py::error_already_set();
  return int64_of(n);
}

std::optional<double> optional_float(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  // Converts as Python's float() does, so 1 becomes 1.0 and the text "0.5" becomes 0.5; what
  // float() refuses raises here.
  return py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(obj)));
}

std::optional<bool> optional_truth(py::handle obj) {
  // There are three outcomes: None is absent, while False is a value of its own. A filter of False
  // is therefore not the same as no filter.
  if (obj.is_none()) return std::nullopt;
  return truth(obj);
}

// The status filter of the proposal listings is not checked: it is compared
// with each proposal's latest status, a text, so a value that is neither
// None nor a text matches nothing (rather than raising).
bool status_can_match(py::handle status) { return status.is_none() || PyUnicode_Check(status.ptr()); }

// A required text whose falsy values (None, "") are refused by the store's
// own check; "" stands for them.
std::string required_text(const char* name, py::handle obj) {
  // Other falsy values, such as 0 or [], also become "" without passing through text_arg; a truthy
  // value that is not a text, such as 5, does go to text_arg.
  return truth(obj) ? text_arg(name, obj) : std::string();
}

// The parameters are plain handles, so pybind11 accepts any object and the converters in each body
// decide what is refused and how. Each body first turns its arguments into C++ values, because the
// function given to `nogil` must not touch a Python object.
void bind_artifacts(py::handle cls) {
  method(
      cls, "write_machine_artifact",
      [](Store& s, py::handle source_type, py::handle source_id, py::handle artifact, py::handle roundtrip_ok,
         py::handle metadata) {
        const SqlValue type = sql_param(source_type, 2), id = sql_param(source_id, 3);
        // The artifact goes straight to mapping_from_python, without the named check that
        // required_mapping makes for surfaces, so a wrong type is reported by the conversion
        // itself.
        const Value a = mapping_from_python(artifact), m = optional_mapping(metadata);
        // Read by Python truth, so 1 and any non-empty text count as true. It is evaluated here
        // because a `__bool__` written in Python needs the GIL.
        const bool ok = truth(roundtrip_ok);
        // The new id comes out of `nogil` as C++ text, and the Python str is made only after the
        // GIL is held again. The other methods here build their Python results in the same order.
        return utf8_to_str(nogil([&] { return s.write_machine_artifact(type, id, a, ok, m); }));
      },
      "Stores a machine-text artifact and returns its new \"mx:\" id.", py::arg("source_type"),
      py::arg("source_id"), py::arg("artifact"), py::arg("roundtrip_ok"), py::arg("metadata") = py::none());
  method(
      cls, "read_machine_artifact",
      [](Store& s, py::handle artifact_id) {
        // The id is copied into a C++ string, so the lookup does not depend on the Python object
        // while the GIL is released.
        const std::string id = text_arg("artifact_id", artifact_id);
        return to_python(nogil([&] { return s.read_machine_artifact(id); }));
      },
      "The artifact's 18-key mapping; KeyError(artifact_id) when absent.", py::arg("artifact_id"));
  method(
      cls, "write_projection",
      [](Store& s, py::handle record_id, py::handle kind, py::handle text, py::handle tokenizer,
         py::handle token_count, py::handle metadata) {
        const SqlValue r = sql_param(record_id, 2), k = sql_param(kind, 3), t = sql_param(text, 4),
                       tok = sql_param(tokenizer, 5), n = sql_param(token_count, 6);
        // Any JSON value is accepted as metadata here, not only a mapping as in
        // write_machine_artifact.
        const Value m = optional_value(metadata);
        return utf8_to_str(nogil([&] { return s.write_projection(r, k, t, tok, n, m); }));
      },
      "Replaces the projection of (record_id, projection_kind); returns its new \"px:\" id.", py::arg("record_id"),
      py::arg("projection_kind"), py::arg("projection_text"), py::arg("tokenizer") = py::none(),
      py::arg("token_count") = py::none(), py::arg("metadata") = py::none());
  method(
      cls, "read_projections",
      [](Store& s, py::handle record_id, py::handle kind) {
        // Each filter is converted on its own and None leaves it absent, so a caller can give
        // either one, both or neither.
        const auto r = optional_text_arg("record_id", record_id);
        const auto k = optional_text_arg("projection_kind", kind);
        return to_python(nogil([&] { return s.read_projections(r, k); }));
      },
      "Projections, newest first, filtered by each argument given.", py::arg("record_id") = py::none(),
      py::arg("projection_kind") = py::none());
  method(
      cls, "write_benchmark_run",
      [](Store& s, py::handle report) {
        // The whole report is converted up front, and its shape is not checked here; a report that
        // lacks something is left to the store's method to judge.
        const Value r = from_python(report);
        return utf8_to_str(nogil([&] { return s.write_benchmark_run(r); }));
      },
      "Stores a VESK-BENCH/1 report with its cases; returns the run id.", py::arg("report"));
  method(
      cls, "read_benchmark_run",
      [](Store& s, py::handle run_id) {
        const std::string id = text_arg("run_id", run_id);
        return to_python(nogil([&] { return s.read_benchmark_run(id); }));
      },
      "The stored report; KeyError \"Benchmark run not found: <id>\".", py::arg("run_id"));
  method(
      cls, "list_benchmark_runs",
      [](Store& s, py::handle limit) {
        // The limit is passed on as an SQL value and not through optional_int, so no fraction is
        // dropped at this point as it is in the learning-log listings.
        const SqlValue l = sql_param(limit, 1);
        return to_python(nogil([&] { return s.list_benchmark_runs(l); }));
      },
      "The latest runs in brief, newest first.", py::arg("limit") = 10);
}

void bind_surfaces(py::handle cls) {
  method(
      cls, "write_surface_artifact",
      [](Store& s, py::handle artifact, py::handle source_ref, py::handle source_sha256,
         py::handle verification_status, py::handle import_status, py::handle metadata) {
        // Both mappings are checked before any text argument, the artifact first. When several
        // arguments are wrong, the error raised is therefore the one about `artifact`.
        const Value a = required_mapping("artifact", artifact), m = surface_metadata(metadata);
        const auto ref = optional_text_arg("source_ref", source_ref);
        const auto sha = optional_text_arg("source_sha256", source_sha256);
        // These two are plain texts, not optional ones: leaving them out yields the defaults
        // "PASS" and "not_imported". In update_surface_artifact_state the same names default to
        // None and are passed on as absent.
        const std::string v = text_arg("verification_status", verification_status);
        const std::string i = text_arg("import_status", import_status);
        return to_python(nogil([&] { return s.write_surface_artifact(a, ref, sha, v, i, m); }));
      },
      "Registers a surface file (by its checked SHA-256) and returns the stored row.", py::arg("artifact"),
      py::kw_only(), py::arg("source_ref") = py::none(), py::arg("source_sha256") = py::none(),
      py::arg("verification_status") = "PASS", py::arg("import_status") = "not_imported",
      py::arg("metadata") = py::none());
  method(
      cls, "read_surface_artifact",
      [](Store& s, py::handle surface_ref) {
        const std::string ref = text_arg("surface_ref", surface_ref);
        return to_python(nogil([&] { return s.read_surface_artifact(ref); }));
      },
      "The surface row by surface id or file path; KeyError(surface_ref) when absent.", py::arg("surface_ref"));
  method(
      cls, "list_surface_artifacts",
      [](Store& s, py::handle limit) {
        // Handled as in list_benchmark_runs: the limit reaches the store as an SQL value.
        const SqlValue l = sql_param(limit, 1);
        return to_python(nogil([&] { return s.list_surface_artifacts(l); }));
      },
      "Surface rows, most recently updated first.", py::arg("limit") = 20);
  method(
      cls, "update_surface_import_status",
      [](Store& s, py::handle surface_ref, py::handle import_status) {
        // Both texts are converted before the store is called, so an argument refused here leaves
        // the row untouched.
        const std::string ref = text_arg("surface_ref", surface_ref);
        const std::string status = text_arg("import_status", import_status);
        return to_python(nogil([&] { return s.update_surface_import_status(ref, status); }));
      },
      "Sets the import status; returns the row after the change.", py::arg("surface_ref"), py::arg("import_status"));
  method(
      cls, "update_surface_artifact_state",
      [](Store& s, py::handle surface_ref, py::handle artifact_path, py::handle verification_status,
         py::handle query_status, py::handle import_status, py::handle metadata) {
        const std::string ref = text_arg("surface_ref", surface_ref);
        // An argument left out arrives as an absent value, which is how the store can tell "leave
        // as it is" from a new value.
        const auto path = optional_text_arg("artifact_path", artifact_path);
        const auto v = optional_text_arg("verification_status", verification_status);
        const auto q = optional_text_arg("query_status", query_status);
        const auto i = optional_text_arg("import_status", import_status);
        // None, "" and [] all arrive as null, while {} arrives as an empty mapping. A non-empty
        // value that is not a mapping raises TypeError before the store is called.
        const Value m = surface_metadata(metadata);
        return to_python(nogil([&] { return s.update_surface_artifact_state(ref, path, v, q, i, m); }));
      },
      "Updates the path, statuses and metadata keys given; returns the row after the change.",
      py::arg("surface_ref"), py::kw_only(), py::arg("artifact_path") = py::none(),
      py::arg("verification_status") = py::none(), py::arg("query_status") = py::none(),
      py::arg("import_status") = py::none(), py::arg("metadata") = py::none());
}

void bind_learning_log(py::handle cls) {
  method(
      cls, "write_retrieval_event",
      [](Store& s, py::handle run_id, py::handle query, py::handle candidate_ids, py::handle source_kind,
         py::handle ts, py::handle scope, py::handle ranks, py::handle scores, py::handle reasons,
         py::handle context_hash, py::handle gold_answer, py::handle gold_hit_ids, py::handle context_recall,
         py::handle judge_score, py::handle answer, py::handle source_ref, py::handle stale_source,
         py::handle extra) {
        Store::RetrievalEventRequest e;
        // Falsy values of these three texts travel on as "" and are refused only when the store
        // runs. Conversion errors from the arguments below are therefore raised first: with run_id
        // "" and candidate_ids None, the caller sees the TypeError about None.
        e.run_id = required_text("run_id", run_id);
        e.query = required_text("query", query);
        e.source_kind = required_text("source_kind", source_kind);
        // Unlike the lists below, this one is required, so None is an error and not an absent
        // list.
        e.candidate_ids = value_list(candidate_ids);
        e.ts = optional_text_arg("ts", ts);
        e.scope = optional_text_arg("scope", scope);
        // The lengths of ranks, scores and reasons are not compared with candidate_ids here.
        e.ranks = optional_list(ranks);
        e.scores = optional_list(scores);
        e.reasons = optional_list(reasons);
        e.context_hash = optional_text_arg("context_hash", context_hash);
        e.gold_answer = optional_text_arg("gold_answer", gold_answer);
        e.gold_hit_ids = optional_list(gold_hit_ids);
        e.context_recall = optional_float(context_recall);
        e.judge_score = optional_float(judge_score);
        e.answer = optional_text_arg("answer", answer);
        e.source_ref = optional_text_arg("source_ref", source_ref);
        // Python truth decides, so the text "no" counts as true; only falsy values such as False,
        // None, 0 or "" leave the mark off.
        e.stale_source = truth(stale_source);
        e.extra = optional_value(extra);
        // `e` is captured by reference, which holds because the call finishes before this function
        // returns. The id comes back as a C++ value and pybind11 converts it, so to_python is not
        // needed.
        return nogil([&] { return s.write_retrieval_event(e); });
      },
      "Appends one retrieval event (named arguments only) and returns its event_id.", py::kw_only(),
      py::arg("run_id"), py::arg("query"), py::arg("candidate_ids"), py::arg("source_kind"),
      py::arg("ts") = py::none(), py::arg("scope") = py::none(), py::arg("ranks") = py::none(),
      py::arg("scores") = py::none(), py::arg("reasons") = py::none(), py::arg("context_hash") = py::none(),
      py::arg("gold_answer") = py::none(), py::arg("gold_hit_ids") = py::none(),
      py::arg("context_recall") = py::none(), py::arg("judge_score") = py::none(), py::arg("answer") = py::none(),
      py::arg("source_ref") = py::none(), py::arg("stale_source") = false, py::arg("extra") = py::none());
  method(
      cls, "iter_retrieval_events",
      [](Store& s, py::handle run_id, py::handle scope, py::handle include_stale, py::handle limit) {
        // count_retrieval_events converts the same three filters in the same way. A change to one
        // has to be made in the other, or the count will no longer match the listing.
        const auto r = optional_text_arg("run_id", run_id), sc = optional_text_arg("scope", scope);
        const bool stale = truth(include_stale);
        // None means that no limit is passed on; otherwise int() rules apply, so 2.9 asks for 2
        // events.
        const auto l = optional_int(limit);
        // In spite of the method's name nothing is read lazily: the store gathers the events
        // first, and the Python objects are built from them once the GIL is back.
        return to_python(nogil([&] { return s.iter_retrieval_events(r, sc, stale, l); }));
      },
      "Retrieval events newest first, filtered by each argument given.", py::kw_only(),
      py::arg("run_id") = py::none(), py::arg("scope") = py::none(), py::arg("include_stale") = true,
      py::arg("limit") = py::none());
  method(
      cls, "count_retrieval_events",
      [](Store& s, py::handle run_id, py::handle scope, py::handle include_stale) {
        // No limit is taken here, so the count can be larger than the length of a limited listing
        // with the same filters.
        const auto r = optional_text_arg("run_id", run_id), sc = optional_text_arg("scope", scope);
        const bool stale = truth(include_stale);
        return nogil([&] { return s.count_retrieval_events(r, sc, stale); });
      },
      "The number of retrieval events under the same filters.", py::kw_only(), py::arg("run_id") = py::none(),
      py::arg("scope") = py::none(), py::arg("include_stale") = true);
  method(
      cls, "write_improvement_proposal",
      [](Store& s, py::handle kind, py::handle summary, py::handle rationale, py::handle evidence_event_ids,
         py::handle evidence_case_ids, py::handle proposed_change, py::handle holdout_violation,
         py::handle created_at, py::handle extra) {
        Store::ProposalRequest p;
        // These checks are made here, whereas write_retrieval_event leaves empty texts to the
        // store. Any falsy value, 0 included, gives "kind is required", and when both are missing
        // `kind` is the one reported.
        if (!truth(kind)) throw vesk::py::ValueError("kind is required");
        if (!truth(summary)) throw vesk::py::ValueError("summary is required");
        p.kind = text_arg("kind", kind);
        p.summary = text_arg("summary", summary);
        p.rationale = optional_text_arg("rationale", rationale);
        // None and [] stay distinct for both evidence lists: the first is absent, the second is
        // present and empty.
        p.evidence_event_ids = optional_list(evidence_event_ids);
        p.evidence_case_ids = optional_list(evidence_case_ids);
        p.proposed_change = optional_value(proposed_change);
        p.holdout_violation = truth(holdout_violation);
        p.created_at = optional_text_arg("created_at", created_at);
        p.extra = optional_value(extra);
        return nogil([&] { return s.write_improvement_proposal(p); });
      },
      "Writes a proposal with its first \"pending\" decision; returns the proposal_id.", py::kw_only(),
      py::arg("kind"), py::arg("summary"), py::arg("rationale") = py::none(),
      py::arg("evidence_event_ids") = py::none(), py::arg("evidence_case_ids") = py::none(),
      py::arg("proposed_change") = py::none(), py::arg("holdout_violation") = false,
      py::arg("created_at") = py::none(), py::arg("extra") = py::none());
  method(
      cls, "record_proposal_decision",
      [](Store& s, py::handle proposal_id, py::handle status, py::handle reason, py::handle actor, py::handle ts) {
        // A status that is not a text is refused as an unknown status and not as a wrong type: 3
        // gives "unknown status 3" and None gives "unknown status None". This comes first, so it
        // is reported even when proposal_id is wrong too.
        if (!PyUnicode_Check(status.ptr())) {
          throw vesk::py::ValueError("unknown status " + py::cast<std::string>(py::repr(status)));
        }
        // Only the type has been checked so far; whether the text names a known status is not
        // decided here.
        const std::string st = str_to_utf8(status);
        const std::int64_t id = int64_of(proposal_id);
        const auto r = optional_text_arg("reason", reason), a = optional_text_arg("actor", actor),
                   t = optional_text_arg("ts", ts);
        return nogil([&] { return s.record_proposal_decision(id, st, r, a, t); });
      },
      "Appends a decision to a proposal's trail; returns the decision_id.", py::kw_only(), py::arg("proposal_id"),
      py::arg("status"), py::arg("reason") = py::none(), py::arg("actor") = py::none(), py::arg("ts") = py::none());
  method(
      cls, "latest_proposal_status",
      [](Store& s, py::handle proposal_id) {
        // The id goes straight to int64_of, without the int() conversion that optional_int applies
        // to limits.
        const std::int64_t id = int64_of(proposal_id);
        return to_python(nogil([&] { return s.latest_proposal_status(id); }));
      },
      "The proposal's latest decision, or None.", py::arg("proposal_id"));
  method(
      cls, "iter_improvement_proposals",
      [](Store& s, py::handle kind, py::handle status, py::handle holdout_violation, py::handle limit) {
        // The other filters are converted before the status is looked at, so a limit of "x" raises
        // even when the status could not match anything.
        const auto k = optional_text_arg("kind", kind);
        const auto h = optional_truth(holdout_violation);
        const auto l = optional_int(limit);
        // A status of 3 returns [] without calling the store. The list is wrapped as py::object so
        // that both return statements have the same type, which the lambda's deduced return type
        // requires.
        if (!status_can_match(status)) return py::object(py::list());
        const auto st = optional_text_arg("status", status);
        return to_python(nogil([&] { return s.iter_improvement_proposals(k, st, h, l); }));
      },
      "Proposals newest first, filtered by kind, holdout mark and latest status before the limit.", py::kw_only(),
      py::arg("kind") = py::none(), py::arg("status") = py::none(), py::arg("holdout_violation") = py::none(),
      py::arg("limit") = py::none());
  method(
      cls, "count_improvement_proposals",
      [](Store& s, py::handle kind, py::handle status, py::handle holdout_violation) -> std::int64_t {
        // The conversions and their order mirror iter_improvement_proposals, so that both accept
        // and refuse the same filters. The limit is left out, since the count covers all matches.
        const auto k = optional_text_arg("kind", kind);
        const auto h = optional_truth(holdout_violation);
        // Matches the empty listing for such a status. The lambda names its return type because
        // this literal is an int while the store's count is 64-bit, and deduction would fail on
        // the two.
        if (!status_can_match(status)) return 0;
        const auto st = optional_text_arg("status", status);
        return nogil([&] { return s.count_improvement_proposals(k, st, h); });
      },
      "The number of proposals under the same filters.", py::kw_only(), py::arg("kind") = py::none(),
      py::arg("status") = py::none(), py::arg("holdout_violation") = py::none());
  method(
      cls, "iter_proposal_decisions",
      [](Store& s, py::handle proposal_id) {
        const std::int64_t id = int64_of(proposal_id);
        // The full trail is read before anything is returned, so decisions recorded later do not
        // appear in the result.
        return to_python(nogil([&] { return s.iter_proposal_decisions(id); }));
      },
      "Every decision of the proposal, oldest first.", py::arg("proposal_id"));
}

}  // namespace

// Must run after SQLiteStore has been bound into `mod`: the lookup of the class raises
// AttributeError otherwise. The three groups add methods under different names, so their order
// among themselves does not matter.
void bind_store_artifacts(py::module_& mod) {
  py::object cls = mod.attr("SQLiteStore");
  bind_artifacts(cls);
  bind_surfaces(cls);
  bind_learning_log(cls);
  mod.def(
      "_file_sha256",
      [](py::handle path) {
        // The path is turned into C++ text first, because the file is then read and hashed with
        // the GIL released; a large file does not hold up other Python threads.
        const std::string p = fs_path(path);
        return utf8_to_str(nogil([&] { return vesk::py::sha256_file_hex(p); }));
      },
      py::arg("path"), "The SHA-256 of a file's bytes (read in 1 MiB chunks) as 64 lower-case hex digits.");
  // The row-to-dictionary functions, for rows read through a host connection.
  for (auto entry : {std::pair{"_surface_artifact_row", &st::_surface_artifact_row},
                          std::pair{"_retrieval_event_row", &st::_retrieval_event_row},
                          std::pair{"_improvement_proposal_row", &st::_improvement_proposal_row},
                          std::pair{"_proposal_decision_row", &st::_proposal_decision_row}}) {
    // `fn` copies the function pointer into the lambda, since `entry` is gone after each turn of
    // the loop while the bound function lives on. One loop can serve all four because the
    // functions share a signature. The row is read and converted with the GIL held, as it belongs
    // to the host.
    mod.def(
        entry.first, [fn = entry.second](py::handle row) { return to_python(fn(workspace::row_from_python(row))); },
        py::arg("row"),
        "One row of its table, read by column name, as the store's dictionary of it.");
  }
}

}  // namespace vesk::binding::storage

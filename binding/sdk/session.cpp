// vesk_runtime.sdk: ReasoningSession and ReasonedRetrieval on the host side.
//
// Arguments cross as host values with their true types (the ledger's and
// the retrieval's checks decide on them in a fixed order); every store call
// and the whole retrieval run without the GIL. Results are the store's
// dictionaries as real dicts.
#include <pybind11/stl.h>

#include "binding/bind_mirl.hpp"
#include "binding/bind_models.hpp"
#include "binding/bind_retrieval_orchestrator.hpp"
#include "binding/bind_runtime.hpp"
#include "binding/convert.hpp"
#include "binding/reasoning_graph/ledger.hpp"
#include "binding/sdk/sdk.hpp"
#include "binding/lazy.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/retrieval_orchestrator/adapters.hpp"
#include "vesk_runtime/retrieval_orchestrator/graph_leg.hpp"
#include "vesk_runtime/sdk/reasoned_retrieval.hpp"

namespace vesk::binding::sdk {

namespace rg = vesk::reasoning_graph;
namespace ro = vesk::retrieval_orchestrator;
namespace core = vesk::sdk;
using vesk::binding::models::nogil;
using vesk::binding::reasoning_graph::loose_arg;
using vesk::binding::reasoning_graph::reference_items_arg;
using vesk::binding::reasoning_graph::word_arg;
using vesk::py::Value;

namespace {

// One slot shared by two places: bind_session puts the class's builder into it, and retrieve calls
// it to make its result, so bind_session has to run before a session can retrieve. The object is
// allocated and never deleted, so no destructor runs at process exit, when the interpreter may
// already be gone.
LazyAttr& reasoned_retrieval_class() {
  static LazyAttr* cls = new LazyAttr();  // lives as long as the interpreter
  return *cls;
}

// Touches only the C++ session behind the shared_ptr and no Python object, which is why the
// methods below may call it inside nogil. The reference is valid while the HostSession lives, and
// pybind11 keeps that alive for the length of a method call.
const core::ReasoningSession& session(const HostSession& self) { return *self.core; }

// to_dict() of a ReasonedRetrieval: the decision's own form and a shallow copy
// of the recorded retrieval.
py::dict reasoned_retrieval_dict(py::handle self) {
  py::dict out;
  // Delegates to the result's own to_dict, so an instance built by hand with some other object as
  // result raises AttributeError here if that object has no such method.
  out["retrieval"] = self.attr("result").attr("to_dict")();
  // dict(x) of the host makes a new dict; py::dict(x) of a dict would share it.
  out["reasoning"] = py::reinterpret_steal<py::object>(PyDict_Copy(py::dict(self.attr("reasoning")).ptr()));
  return out;
}

// The retrieval's surroundings on the host side: the Chroma leg opens its
// client through the host package, and the revision of any embedding model
// (native or host object) is read as the host reads it.
core::RetrievalEnvironment host_environment() {
  // Both callbacks capture nothing, so the returned environment depends on no local of this
  // function. They are called from inside the core's retrieval, which retrieve runs without the
  // GIL.
  core::RetrievalEnvironment env;
  env.orchestrator = [](vesk::runtime::VeskRuntime& runtime, const std::string& backend) {
    namespace ad = ro::adapters;
    // Only the exact name "chroma" is built here; any other backend name, known or not, goes to
    // the core's default builder, which decides what to do with it.
    if (backend != "chroma") return core::default_orchestrator(runtime, backend);
    const auto& store = runtime.store();
    auto chroma = std::make_shared<ad::ChromaSemanticAdapter>(
        store, runtime.embedding_model(), ".vesk_chroma", "vesk_hybrid", nullptr, false,
        &vesk::binding::retrieval_orchestrator::open_chroma_client);
    // Only the semantic leg differs on this path: the IR and graph adapters are SQLite ones over
    // the same store that was given to the Chroma adapter.
    return std::make_shared<ro::RetrievalOrchestrator>(std::make_shared<ad::SQLiteIRAdapter>(store), chroma,
                                                       std::make_shared<ad::SQLiteGraphAdapter>(store), backend);
  };
  env.embedding_revision = [](const vesk::models::ModelPtr& model) -> std::optional<std::string> {
    // The retrieval calls this from code that has released the GIL, while every line below handles
    // Python objects. The guard is declared first so that it is destroyed last, after host and
    // revision have dropped their references.
    py::gil_scoped_acquire gil;
    py::object host = vesk::binding::models::model_to_python(model);
    // A model without the attribute and one whose revision is None end the same way, as no
    // revision. Any other value is passed through str() below, so an integer revision 3 is
    // reported as "3".
    py::object revision = py::getattr(host, "revision", py::none());
    if (revision.is_none()) return std::nullopt;
    return str_to_utf8(py::str(revision));
  };
  return env;
}

}  // namespace

// Used by the SDK's start_reasoning and reasoning, which already hold a core session, so the run
// is not looked up again here. The session is taken by value and moved into shared ownership; a
// caller must read what it needs, such as the run id, before moving its session in.
py::object session_to_python(py::object runtime, py::object run_id, core::ReasoningSession s) {
  HostSession host{std::move(runtime), std::move(run_id), std::make_shared<core::ReasoningSession>(std::move(s))};
  // The cast needs HostSession to be registered with pybind11, so it fails if called before
  // bind_session has run. It also creates a Python object and so needs the GIL.
  return py::cast(std::move(host));
}

void bind_session(py::module_& mod) {
  auto cls = py::class_<HostSession>(
      mod, "ReasoningSession",
      "One reasoning run of the ledger: nodes, links, status moves, verifications, outcomes and recorded "
      "retrievals, each one store call with the run's id and agent filled in. The run is read once, when the "
      "session is made; objects of other runs are refused. Holds the runtime, never closes it.");
  cls.def(py::init([](py::object runtime, py::object run_id) {
            auto native = vesk::binding::runtime::runtime_from_python(runtime);
            // Tested before run_id is converted, so a call with both arguments wrong reports the
            // runtime.
            if (!native) throw vesk::py::TypeError("runtime must be a VeskRuntime");
            const Value id = loose_arg(run_id);
            // Constructing the core session reads the run from the store, so it happens without
            // the GIL; id was converted beforehand because reading a Python object needs it.
            auto s = nogil([&] { return std::make_shared<core::ReasoningSession>(native, id); });
            // Keeps the caller's own Python objects next to the core session, so _runtime and
            // run_id hand back the very objects that were passed in, and the runtime object stays
            // alive as long as the session does.
            return HostSession{runtime, run_id, std::move(s)};
          }),
          py::arg("runtime"), py::arg("run_id"));
  cls.def_property_readonly("_runtime", [](const HostSession& self) { return self.runtime; });
  cls.def_property_readonly("run_id", [](const HostSession& self) { return self.run_id; });
  cls.def_property_readonly("ns", [](const HostSession& self) { return utf8_to_str(self.core->ns()); });
  cls.def_property_readonly("scope", [](const HostSession& self) { return utf8_to_str(self.core->scope()); });
  cls.def_property_readonly("agent_id", [](const HostSession& self) { return to_python(self.core->agent_id()); });

  // The parameters here and below are plain handles, so pybind11 lets any object through and a
  // wrong type is judged by the conversion helpers or the core, not by pybind11's signature check.
  cls.def(
      "add_node",
      [](const HostSession& self, py::handle kind, py::handle summary, py::handle confidence, py::handle operation,
         py::handle knowledge_refs, py::handle evidence_refs) {
        // Stands in for the slots of node_request that this method has no parameter for. The slots
        // are positional and every argument is a Python handle, so the compiler is unlikely to
        // notice two swapped ones.
        py::none none;
        rg::NodeRequest r = vesk::binding::reasoning_graph::node_request(none, kind, summary, confidence, none, operation,
                                                                        knowledge_refs, evidence_refs, none, none);
        // The request is complete before the GIL is released, the store call runs without it, and
        // the result becomes Python objects only after nogil has returned. The other methods keep
        // this order too; converting inside the lambda would touch Python objects without the GIL.
        return to_python(nogil([&] { return session(self).add_node(std::move(r)); }));
      },
      py::arg("kind"), py::arg("summary"), py::kw_only(), py::arg("confidence") = py::none(),
      py::arg("operation") = py::none(), py::arg("knowledge_refs") = py::tuple(),
      py::arg("evidence_refs") = py::tuple(), "Appends a node to the run (status \"open\"); returns the node.");
  cls.def(
      "link",
      [](const HostSession& self, py::handle src_node_id, py::handle relation, py::handle dst_node_id) {
        // Declarators are initialised from left to right, so when several arguments are refused
        // the leftmost one decides the error. Written as arguments of one function call, the
        // conversions would have no fixed order.
        const Value src = loose_arg(src_node_id), rel = word_arg(relation), dst = loose_arg(dst_node_id);
        return to_python(nogil([&] { return session(self).link(src, rel, dst); }));
      },
      py::arg("src_node_id"), py::arg("relation"), py::arg("dst_node_id"),
      "Appends a typed edge between two nodes of the run; returns the edge.");
  cls.def(
      "transition",
      [](const HostSession& self, py::handle node_id, py::handle status, py::handle reason, py::handle actor) {
        // Reason and actor may be None and are passed on as such; the default for the actor is
        // chosen further down, not here.
        const Value id = loose_arg(node_id), st = word_arg(status), why = loose_arg(reason), who = loose_arg(actor);
        return to_python(nogil([&] { return session(self).transition(id, st, why, who); }));
      },
      py::arg("node_id"), py::arg("status"), py::kw_only(), py::arg("reason") = py::none(),
      py::arg("actor") = py::none(),
      "Moves a node of the run to a new status (the actor defaults to the run's agent); returns the state.");
  cls.def(
      "finalize",
      [](const HostSession& self, py::handle summary, py::handle confidence, py::handle knowledge_refs,
         py::handle evidence_refs, py::handle supporting_node_ids) {
        // Filled one statement at a time, so the arguments are converted, and refused, in the
        // order of the signature.
        core::FinalizeRequest r;
        r.summary = loose_arg(summary);
        r.confidence = vesk::binding::reasoning_graph::confidence_arg(confidence);
        r.knowledge_refs = reference_items_arg(knowledge_refs);
        r.evidence_refs = reference_items_arg(evidence_refs);
        // Passes the largest size_t as the second argument, where the two reference lists above
        // use the helper's default.
        r.supporting_node_ids = reference_items_arg(supporting_node_ids, SIZE_MAX);
        return to_python(nogil([&] { return session(self).finalize(r); }));
      },
      py::arg("summary"), py::kw_only(), py::arg("confidence") = py::none(), py::arg("knowledge_refs") = py::tuple(),
      py::arg("evidence_refs") = py::tuple(), py::arg("supporting_node_ids") = py::tuple(),
      "Adds an outcome node, links each supporting node to it and accepts it; returns the outcome with its "
      "history.\n\nNot atomic: every step commits on its own, so a failure after the first step leaves the "
      "outcome node in status \"open\" (and the links made so far) in the append-only ledger. "
      "finalize_verified() is the atomic form.");
  cls.def(
      "verify",
      [](const HostSession& self, py::handle subject_node_id, py::handle check_kind, py::handle check_ref,
         py::handle verdict, py::handle summary, py::handle result, py::handle exit_code, py::handle duration_ms,
         py::handle knowledge_refs, py::handle evidence_refs, py::handle retry_of) {
        py::none none;
        // The none slots are the first, the one between evidence_refs and retry_of, and the last
        // two; retry_of sits between empty slots, so take care when adding an argument.
        rg::VerificationRequest r = vesk::binding::reasoning_graph::verification_request(
            none, subject_node_id, check_kind, check_ref, verdict, summary, result, exit_code, duration_ms,
            knowledge_refs, evidence_refs, none, retry_of, none, none);
        return to_python(nogil([&] { return session(self).verify(std::move(r)); }));
      },
      py::arg("subject_node_id"), py::kw_only(), py::arg("check_kind"), py::arg("check_ref"), py::arg("verdict"),
      py::arg("summary"), py::arg("result") = py::none(), py::arg("exit_code") = py::none(),
      py::arg("duration_ms") = py::none(), py::arg("knowledge_refs") = py::tuple(),
      py::arg("evidence_refs") = py::tuple(), py::arg("retry_of") = py::none(),
      "Records one verification of a node of the run; returns it.");
  cls.def(
      "verification",
      [](const HostSession& self, py::handle verification_id) {
        const Value id = loose_arg(verification_id);
        return to_python(nogil([&] { return session(self).verification(id); }));
      },
      py::arg("verification_id"), "One verification of the run.");
  cls.def(
      "verifications",
      [](const HostSession& self, py::handle limit, py::handle after) {
        // Both are handed on as host values, so a limit that is out of range or of the wrong type
        // is left to the checks behind these calls.
        const Value page = loose_arg(limit), cursor = loose_arg(after);
        return to_python(nogil([&] { return session(self).verifications(page, cursor); }));
      },
      py::kw_only(), py::arg("limit") = 100, py::arg("after") = py::none(),
      "A page of the run's verifications after the cursor `after`.");
  cls.def(
      "finalize_verified",
      [](const HostSession& self, py::handle summary, py::handle verification_ids, py::handle confidence,
         py::handle knowledge_refs, py::handle evidence_refs, py::handle supporting_node_ids) {
        py::none none;
        // verification_ids has no default in the signature below, so leaving it out raises
        // TypeError before this body runs, while an empty sequence does get here and is judged
        // later.
        rg::OutcomeRequest r = vesk::binding::reasoning_graph::outcome_request(
            none, summary, verification_ids, confidence, knowledge_refs, evidence_refs, supporting_node_ids, none, none);
        return to_python(nogil([&] { return session(self).finalize_verified(std::move(r)); }));
      },
      py::arg("summary"), py::kw_only(), py::arg("verification_ids"), py::arg("confidence") = py::none(),
      py::arg("knowledge_refs") = py::tuple(), py::arg("evidence_refs") = py::tuple(),
      py::arg("supporting_node_ids") = py::tuple(),
      "Writes the outcome backed by current passed verifications, its links and its acceptance in one "
      "transaction (stored whole or not at all); returns the outcome node.");
  cls.def(
      "node",
      [](const HostSession& self, py::handle node_id) {
        const Value id = loose_arg(node_id);
        return to_python(nogil([&] { return session(self).node(id); }));
      },
      py::arg("node_id"), "One node of the run, with its status history.");
  cls.def(
      "graph", [](const HostSession& self) { return to_python(nogil([&] { return session(self).graph(); })); },
      "The run's whole ledger.");
  cls.def(
      "retrieve",
      [](const HostSession& self, py::handle query, py::handle budget, py::handle mode, py::handle graph_hops,
         py::handle semantic_graph_seeding, py::handle graph_at, py::handle graph_include_history,
         py::handle semantic_backend) {
        core::RetrieveRequest r;
        r.query = loose_arg(query);
        r.budget = loose_arg(budget);
        r.mode = loose_arg(mode);
        r.graph_hops = loose_arg(graph_hops);
        r.semantic_graph_seeding = loose_arg(semantic_graph_seeding);
        r.graph_at = loose_arg(graph_at);
        r.graph_include_history = loose_arg(graph_include_history);
        r.semantic_backend = loose_arg(semantic_backend);
        const core::RetrievalEnvironment env = host_environment();
        // r and env are locals captured by reference, which holds because the call finishes before
        // this frame ends. The callbacks in env run during this call, so one that needs Python has
        // to take the GIL itself, as embedding_revision does.
        core::ReasonedRetrieval out = nogil([&] { return session(self).retrieve(r, env); });
        // The first pair of parentheses fetches the slot, the second makes an instance. The
        // arguments are positional and must follow the field order given to make_class below:
        // result, then reasoning.
        return reasoned_retrieval_class()(vesk::binding::retrieval_orchestrator::decision_result_to_python(out.result),
                                          to_python(out.reasoning));
      },
      py::arg("query"), py::kw_only(), py::arg("budget") = 5, py::arg("mode") = "mix", py::arg("graph_hops") = 1,
      py::arg("semantic_graph_seeding") = true, py::arg("graph_at") = py::none(),
      py::arg("graph_include_history") = false, py::arg("semantic_backend") = "vesk",
      "Runs one orchestrated retrieval in the run's namespace and scope and records the whole decision, with its "
      "ranked and hashed candidate pool, in the run's ledger; returns a ReasonedRetrieval. Nothing is recorded "
      "when any step fails.");
  cls.def(
      "retrieval",
      [](const HostSession& self, py::handle retrieval_id) {
        const Value id = loose_arg(retrieval_id);
        return to_python(nogil([&] { return session(self).retrieval(id); }));
      },
      py::arg("retrieval_id"), "One recorded retrieval of the run, with its candidates.");
  cls.def(
      "retrievals",
      [](const HostSession& self, py::handle limit, py::handle after, py::handle include_candidates) {
        const Value page = loose_arg(limit), cursor = loose_arg(after);
        // Follows Python truthiness, so an empty list counts as false and the string "no" as true.
        // It may run the object's own __bool__, so it has to come before the GIL is released.
        const int with = PyObject_IsTrue(include_candidates.ptr());
        // A negative value means that __bool__ or __len__ raised. Without this test, with == 1
        // would read it as false and the call would go on with a Python exception still pending.
        if (with < 0) throw py::error_already_set();
        return to_python(nogil([&] { return session(self).retrievals(page, cursor, with == 1); }));
      },
      py::kw_only(), py::arg("limit") = 100, py::arg("after") = py::none(), py::arg("include_candidates") = false,
      "A page of the run's recorded retrievals in recording order.");

  using F = mirl::DataclassField;
  // The builder may run after bind_session has returned, so it captures its own reference to the
  // module instead of the parameter. It is mutable so that this copy can be passed on as a
  // non-const module.
  reasoned_retrieval_class().define(mod, "ReasonedRetrieval", [mod]() mutable {
    // Frozen stops the fields of an instance from being reassigned, but the reasoning dictionary
    // itself can still be changed, which is why to_dict returns a copy of it. The class stays
    // open, so the docstring and to_dict can be set on it afterwards.
    py::object rr = mirl::make_class(
        mod, "ReasonedRetrieval", {F{"result", "RetrievalDecisionResult"}, F{"reasoning", "dict[str, Any]"}},
        /*frozen=*/true);
    rr.attr("__doc__") =
        "The result of a session's retrieval: the orchestrator's decision (result) and the recorded retrieval as "
        "the store returned it (reasoning).";
    // is_method makes the function bind like a normal method. A plain cpp_function stored on a
    // class gets no self when looked up through an instance, so to_dict() would be called without
    // its argument.
    rr.attr("to_dict") = py::cpp_function(&reasoned_retrieval_dict, py::name("to_dict"), py::is_method(rr));
    return rr;
  });
}

}  // namespace vesk::binding::sdk

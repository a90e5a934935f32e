// vesk_runtime.retrieval_policy: the pinned fusion policy and the
// fingerprints. The host's type rules (a boolean is never a rank or a
// contribution) are checked here before the values reach the core.
#include <climits>

#include "binding/convert.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/retrieval_policy.hpp"

namespace vesk::binding::retrieval_policy {
namespace {

namespace rp = vesk::retrieval_policy;

// Converts as the host's float() does: an int 1 becomes 1.0, and a value float() refuses raises
// the host's own error.
double contribution_value(py::handle value) { return py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(value))); }

// Keeps the order in which items() yields the pairs, because fusion_score sums the values in that
// order. Keys go through str(), so a key 1 is stored as "1".
rp::SourceContributions sources_from_python(py::handle mapping) {
  rp::SourceContributions out;
  py::object items = mapping.attr("items")();
  for (py::handle item : items) {
    // The borrow checks nothing, so items() must yield real tuples, as a dict's does.
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    out.emplace_back(py::cast<std::string>(py::str(pair[0])), contribution_value(pair[1]));
  }
  return out;
}

void bind(py::module_& root) {
  auto mod = submodule(root, "retrieval_policy");
  mod.attr("RETRIEVAL_PLANNER") = py::str(std::string(rp::RETRIEVAL_PLANNER));
  mod.attr("FUSION_RANK_CONSTANT") = py::int_(rp::FUSION_RANK_CONSTANT);
  mod.attr("FUSION_MAX_LEG_RANK") = py::int_(rp::FUSION_MAX_LEG_RANK);
  mod.attr("FUSION_POLICY") = py::str(std::string(rp::FUSION_POLICY));
  mod.attr("FUSION_POLICY_CONTRACT") = py::str(std::string(rp::FUSION_POLICY_CONTRACT));
  mod.attr("FUSION_POLICY_FINGERPRINT") = py::str(rp::FUSION_POLICY_FINGERPRINT());
  py::list codes;
  for (const auto& code : rp::RETRIEVAL_REASON_CODES()) codes.append(py::str(code));
  // The host gets an immutable set, so the order of the core's codes is not carried over.
  mod.attr("RETRIEVAL_REASON_CODES") = py::module_::import("builtins").attr("frozenset")(codes);

  mod.def(
      "rank_normalized_contribution",
      [](py::handle rank) {
        // A host bool is a subclass of int and passes PyLong_Check. Without the first test True
        // would be taken as rank 1.
        if (PyBool_Check(rank.ptr()) || !PyLong_Check(rank.ptr())) {
          throw vesk::py::TypeError("retrieval leg rank must be an integer");
        }
        int overflow = 0;
        // For a value too big for long long this call returns -1 and sets overflow to the sign,
        // without raising. The next line replaces that -1, so 10**30 reaches the core as
        // LLONG_MAX.
        long long value = PyLong_AsLongLongAndOverflow(rank.ptr(), &overflow);
        if (overflow != 0) value = overflow > 0 ? LLONG_MAX : LLONG_MIN;  // out of range either way
        return rp::rank_normalized_contribution(value);
      },
      py::arg("rank"), "The pinned contribution 1/(60 + rank) of a 1-based leg rank (1 to 1000000).");
  mod.def(
      "contribution_rank",
      [](py::handle score) {
        // The type test must come before the conversion, since float() would accept True as 1.0
        // and the text "0.5" as 0.5.
        if (PyBool_Check(score.ptr()) || !(PyLong_Check(score.ptr()) || PyFloat_Check(score.ptr()))) {
          throw vesk::py::TypeError("retrieval source contribution must be numeric");
        }
        return rp::contribution_rank(contribution_value(score));
      },
      py::arg("score"), "The rank whose pinned contribution the score is; ValueError for any other value.");
  mod.def(
      "fusion_score", [](py::handle mapping) { return rp::fusion_score(sources_from_python(mapping)); },
      py::arg("source_contributions"),
      "The fused score: the compensated sum of the mapping's values in insertion order.");
  mod.def(
      "_close", [](double left, double right) { return rp::close_(left, right); }, py::arg("left"), py::arg("right"));
  mod.def(
      "candidate_set_fingerprint",
      [](py::handle candidates) {
        // All candidates are copied into core values before hashing starts, so a bad one raises
        // before any fingerprint is made. The input is walked once, so a generator works too.
        std::vector<rp::FingerprintCandidate> core;
        for (py::handle item : candidates) {
          py::sequence triple = py::reinterpret_borrow<py::sequence>(item);
          // The length is tested before any indexing, so a pair or a four-item candidate gives
          // this ValueError and not an index error or a silently ignored item.
          if (py::len(triple) != 3) throw vesk::py::ValueError("candidate must be (record_id, score, sources)");
          core.push_back({str_to_utf8(py::str(triple[0])), contribution_value(triple[1]), sources_from_python(triple[2])});
        }
        return rp::candidate_set_fingerprint(core);
      },
      py::arg("candidates"),
      "SHA-256 of the ranked candidate set: one line per (record_id, score, sources) triple, in the order given.");
  mod.def(
      "mirl_record_fingerprint", [](py::handle record) { return rp::mirl_record_fingerprint(from_python(record)); },
      py::arg("record"), "SHA-256 of the canonical JSON of a record's dictionary form.");
}

}  // namespace
}  // namespace vesk::binding::retrieval_policy

VESK_BINDING("retrieval_policy", vesk::binding::retrieval_policy::bind);

// vesk_runtime.conversation and vesk_runtime.event_count_context: the answer
// policy names and their sets of allowed values (frozensets of str).
#include "binding/registry.hpp"
#include "vesk_runtime/conversation.hpp"
#include "vesk_runtime/event_count_context.hpp"

namespace vesk::binding::conversation {

namespace {

namespace cv = vesk::conversation;
namespace ec = vesk::event_count_context;

// Publishes policy constants to the host as two submodules, with one binder for each. A binder
// creates its submodule, then sets single names as str attributes and groups of names as
// frozensets. Both kinds pass through the same text conversion, so a constant compares equal to
// the set member with the same value. No policy is checked or applied here.
py::str text(std::string_view s) { return py::str(s.data(), s.size()); }

// The length N is deduced from the array, so one function serves groups of different sizes. Equal
// names would merge into one member, and the array's order is not kept.
template <std::size_t N>
py::frozenset set_of(const std::array<std::string_view, N>& members) {
  // A frozenset cannot take members one at a time, so a mutable set collects them first and only
  // the frozen copy leaves the function.
  py::set out;
  for (std::string_view m : members) out.add(text(m));
  return py::frozenset(out);
}

void bind_conversation(py::module_& root) {
  py::module_ mod = submodule(root, "conversation");
  // The attribute names are C strings because attr takes one, while the values stay string views
  // and cross with an explicit length.
  const std::pair<const char*, std::string_view> names[] = {
      {"CONVERSATION_ADAPTER_OFF", cv::CONVERSATION_ADAPTER_OFF},
      {"CONVERSATION_ADAPTER_V1", cv::CONVERSATION_ADAPTER_V1},
      {"CONVERSATION_ADAPTER_V2", cv::CONVERSATION_ADAPTER_V2},
      {"CONVERSATION_ADAPTER_V3", cv::CONVERSATION_ADAPTER_V3},
      {"CONVERSATION_ADAPTER_V4", cv::CONVERSATION_ADAPTER_V4},
      {"INFERENCE_CONTEXT_ONLY", cv::INFERENCE_CONTEXT_ONLY},
      {"INFERENCE_HIGH_CONFIDENCE_V1", cv::INFERENCE_HIGH_CONFIDENCE_V1},
      {"INFERENCE_HIGH_CONFIDENCE_V2", cv::INFERENCE_HIGH_CONFIDENCE_V2},
      {"INFERENCE_HIGH_CONFIDENCE_V3", cv::INFERENCE_HIGH_CONFIDENCE_V3},
      {"TEMPORAL_POLICY_OFF", cv::TEMPORAL_POLICY_OFF},
      {"TEMPORAL_GROUNDING_V1", cv::TEMPORAL_GROUNDING_V1},
      {"TEMPORAL_GROUNDING_V2", cv::TEMPORAL_GROUNDING_V2},
      {"ANSWER_CONTRACT_OFF", cv::ANSWER_CONTRACT_OFF},
      {"EXACT_ANSWER_CONTRACT_V1", cv::EXACT_ANSWER_CONTRACT_V1},
  };
  for (const auto& [name, value] : names) mod.attr(name) = text(value);
  // A member added to a core group appears in its set without a change here, but a new single
  // constant needs its own entry in the table above.
  mod.attr("CONVERSATION_ADAPTERS") = set_of(cv::CONVERSATION_ADAPTERS);
  mod.attr("INFERENCE_POLICIES") = set_of(cv::INFERENCE_POLICIES);
  mod.attr("TEMPORAL_POLICIES") = set_of(cv::TEMPORAL_POLICIES);
  mod.attr("ANSWER_CONTRACTS") = set_of(cv::ANSWER_CONTRACTS);
}

void bind_event_count_context(py::module_& root) {
  py::module_ mod = submodule(root, "event_count_context");
  mod.attr("EVENT_COUNT_POLICY_OFF") = text(ec::EVENT_COUNT_POLICY_OFF);
  mod.attr("EVENT_COUNT_DISTINCT_V1") = text(ec::EVENT_COUNT_DISTINCT_V1);
  mod.attr("EVENT_COUNT_DISTINCT_V2") = text(ec::EVENT_COUNT_DISTINCT_V2);
  mod.attr("EVENT_COUNT_POLICIES") = set_of(ec::EVENT_COUNT_POLICIES);
}

}  // namespace

VESK_BINDING("conversation", bind_conversation);
VESK_BINDING("event_count_context", bind_event_count_context);

}  // namespace vesk::binding::conversation

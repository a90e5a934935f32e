// vesk_runtime.conversation: the answer policy names and sets, the question
// intent, the VESK-CONV view and the answer-method directive.
#include "binding/dataclass.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/answer_context/conversation.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::binding::answer_context {

namespace {

namespace cv = vesk::conversation;

// Exposes the conversation functions to Python: each wrapper checks and converts its arguments,
// calls the core and converts the result back. Policy names pass a type test and a membership test
// before the core sees them. The intent is a Python enum held in one shared slot, which
// bind_conversation must define before an intent can cross in either direction. The view class,
// the enum and the pattern tuples are set up lazily, so their cost falls on first use.
py::str text(std::string_view s) { return py::str(s.data(), s.size()); }

// A policy argument as text; a value that is no str is outside every policy
// set and is refused as the core refuses an unknown name, in its repr.
std::string policy_text(py::handle value, const char* phrase) {
  // Subclasses of str pass too. Anything else, None included, is reported by its repr after the
  // phrase: the number 3 as an inference policy gives "unknown inference policy 3".
  if (py::isinstance<py::str>(value)) return str_to_utf8(value);
  throw vesk::py::ValueError(std::string(phrase) + str_to_utf8(py::repr(value)));
}

// A policy argument that is text and a member of its set; ValueError else.
template <std::size_t N>
std::string checked_policy(py::handle value, const std::array<std::string_view, N>& set, const char* phrase) {
  // The type test runs first, so the set is only ever compared with real text. The name is quoted
  // in Python's repr style, which makes both kinds of refusal read alike.
  std::string v = policy_text(value, phrase);
  if (!cv::is_member(set, v)) throw vesk::py::ValueError(std::string(phrase) + vesk::py::repr_str(v));
  return v;
}

// The core intents that intent_from_python can return. A new intent needs an entry here and in the
// Python member list in bind_conversation; with only the latter, converting it back ends in the
// final throw.
constexpr cv::ConversationIntent kIntents[] = {cv::ConversationIntent::DIRECT, cv::ConversationIntent::SET_COMPLETION,
                                               cv::ConversationIntent::INFERENCE};

// Allocated once and never freed: a static object's destructor would run at process exit, when the
// interpreter may already be gone and Python references can no longer be released.
LazyAttr& intent_class() {
  static LazyAttr* cls = new LazyAttr();
  return *cls;
}

// Calling an Enum class with a value looks up the existing member and makes no new object, so
// identity tests in Python hold. The core's value text must therefore match a value in the member
// list exactly.
py::object intent_to_python(cv::ConversationIntent intent) {
  return intent_class()(text(cv::conversation_intent_value(intent)));
}

// A ConversationIntent member or its value text; ValueError for anything else.
cv::ConversationIntent intent_from_python(py::handle value) {
  // The enum call accepts a member as well as its value and raises ValueError for the rest, so no
  // separate type test is needed. Both ConversationIntent.DIRECT and "direct" yield the member
  // whose value is "direct", which the loop then matches to the core enumerator.
  const py::object member = intent_class()(value);
  const std::string v = str_to_utf8(member.attr("value"));
  for (cv::ConversationIntent intent : kIntents) {
    if (cv::conversation_intent_value(intent) == v) return intent;
  }
  // Reached only when the Python enum has a value that no entry of kIntents has.
  throw vesk::py::ValueError("unknown conversation intent");
}

// A table of patterns as the host's own compiled patterns, same flags.
py::tuple host_patterns(const cv::Table& table) {
  // Table order is kept, so a position in the tuple names the same entry as in the core table.
  py::tuple out(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) out[i] = compile_pattern(table[i]);
  return out;
}

DataclassTable<cv::ConversationView>& view_table() {
  using View = cv::ConversationView;
  // Two fields need converters of their own: the intent crosses as an enum member, not as plain
  // text, and the evidence as a tuple of str. The table is shared by the class definition and by
  // render.
  static auto* table = new DataclassTable<View>(
      "ConversationView", "A question over its evidence lines; render() gives the VESK-CONV text.",
      {field("version", "str", &View::version),
       {DataclassField{"intent", "ConversationIntent"},
        [](View& out, py::handle obj) { out.intent = intent_from_python(obj.attr("intent")); },
        [](const View& in) { return intent_to_python(in.intent); }},
       field("question", "str", &View::question),
       {DataclassField{"evidence", "tuple"},
        [](View& out, py::handle obj) {
          // Clearing first makes the result depend on the Python object alone, even if the target
          // already held lines. Any iterable of text works as the source.
          out.evidence.clear();
          for (py::handle line : obj.attr("evidence")) out.evidence.push_back(str_to_utf8(line));
        },
        [](const View& in) -> py::object {
          py::tuple t(in.evidence.size());
          for (std::size_t i = 0; i < in.evidence.size(); ++i) t[i] = utf8_to_str(in.evidence[i]);
          return t;
        }}});
  return *table;
}

void bind_conversation(py::module_& root) {
  py::module_ mod = submodule(root, "conversation");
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
  // The values are views, so they are converted by pointer and length and need no terminating
  // zero.
  for (const auto& [name, value] : names) mod.attr(name) = text(value);
  // These sets are copies for Python callers to read. checked_policy tests against the core
  // arrays, so rebinding a module attribute does not change which names are accepted.
  mod.attr("CONVERSATION_ADAPTERS") = frozenset_of_texts(cv::CONVERSATION_ADAPTERS);
  mod.attr("INFERENCE_POLICIES") = frozenset_of_texts(cv::INFERENCE_POLICIES);
  mod.attr("TEMPORAL_POLICIES") = frozenset_of_texts(cv::TEMPORAL_POLICIES);
  mod.attr("ANSWER_CONTRACTS") = frozenset_of_texts(cv::ANSWER_CONTRACTS);
  // Spelled out by hand, without "off" and the first version, so this set does not follow when the
  // core's list of adapters grows.
  mod.attr("_WIDE_SET_DETECTION") = frozenset_of_texts(std::array<std::string_view, 3>{
      cv::CONVERSATION_ADAPTER_V2, cv::CONVERSATION_ADAPTER_V3, cv::CONVERSATION_ADAPTER_V4});

  // The lambdas capture nothing and build from the core tables when they run, so importing the
  // module compiles none of these patterns.
  lazy_attr(mod, "_SET_PATTERNS", []() { return py::object(host_patterns(cv::set_patterns())); });
  lazy_attr(mod, "_SET_PATTERNS_V2", []() { return py::object(host_patterns(cv::set_patterns_v2())); });
  lazy_attr(mod, "_INFERENCE_PATTERNS", []() { return py::object(host_patterns(cv::inference_patterns())); });

  // The lambda holds its own reference to the module because it may run after bind_conversation
  // has returned.
  intent_class().define(mod, "ConversationIntent", [mod]() {
    // The second item of each pair must equal the core's text for that intent, since both
    // conversions go through it.
    py::list members;
    members.append(py::make_tuple("DIRECT", "direct"));
    members.append(py::make_tuple("SET_COMPLETION", "set-completion"));
    members.append(py::make_tuple("INFERENCE", "inference"));
    // The functional Enum call would otherwise guess the module from the calling frame, and
    // pickling needs the right one. The str base makes members equal to their text, so
    // SET_COMPLETION == "set-completion" is true.
    return py::module_::import("enum").attr("Enum")(
        "ConversationIntent", members, py::arg("module") = mod.attr("__name__"),
        py::arg("qualname") = "ConversationIntent", py::arg("type") = py::module_::import("builtins").attr("str"));
  });

  // The default adapter here is the first version, while adapt_conversation_context and
  // answer_method_directive default to "off".
  mod.def(
      "classify_conversation_intent",
      [](py::handle question, py::handle adapter_version) {
        // The adapter version is checked before the question is looked at.
        const std::string v =
            checked_policy(adapter_version, cv::CONVERSATION_ADAPTERS, "unknown conversation adapter ");
        const std::string q = text_arg("question", question);
        return intent_to_python(cv::classify_conversation_intent(q, v));
      },
      py::arg("question"), py::kw_only(), py::arg("adapter_version") = text(cv::CONVERSATION_ADAPTER_V1),
      "The question's ConversationIntent under the adapter version's tables.");

  view_table().define_lazy(mod, /*frozen=*/true, [](py::object& view) {
    // Each call converts the Python instance into a core view again, evidence lines included, and
    // renders that; no rendered text is kept between calls.
    add_method(view, "render", [](py::handle self) { return utf8_to_str(view_table().from(self).render()); });
  });

  mod.def(
      "_evidence_lines",
      [](py::handle context) {
        py::list out;
        for (const auto& line : cv::_evidence_lines(text_arg("context", context))) out.append(utf8_to_str(line));
        return out;
      },
      py::arg("context"));
  mod.def(
      "adapt_conversation_context",
      [](py::handle question, py::handle context, py::handle version) {
        // As in classification, the version is checked first, so an unknown version is reported
        // even when the question or context is unusable as well.
        const std::string v = checked_policy(version, cv::CONVERSATION_ADAPTERS, "unknown conversation adapter ");
        const std::string q = text_arg("question", question);
        const std::string c = text_arg("context", context);
        auto [out, intent] = cv::adapt_conversation_context(q, c, v);
        return py::make_tuple(utf8_to_str(out), intent_to_python(intent));
      },
      py::arg("question"), py::arg("context"), py::kw_only(), py::arg("version") = text(cv::CONVERSATION_ADAPTER_OFF),
      "(text for the model, intent): the context unchanged under \"off\", else the VESK-CONV view.");
  mod.def(
      "answer_method_directive",
      [](py::handle intent, py::handle adapter, py::handle inference, py::handle temporal, py::handle contract) {
        // Any intent value is accepted: only its equality with SET_COMPLETION matters.
        const bool set_question = intent.equal(intent_class().attr("SET_COMPLETION"));
        // Each policy is read and checked before the next one, so the first
        // bad value in the order adapter, inference, temporal, contract is
        // the one reported, whether it is no text or an unknown name.
        const std::string a = checked_policy(adapter, cv::CONVERSATION_ADAPTERS, "unknown conversation adapter ");
        const std::string i = checked_policy(inference, cv::INFERENCE_POLICIES, "unknown inference policy ");
        const std::string t = checked_policy(temporal, cv::TEMPORAL_POLICIES, "unknown temporal policy ");
        const std::string c = checked_policy(contract, cv::ANSWER_CONTRACTS, "unknown answer contract ");
        // The comparison above is Python equality, so the text "set-completion" counts as the
        // member. Every other intent, INFERENCE included, goes in as DIRECT.
        return utf8_to_str(cv::answer_method_directive(
            set_question ? cv::ConversationIntent::SET_COMPLETION : cv::ConversationIntent::DIRECT, a, i, t, c));
      },
      py::arg("intent"), py::kw_only(), py::arg("conversation_adapter") = text(cv::CONVERSATION_ADAPTER_OFF),
      py::arg("inference_policy") = text(cv::INFERENCE_CONTEXT_ONLY),
      py::arg("temporal_policy") = text(cv::TEMPORAL_POLICY_OFF),
      py::arg("answer_contract") = text(cv::ANSWER_CONTRACT_OFF),
      "The answer-method directive for the intent and the four answer policies.");
}

}  // namespace

VESK_BINDING("conversation", bind_conversation);

}  // namespace vesk::binding::answer_context

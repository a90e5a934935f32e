// Question intent, the VESK-CONV view and the answer-method directive.
#include "vesk_runtime/answer_context/conversation.hpp"

#include <array>
#include <unordered_set>

#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/regex.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::conversation {
namespace {

namespace vp = vesk::py;

// Keeps the given order, and every pattern ignores case. The callers run it inside static
// initialisers, so each table is compiled once and then shared.
Table compile(std::initializer_list<const char*> patterns) {
  Table out;
  for (const char* p : patterns) out.emplace_back(p, vp::RE_IGNORECASE);
  return out;
}

// Adapters are listed by name, so one added to CONVERSATION_ADAPTERS but not here falls back to
// the narrow set table.
bool wide_set_detection(std::string_view version) {
  return version == CONVERSATION_ADAPTER_V2 || version == CONVERSATION_ADAPTER_V3 ||
         version == CONVERSATION_ADAPTER_V4;
}

// Stops at the first hit anywhere in the text. The order of a table therefore affects only the
// work done, not the answer, and an empty table gives false.
bool any_match(const Table& table, std::string_view text) {
  for (const auto& re : table) {
    if (re.search(text)) return true;
  }
  return false;
}

// The quoted value is joined straight onto `phrase`, so each caller's phrase has to end in a
// blank.
template <std::size_t N>
void require_member(const std::array<std::string_view, N>& set, std::string_view value, const char* phrase) {
  if (!is_member(set, value)) throw vp::ValueError(std::string(phrase) + vp::repr_str(value));
}

// The field with every line break (a CR LF pair counting once) as one blank.
std::string single_line_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  std::size_t i = 0;
  while (i < field.size()) {
    // `next` moves `i` past the character it decodes, so the bytes from `at` up to `i` are that
    // character as it was written, and other text is copied byte for byte.
    const std::size_t at = i;
    const char32_t cp = vp::utf8::next(field, i);
    if (!vp::is_line_break(cp)) {
      out.append(field.substr(at, i - at));
      continue;
    }
    // Without this step "a\r\nb" would come out with two blanks instead of "a b". The bound check
    // covers a CR that ends the field.
    if (cp == U'\r' && i < field.size() && field[i] == '\n') ++i;
    out.push_back(' ');
  }
  return out;
}

}  // namespace

// The set table of "off" and "conversation/1".
const Table& set_patterns() {
  static const Table table = compile({
      R"(\b(?:all|both|each|every)\b)",
      R"(\bhow many\b)",
      R"(\b(?:list|enumerate|name)\b)",
      R"(\b(?:which|what)\b.{0,48}\b(?:activities|books|emotions|events|exercises|facts|games|hobbies|items|names|people|places|reasons|sports|things|types|ways)\b)",
  });
  return table;
}
// The constant exists for its initialiser, which names the table function. Nothing here reads the
// value, hence maybe_unused.
[[maybe_unused]] const bool kSetPatternsMade = vesk::fork::make_at_import<&set_patterns>();

// The wider set table: the four patterns above and three more.
const Table& set_patterns_v2() {
  // Starts from a copy of the narrow table, so a change to those patterns reaches the later
  // adapters too. "What pets does Ann have?" shows the difference: "pets" is not in the narrow
  // noun list, but the "what ... have" pattern added here matches, within 60 characters and not
  // across a question mark.
  static const Table table = [] {
    Table t = set_patterns();
    for (auto& re : compile({
             R"(\b(?:what|which|who|where)\b[^?]{0,60}\bha(?:s|ve)\b)",
             R"(\b(?:names?|kinds?|types?|breeds?) of\b)",
             R"(\b(?:which|what)\b.{0,48}\b(?:areas|artists|bands|children|cities|countries|dogs|foods|friends|goals|injuries|jobs|languages|movies|paintings|pets|plans|skills|songs|states|titles|trips)\b)",
         })) {
      // The vector being looped over is a temporary that nothing else uses, so its expressions can
      // be moved out instead of copied.
      t.push_back(std::move(re));
    }
    return t;
  }();
  return table;
}
[[maybe_unused]] const bool kSetPatternsV2Made = vesk::fork::make_at_import<&set_patterns_v2>();

// These patterns are consulted only after the set table has failed, so an overlap goes to the set
// side. "What kind of dog is it?" is an inference question under "conversation/1", but the wide
// table's "kind of" pattern claims it under the later adapters.
const Table& inference_patterns() {
  static const Table table = compile({
      R"(\b(?:infer|imply|likely|probably|suggests?)\b)",
      R"(\bwhat (?:kind|type) of\b)",
      R"(\bbased on (?:this|that|the conversation|what)\b)",
      R"(\b(?:might|could) (?:be|have|mean|suggest)\b)",
  });
  return table;
}
[[maybe_unused]] const bool kInferencePatternsMade = vesk::fork::make_at_import<&inference_patterns>();

std::string_view conversation_intent_value(ConversationIntent intent) noexcept {
  switch (intent) {
    case ConversationIntent::SET_COMPLETION:
      return "set-completion";
    case ConversationIntent::INFERENCE:
      return "inference";
    case ConversationIntent::DIRECT:
      // DIRECT leaves the switch for the shared return, which also gives a result for a value
      // outside the enumerators. With no default label, a compiler can warn about an enumerator
      // that has no case.
      break;
  }
  return "direct";
}

ConversationIntent classify_conversation_intent(std::string_view question, std::string_view adapter_version) {
  require_member(CONVERSATION_ADAPTERS, adapter_version, "unknown conversation adapter ");
  const Table& sets = wide_set_detection(adapter_version) ? set_patterns_v2() : set_patterns();
  const std::string text = vp::strip(question);
  // Sets are tested first, so a question matching both tables is a set question: "What books would
  // she likely enjoy?" matches "what ... books" before "likely" is ever looked at.
  if (any_match(sets, text)) return ConversationIntent::SET_COMPLETION;
  if (any_match(inference_patterns(), text)) return ConversationIntent::INFERENCE;
  return ConversationIntent::DIRECT;
}

std::string ConversationView::render() const {
  // Only the part after the last slash goes into the header, so "conversation/2" opens the view
  // with "VESK-CONV/2". A version without a slash is written whole.
  const std::size_t slash = version.rfind('/');
  const std::string view_version = slash == std::string::npos ? version : version.substr(slash + 1);
  std::string out = "VESK-CONV/" + single_line_field(view_version) + "|intent=" +
                    std::string(conversation_intent_value(intent)) +
                    "|evidence_count=" + std::to_string(evidence.size());
  // Trimming comes before the line breaks are replaced. In the other order a trailing line feed
  // would already have become a blank.
  out += "\nQUESTION|" + single_line_field(vp::strip(question));
  std::size_t number = 0;
  for (const auto& line : evidence) {
    // Rows are numbered from 1, so the last number equals evidence_count. With no evidence the
    // text ends after the question row.
    out += "\nEVIDENCE|" + std::to_string(++number) + "|" + single_line_field(line);
  }
  return out;
}

std::vector<std::string> _evidence_lines(std::string_view context) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (auto& line : vp::splitlines(context)) {
    // The trimmed copy serves only this test. The line itself is kept with its blanks, so "a" and
    // "a " count as two different lines below.
    if (vp::strip(line).empty()) continue;
    // The set stores its own copy of the line, which is why the original can still be moved into
    // the result afterwards. The first occurrence fixes the position.
    if (!seen.insert(line).second) continue;
    kept.push_back(std::move(line));
  }
  return kept;
}

std::pair<std::string, ConversationIntent> adapt_conversation_context(std::string_view question,
                                                                      std::string_view context,
                                                                      std::string_view version) {
  require_member(CONVERSATION_ADAPTERS, version, "unknown conversation adapter ");
  const bool off = version == CONVERSATION_ADAPTER_OFF;
  // "off" and "conversation/1" select the same set table, so the substitution keeps the intent the
  // same for both.
  const ConversationIntent intent =
      classify_conversation_intent(question, off ? CONVERSATION_ADAPTER_V1 : version);
  // Under "off" the context skips _evidence_lines, so blank and repeated lines stay in it.
  if (off) return {std::string(context), intent};
  ConversationView view{std::string(version), intent, std::string(question), _evidence_lines(context)};
  return {view.render(), intent};
}

// Builds one paragraph by appending clauses in a fixed order. Every clause after the first starts
// with a blank, which a new clause must do as well. Only SET_COMPLETION changes the text:
// INFERENCE and DIRECT give the same directive.
std::string answer_method_directive(ConversationIntent intent, std::string_view conversation_adapter,
                                    std::string_view inference_policy, std::string_view temporal_policy,
                                    std::string_view answer_contract) {
  // All four names are checked before any text is built, so the order of these calls decides which
  // error is reported when several are wrong.
  require_member(CONVERSATION_ADAPTERS, conversation_adapter, "unknown conversation adapter ");
  require_member(INFERENCE_POLICIES, inference_policy, "unknown inference policy ");
  require_member(TEMPORAL_POLICIES, temporal_policy, "unknown temporal policy ");
  require_member(ANSWER_CONTRACTS, answer_contract, "unknown answer contract ");

  const bool set_question = intent == ConversationIntent::SET_COMPLETION;
  const bool adapter_off = conversation_adapter == CONVERSATION_ADAPTER_OFF;
  // True for every policy except the context-only one, so a new inference policy gets the
  // world-knowledge clause unless it is excluded here.
  const bool high_confidence = inference_policy != INFERENCE_CONTEXT_ONLY;
  const bool exact = answer_contract == EXACT_ANSWER_CONTRACT_V1;
  std::string out;
  if (adapter_off) {
    out += "Use the retrieved context as evidence.";
  } else {
    out +=
        "Scan every EVIDENCE row before answering. Collect all candidate facts across turns, resolve aliases and "
        "pronouns, preserve temporal scope, deduplicate equivalent facts, and validate requested counts or "
        "dimensions before synthesizing the answer.";
  }
  // At most one of these set clauses is added. They speak of EVIDENCE rows, which only a rendered
  // view has, so "off" matches no branch even for a set question.
  if (set_question && conversation_adapter == CONVERSATION_ADAPTER_V1) {
    out += " Return the complete supported set; do not stop after the first match.";
  } else if (set_question &&
             (conversation_adapter == CONVERSATION_ADAPTER_V2 || conversation_adapter == CONVERSATION_ADAPTER_V3)) {
    out +=
        " This question asks for a complete set. Sweep every EVIDENCE row and collect each distinct supported item; "
        "related items are often mentioned in separate turns far apart, so do not stop after the first rows that "
        "mention the topic. Before answering, re-check the evidence for items your draft answer is missing. An "
        "answer that omits a supported item is incomplete; return the full deduplicated set.";
  } else if (set_question && conversation_adapter == CONVERSATION_ADAPTER_V4) {
    // Replaces the wording of the two earlier adapters rather than adding to it: those press for
    // completeness alone, while this one also rules out items that are merely related.
    out +=
        " This question asks for a set. Sweep every EVIDENCE row and include each item that DIRECTLY answers the "
        "specific question asked; such items are often in separate turns far apart, so do not stop after the first "
        "match. But match the question's scope exactly: do NOT add items that are merely related, adjacent, or "
        "mentioned nearby without themselves answering the question. Answer with precisely the responsive items "
        "\u2014 neither omitting a responsive one nor padding the set with extra ones.";
  }
  // Separate from the chain above because it does not depend on the intent: a direct question
  // under this adapter gets the output contract too.
  if (conversation_adapter == CONVERSATION_ADAPTER_V3) {
    out +=
        " Output contract: after reasoning, state only the answer itself. For a set, give every supported item on "
        "one line, separated by commas, with no numbering, no headers, and no per-item commentary. Never restate "
        "the question, never narrate where evidence came from, and never append additional context beyond what was "
        "asked.";
  }
  // Relies on context lines that carry a bracketed timestamp, which is not checked here. With that
  // prefix, "yesterday" in a message of 8 May resolves to 7 May.
  if (temporal_policy != TEMPORAL_POLICY_OFF) {
    out +=
        " Each context line's bracketed prefix is the timestamp of that message, and speakers describe events "
        "relative to it. Resolve relative time expressions such as 'yesterday', 'last Friday', 'last week', 'last "
        "year', or 'a few months ago' into the absolute date or period they denote using that message's timestamp. "
        "When asked when something happened, give the resolved event time, not the time of the message that "
        "mentions it; when asked how long something took or how much time passed, compute the duration from the "
        "resolved event times.";
  }
  // Adds to the clause above, whose resolved dates it needs in order to choose between several
  // candidate events.
  if (temporal_policy == TEMPORAL_GROUNDING_V2) {
    out +=
        " If several dated mentions could match the question, first list each candidate event with its resolved "
        "date, then choose deliberately: for past-tense questions pick the instance consistent with the question's "
        "time reference; for future or planning questions pick the earliest planned occurrence. Never default to "
        "the first or most prominent mention.";
  }
  if (high_confidence) {
    out +=
        " You may combine the evidence with stable, widely known world knowledge only when it supports one "
        "high-confidence interpretation. If multiple plausible interpretations remain, answer 'unknown' rather "
        "than guess.";
  } else {
    out += " Do not add facts that are not supported by the context.";
  }
  // The inference clauses build up: V3 receives this text as well as its own below, and both
  // follow the world-knowledge clause, whose use of 'unknown' this one narrows.
  if (inference_policy == INFERENCE_HIGH_CONFIDENCE_V2 || inference_policy == INFERENCE_HIGH_CONFIDENCE_V3) {
    out +=
        " Do not answer 'unknown' when the context clearly supports one specific answer; reserve 'unknown' for "
        "questions the evidence genuinely does not address. For a 'how many' or 'how much' question, first list "
        "every distinct qualifying item or occurrence found in the evidence, then report the count of that list "
        "rather than estimating.";
  }
  if (inference_policy == INFERENCE_HIGH_CONFIDENCE_V3) {
    out +=
        " When the retrieved context describes a specific real-world named entity \u2014 a person, place, creative "
        "work, product, team, or game \u2014 through distinctive attributes or clues, and stable widely-known world "
        "knowledge identifies exactly one well-known entity matching those clues, NAME that entity rather than "
        "only describing it or answering 'unknown'. If the clues could plausibly fit more than one well-known "
        "entity, do not guess \u2014 name none and answer with what the context supports.";
  }
  // Comes last because it has the model check a draft formed under all the clauses before it, and
  // it ends by asking for the corrected answer alone. It says "retrieved context" and not
  // EVIDENCE, so it also fits when the adapter is off.
  if (exact) {
    out += " Before giving your final answer, verify your draft against the retrieved context in one pass.";
    // Under "off" this is the only wording specific to sets. It stands before the precision step,
    // so missing items are added first and surplus ones removed afterwards.
    if (set_question) {
      out +=
          " Coverage: this question asks for a set, so re-scan every part of the retrieved context and ADD any "
          "qualifying item your draft left out \u2014 supported items are frequently stated in separate turns far "
          "apart.";
    }
    out +=
        " Precision: REMOVE anything in your draft that the question did not ask for \u2014 extra facts, adjacent "
        "details, restated question text, or explanation \u2014 and keep only the exact information requested. "
        "Anchoring: confirm every part of the answer comes from the specific person, event, and time the question "
        "refers to, not a similar-looking but different one elsewhere in the context; when the question fixes a "
        "date or occasion, use only evidence matching it. Then output only the corrected answer.";
  }
  return out;
}

}  // namespace vesk::conversation

// Evidence states of count rows: which clauses of a body speak to the
// question, and whether they report, plan, deny or only point back.
#include <set>

#include "vesk_runtime/answer_context/count_tables.hpp"
#include "vesk_runtime/negation.hpp"
#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::event_count_context {

namespace vp = vesk::py;

// Classifies a piece of evidence by what it says about the question. The body is split into
// clauses, those sharing the most terms with the question are kept, each gets a state, and
// differing states merge into "mixed". Within a clause the tests run in a fixed order, negation
// first, so the first that applies wins. The patterns behind those tests stand at the end and are
// shared through the tables namespace.
std::vector<std::string> _relevant_clauses(std::string_view body, const TermSet& question_terms,
                                           const TermSet& question_action_terms) {
  std::vector<std::string> pieces = tables::clauses(body);
  if (pieces.empty()) return {std::string(body)};
  // A lone clause is kept even when it shares no term with the question, and without question
  // terms there is nothing to rank by.
  if (pieces.size() <= 1 || question_terms.empty()) return pieces;
  std::vector<std::size_t> scores;
  std::size_t best = 0;
  for (const auto& clause : pieces) {
    const TermSet terms = _content_terms(clause);
    // One shared action term outweighs up to 99 shared question terms: a clause with one of each
    // scores 101, a clause with three question terms and no action scores 3.
    const std::size_t score =
        tables::shared_count(terms, question_action_terms) * 100 + tables::shared_count(terms, question_terms);
    scores.push_back(score);
    best = std::max(best, score);
  }
  if (best == 0) return {};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Ties are all kept, which is how a body can end up with clauses of different states.
    if (scores[i] == best) out.push_back(pieces[i]);
  }
  return out;
}

namespace {

// A token stands for a question term when its stem is one, or when the
// stem of its base form without a final "e" is: the stemmer cuts "hiking"
// to "hik" but leaves "hike" whole.
bool names_term(const std::string& token, const TermSet& terms) {
  if (terms.count(_stem(token))) return true;
  // The length test leaves words of three letters or fewer alone. A longer one is retried without
  // its "e", so "hike" is also looked up by the stem of "hik".
  return vp::cp_len(token) > 3 && vp::endswith(token, "e") && terms.count(_stem(token.substr(0, token.size() - 1)));
}

// `question_terms` absent: any negation of the clause denies. Present: one
// that stands before a question term, read with the question's actions.
std::string clause_state(std::string_view body, const TermSet* question_terms, const TermSet* action_terms) {
  // Without action terms the last two tests are false for every token. No phrase can then count as
  // affirming the action, and a single denied target is enough for "negated".
  if (question_terms == nullptr ? (tables::negated_re().search(body).has_value() && vesk::negation::has_denial(body))
                                : _negation_before(
                                      body, [&](const std::string& token) { return names_term(token, *question_terms); },
                                      [&](const std::string& token) {
                                        return action_terms != nullptr && names_term(token, *action_terms);
                                      },
                                      [&](const std::string& token) {
                                        // An object is a question term that is not also an action,
                                        // so one word cannot serve as both the action and the
                                        // thing counted.
                                        return action_terms != nullptr && names_term(token, *question_terms) &&
                                               !names_term(token, *action_terms);
                                      })) {
    return "negated";
  }
  if (tables::planned_re().search(body)) return "planned";
  const bool observed = tables::observed_re().search(body).has_value();
  if (tables::reference_lead_re().match(body) && !observed) return "reference-only";
  if (observed) return "observed";
  return "mentioned";
}

}  // namespace

std::string _clause_state(std::string_view body) { return clause_state(body, nullptr, nullptr); }

std::string _clause_state(std::string_view body, const TermSet& question_terms) {
  // An empty set is passed as absent. Passed as it is, it would match no token and the clause
  // could never be negated.
  return clause_state(body, question_terms.empty() ? nullptr : &question_terms, nullptr);
}

std::string _evidence_state(std::string_view body, const TermSet& question_terms,
                            const TermSet& question_action_terms) {
  const std::vector<std::string> relevant = _relevant_clauses(body, question_terms, question_action_terms);
  if (relevant.empty()) return "mentioned";
  // Negation is tested against the question's terms and its actions together, so a denied action
  // counts even when it is missing from the question terms.
  TermSet terms = question_terms;
  terms.insert(question_action_terms.begin(), question_action_terms.end());
  std::set<std::string> states;
  for (const auto& clause : relevant) {
    states.insert(terms.empty() ? _clause_state(clause) : clause_state(clause, &terms, &question_action_terms));
  }
  // At least one clause was classified by this point, so the set has a first element to return.
  if (states.size() > 1) return "mixed";
  return *states.begin();
}

namespace tables {

const vp::Regex& planned_re() {
  static const vp::Regex re(
      R"(\b(?:plan(?:s|ned|ning)?|hope(?:s|d)? to|want(?:s|ed)? to|going to|will|would like to|next (?:week|month|year|time|weekend)|upcoming|looking forward to|intend(?:s|ed)? to|might|could)\b)",
      vp::RE_IGNORECASE);
  return re;
}
[[maybe_unused]] const bool kPlannedReMade = vesk::fork::make_at_import<&planned_re>();

const vp::Regex& observed_re() {
  static const vp::Regex re(
      R"(\b(?:attended|bought|completed|did|finished|found|got|had|has|have|injured|joined|made|met|moved|owned|owns|participated|received|resumed|saw|took|visited|went|won|wrote)\b)",
      vp::RE_IGNORECASE);
  return re;
}
[[maybe_unused]] const bool kObservedReMade = vesk::fork::make_at_import<&observed_re>();

// Anchored at the clause start, and the closing word boundary keeps "it" from matching "items".
const vp::Regex& reference_lead_re() {
  static const vp::Regex re(
      R"(^(?:that|this|those|these|it|they|the same|the event|the trip|the tournament|the show|the game)\b)",
      vp::RE_IGNORECASE);
  return re;
}
[[maybe_unused]] const bool kReferenceLeadReMade = vesk::fork::make_at_import<&reference_lead_re>();

}  // namespace tables

}  // namespace vesk::event_count_context

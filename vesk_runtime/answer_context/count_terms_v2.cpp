// The vocabulary of the second count policy: its stemmer, content terms and
// the test whether a clause negates the counted action.
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vesk_runtime/answer_context/count_tables.hpp"
#include "vesk_runtime/negation.hpp"
#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/apostrophes.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::event_count_context {

namespace vp = vesk::py;

namespace {

const std::unordered_map<std::string_view, std::string_view>& v2_stems() {
  static const std::unordered_map<std::string_view, std::string_view> table = [] {
    std::unordered_map<std::string_view, std::string_view> t = {
        {"attended", "attend"},   {"attending", "attend"},    {"games", "game"},
        {"hiking", "hike"},       {"injured", "injure"},      {"injuring", "injure"},
        {"letters", "letter"},    {"mentioned", "mention"},   {"mentioning", "mention"},
        {"participated", "participate"}, {"participating", "participate"}, {"planned", "plan"},
        {"planning", "plan"},     {"recieved", "receive"},    {"received", "receive"},
        {"screenplays", "screenplay"}, {"shows", "show"},     {"tournaments", "tournament"},
        {"trails", "trail"},      {"turtles", "turtle"},      {"winning", "win"},
        {"wins", "win"},          {"written", "write"}};
    for (const auto& [word, stem] : tables::irregular_stems()) t[word] = stem;  // the irregular table wins
    return t;
  }();
  return table;
}
[[maybe_unused]] const bool kV2StemsMade = vesk::fork::make_at_import<&v2_stems>();

bool eager(std::string_view word) { return word == "can't" || word == "cant" || word == "cannot"; }

// Whether a word of the clause denies the action after it: a word of the
// negation vocabulary, except the determiner "no", which denies the noun
// after it ("no time"), or the last word of one of its phrases ("no longer",
// "no one", "none of us"); never a cancelled one ("not only", "didn't not").
bool denies(const std::vector<std::string>& tokens, std::size_t n) {
  const std::string& word = tokens[n];
  if (vesk::negation::ends_negation_phrase(tokens, n)) return true;
  if (vesk::negation::is_bare_no(word) || !vesk::negation::is_negation_word(word)) return false;
  // "not only ... but also" and a double negative ("didn't not go") assert.
  if (vesk::negation::is_cancelled_negation(tokens, n)) return false;
  return !(eager(word) && n + 1 < tokens.size() && tokens[n + 1] == "wait");  // eagerness, not denial
}

// Whether the text between two tokens ends a phrase: a comma, semicolon,
// colon, bracket or a dash standing alone. A negation reaches no further:
// "Believe it or not, I went" denies nothing.
bool phrase_break(std::string_view gap) {
  if (gap.find_first_of(",;:()[]-") != std::string_view::npos) return true;
  return gap.find("\u2013") != std::string_view::npos || gap.find("\u2014") != std::string_view::npos;
}

const std::unordered_set<std::string_view>& intensifier_words() {
  static const std::unordered_set<std::string_view> words = {
      "ever",       "really",    "truly",      "actually", "honestly", "seriously",
      "absolutely", "certainly", "definitely", "even",     "just",     "once"};
  return words;
}
[[maybe_unused]] const bool kIntensifierWordsMade = vesk::fork::make_at_import<&intensifier_words>();

// Words that strengthen a denial without being its verb: "never, ever went".
bool intensifier(const std::string& token) {
  const std::unordered_set<std::string_view>& words = intensifier_words();
  return words.count(token) != 0;
}

// The longest aside that a denial reaches across: "as it happens", "if I'm
// being honest", "as far as I know".
constexpr std::size_t kParentheticalTokens = 5;

// The tokens of a clause, each with the number of the phrase it stands in.
struct Phrases {
  std::vector<std::string> tokens;
  std::vector<std::size_t> phrase_of;
  std::vector<std::size_t> first_of;  // phrase -> index of its first token
};

Phrases phrases_of(std::string_view clause) {
  const std::string lowered = vp::fold_apostrophes(vp::lower(clause));
  Phrases out;
  std::size_t last_end = 0;
  for (const auto& m : tables::token_re().finditer(lowered)) {
    const std::size_t start = m.byte_start();
    if (out.tokens.empty() || phrase_break(std::string_view(lowered).substr(last_end, start - last_end))) {
      out.first_of.push_back(out.tokens.size());
    }
    out.tokens.push_back(m.group_or_empty());
    out.phrase_of.push_back(out.first_of.size() - 1);
    last_end = m.byte_end();
  }
  return out;
}

// The tokens a denial that ends its phrase reaches in the phrases after it:
// the first word after the break, past intensifiers ("I never, ever went"),
// and, when that word opens an aside between two breaks, the first word
// after the aside ("I did not, as it happens, go"). Nothing when the
// denial's own phrase goes on after it with other words, or when it closes
// an alternative ("Believe it or not, I went": "or not", "if not").
std::vector<std::size_t> reach_across_breaks(const Phrases& p, std::size_t n) {
  const auto& tokens = p.tokens;
  if (n > 0 && p.phrase_of[n - 1] == p.phrase_of[n] &&
      (tokens[n - 1] == "or" || tokens[n - 1] == "if" || tokens[n - 1] == "whether")) {
    return {};
  }
  std::size_t a = n + 1;
  while (a < tokens.size() && p.phrase_of[a] == p.phrase_of[n] && intensifier(tokens[a])) ++a;
  if (a >= tokens.size() || p.phrase_of[a] == p.phrase_of[n]) return {};
  const auto skip_intensifiers = [&](std::size_t i) {
    while (i < tokens.size() && intensifier(tokens[i])) ++i;
    return i;
  };
  const std::size_t first = skip_intensifiers(a);
  if (first >= tokens.size()) return {};
  // An aside: a phrase of a few words with another phrase after it.
  const std::size_t aside = p.phrase_of[first];
  if (aside + 1 < p.first_of.size() && p.first_of[aside + 1] - first <= kParentheticalTokens) {
    const std::size_t after = skip_intensifiers(p.first_of[aside + 1]);
    if (after < tokens.size()) return {first, after};
  }
  return {first};
}

}  // namespace

std::string _stem_v2(std::string_view token) {
  const auto& table = v2_stems();
  if (auto it = table.find(token); it != table.end()) return std::string(it->second);
  const std::size_t n = vp::cp_len(token);
  if (n > 5 && vp::endswith(token, "ing")) {
    std::u32string rest = vp::utf8::decode(token.substr(0, token.size() - 3));
    if (rest.size() >= 2 && rest[rest.size() - 1] == rest[rest.size() - 2]) rest.pop_back();
    return vp::utf8::encode(rest);
  }
  if (n > 4 && vp::endswith(token, "ed")) return std::string(token.substr(0, token.size() - 2));
  if (n > 4 && vp::endswith(token, "ies")) return std::string(token.substr(0, token.size() - 3)) + "y";
  if (n > 3 && vp::endswith(token, "s") && !vp::endswith(token, "ss")) {
    return std::string(token.substr(0, token.size() - 1));
  }
  return std::string(token);
}

TermSet _content_terms_v2(std::string_view text) {
  TermSet out;
  const auto& stop = tables::stopwords();
  for (const auto& token : tables::tokens(vp::lower(text))) {
    if (tables::contains(stop, token)) continue;
    std::string stem = _stem_v2(token);
    if (tables::contains(stop, stem)) continue;
    out.insert(std::move(stem));
  }
  return out;
}

bool _negation_before(std::string_view clause, const TokenTest& is_target, const TokenTest& is_action,
                      const TokenTest& is_object) {
  const Phrases p = phrases_of(clause);
  const std::vector<std::string>& tokens = p.tokens;
  const std::size_t phrases = p.first_of.size();
  std::vector<bool> negated(phrases), has_action(phrases), has_object(phrases);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    has_action[p.phrase_of[i]] = has_action[p.phrase_of[i]] || (is_action && is_action(tokens[i]));
    has_object[p.phrase_of[i]] = has_object[p.phrase_of[i]] || (is_object && is_object(tokens[i]));
  }
  // A denial reaches one to three tokens on within its phrase, or across the
  // breaks after it when it ends its phrase; it denies the phrase of the
  // action it reaches.
  for (std::size_t n = 0; n < tokens.size(); ++n) {
    if (!denies(tokens, n)) continue;
    for (std::size_t a = n + 1; a < tokens.size() && a - n <= 3 && p.phrase_of[a] == p.phrase_of[n]; ++a) {
      if (is_target(tokens[a])) negated[p.phrase_of[a]] = true;
    }
    for (std::size_t a : reach_across_breaks(p, n)) {
      if (is_target(tokens[a])) negated[p.phrase_of[a]] = true;
    }
  }
  // A denial of an action without the counted object does not undo a phrase
  // that reports the action on the object: "I went hiking, I didn't go
  // swimming" still went hiking.
  bool affirmed = false;
  for (std::size_t q = 0; q < phrases; ++q) affirmed = affirmed || (!negated[q] && has_action[q] && has_object[q]);
  for (std::size_t q = 0; q < phrases; ++q) {
    if (negated[q] && (has_object[q] || !affirmed)) return true;
  }
  return false;
}

bool _target_is_negated(std::string_view clause, const TermSet& action_aliases, const TermSet& object_terms) {
  if (action_aliases.empty()) return false;
  const auto is_action = [&](const std::string& token) { return action_aliases.count(_stem_v2(token)) != 0; };
  const auto is_object = [&](const std::string& token) { return object_terms.count(_stem_v2(token)) != 0; };
  return _negation_before(clause, is_action, is_action, is_object);
}

bool _target_is_negated(std::string_view clause, const TermSet& action_aliases) {
  return _target_is_negated(clause, action_aliases, {});
}

}  // namespace vesk::event_count_context

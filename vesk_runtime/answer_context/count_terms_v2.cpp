// The vocabulary of the second count policy: its stemmer, content terms and
// the test whether a clause negates the counted action.
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "vesk_runtime/answer_context/count_tables.hpp"
#include "vesk_runtime/negation.hpp"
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

bool eager(std::string_view word) { return word == "can't" || word == "cant" || word == "cannot"; }

// Whether a word of the clause denies the action after it: a word of the
// negation vocabulary, except the determiner "no", which denies the noun
// after it ("no time") and counts only in "no longer".
bool denies(const std::vector<std::string>& tokens, std::size_t n) {
  const std::string& word = tokens[n];
  if (word == "longer") return n > 0 && vesk::negation::is_bare_no(tokens[n - 1]);
  if (vesk::negation::is_bare_no(word) || !vesk::negation::is_negation_word(word)) return false;
  return !(eager(word) && n + 1 < tokens.size() && tokens[n + 1] == "wait");  // eagerness, not denial
}

// Whether the text between two tokens ends a phrase: a comma, semicolon,
// colon, bracket or a dash standing alone. A negation reaches no further:
// "Believe it or not, I went" denies nothing.
bool phrase_break(std::string_view gap) {
  if (gap.find_first_of(",;:()[]-") != std::string_view::npos) return true;
  return gap.find("\u2013") != std::string_view::npos || gap.find("\u2014") != std::string_view::npos;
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
  // Tokens in phrases: a phrase ends where the clause breaks between two tokens.
  const std::string lowered = vp::fold_apostrophes(vp::lower(clause));
  std::vector<std::string> tokens;
  std::vector<std::size_t> phrase_of;
  std::size_t phrase = 0, last_end = 0;
  for (const auto& m : tables::token_re().finditer(lowered)) {
    const std::size_t start = m.byte_start(), end = m.byte_end();
    if (!tokens.empty() && phrase_break(std::string_view(lowered).substr(last_end, start - last_end))) ++phrase;
    tokens.push_back(m.group_or_empty());
    phrase_of.push_back(phrase);
    last_end = end;
  }
  const std::size_t phrases = tokens.empty() ? 0 : phrase + 1;
  std::vector<bool> negated(phrases), has_action(phrases), has_object(phrases);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    has_action[phrase_of[i]] = has_action[phrase_of[i]] || (is_action && is_action(tokens[i]));
    has_object[phrase_of[i]] = has_object[phrase_of[i]] || (is_object && is_object(tokens[i]));
  }
  for (std::size_t n = 0; n < tokens.size(); ++n) {
    if (!denies(tokens, n)) continue;
    for (std::size_t a = n + 1; a < tokens.size() && a - n <= 3 && phrase_of[a] == phrase_of[n]; ++a) {
      if (is_target(tokens[a])) negated[phrase_of[n]] = true;
    }
  }
  // A denial of an action without the counted object does not undo a phrase
  // that reports the action on the object: "I went hiking, I didn't go
  // swimming" still went hiking.
  bool affirmed = false;
  for (std::size_t p = 0; p < phrases; ++p) affirmed = affirmed || (!negated[p] && has_action[p] && has_object[p]);
  for (std::size_t p = 0; p < phrases; ++p) {
    if (negated[p] && (has_object[p] || !affirmed)) return true;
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

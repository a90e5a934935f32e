// The vocabulary of the second count policy: its stemmer, content terms and
// the test whether a clause negates the counted action.
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "vesk_runtime/answer_context/count_tables.hpp"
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

// Words that negate an action standing one to three tokens after them: the
// contractions with "n't" and their chat spellings without the apostrophe,
// matched after the clause's apostrophes are folded to the ASCII one.
const std::unordered_set<std::string_view>& negation_words() {
  static const std::unordered_set<std::string_view> words = {
      "not",      "never",   "without", "cannot",  "didn't", "didnt",  "doesn't", "doesnt", "hasn't",
      "hasnt",    "haven't", "havent",  "don't",   "dont",   "won't",  "wont",    "can't",  "cant",
      "couldn't", "couldnt", "wasn't",  "wasnt",   "weren't", "werent", "wouldn't", "wouldnt"};
  return words;
}

bool eager(std::string_view word) { return word == "can't" || word == "cant" || word == "cannot"; }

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

bool _negation_before(std::string_view clause, const std::function<bool(const std::string&)>& is_target,
                      bool no_longer) {
  const std::string lowered = vp::fold_apostrophes(vp::lower(clause));
  const std::vector<std::string> tokens = tables::tokens(lowered);
  std::vector<bool> target(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) target[i] = is_target(tokens[i]);
  const auto& negations = negation_words();
  for (std::size_t n = 0; n < tokens.size(); ++n) {
    const bool negation = negations.count(tokens[n]) != 0 ||
                          (no_longer && tokens[n] == "longer" && n > 0 && tokens[n - 1] == "no");
    if (!negation) continue;
    if (eager(tokens[n]) && n + 1 < tokens.size() && tokens[n + 1] == "wait") continue;  // eagerness, not denial
    for (std::size_t a = n + 1; a < tokens.size() && a - n <= 3; ++a) {
      if (target[a]) return true;
    }
  }
  return false;
}

bool _target_is_negated(std::string_view clause, const TermSet& action_aliases) {
  if (!tables::negated_re().search(clause)) return false;
  if (action_aliases.empty()) return false;
  return _negation_before(
      clause, [&](const std::string& token) { return action_aliases.count(_stem_v2(token)) != 0; }, false);
}

}  // namespace vesk::event_count_context

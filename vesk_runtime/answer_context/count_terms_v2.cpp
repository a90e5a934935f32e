// The vocabulary of the second count policy: its stemmer, content terms and
// the test whether a clause negates the counted action.
#include <unordered_map>
#include <unordered_set>

#include "vesk_runtime/answer_context/count_tables.hpp"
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

// Words that negate an action standing one to three tokens after them; the
// contractions are matched with the ASCII apostrophe, to which a clause's
// typographic apostrophes are turned first.
const std::unordered_set<std::string_view>& negation_words() {
  static const std::unordered_set<std::string_view> words = {
      "not", "never", "without", "didn't", "doesn't", "hasn't", "haven't", "don't", "won't", "can't", "couldn't"};
  return words;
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

bool _target_is_negated(std::string_view clause, const TermSet& action_aliases) {
  if (!tables::negated_re().search(clause)) return false;
  const std::string lowered = vp::replace(vp::lower(clause), "\u2019", "'");
  std::vector<std::string> stems;
  for (const auto& token : tables::tokens(lowered)) stems.push_back(_stem_v2(token));
  const auto& negations = negation_words();
  for (std::size_t n = 0; n < stems.size(); ++n) {
    if (!negations.count(stems[n])) continue;
    if (stems[n] == "can't" && n + 1 < stems.size() && stems[n + 1] == "wait") continue;  // eagerness, not denial
    for (std::size_t a = n + 1; a < stems.size() && a - n <= 3; ++a) {
      if (action_aliases.count(stems[a])) return true;
    }
  }
  return false;
}

}  // namespace vesk::event_count_context

// The second count policy: the question's count intent, the judgement of
// each row, the same-event test, the grouping of rows into events and the
// order in which the groups are rendered.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "vesk_runtime/answer_context/count_tables.hpp"
#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/apostrophes.hpp"
#include "vesk_runtime/py/name_letters.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"
#include "vesk_runtime/temporal.hpp"

namespace vesk::event_count_context {

namespace vp = vesk::py;

namespace {

const vp::Regex& clock_date_re() {
  static const vp::Regex re(
      R"(^(?P<hour>1[0-2]|[1-9]):(?P<minute>[0-5][0-9])\s+(?P<half>am|pm)\s+on\s+(?P<day>3[01]|[12][0-9]|[1-9])\s+(?P<month>[A-Za-z]+),\s+(?P<year>\d{4})$)",
      vp::RE_IGNORECASE);
  return re;
}
[[maybe_unused]] const bool kClockDateReMade = vesk::fork::make_at_import<&clock_date_re>();

const vp::Regex& day_month_year_re() {
  static const vp::Regex re(R"(^(?P<day>3[01]|[12][0-9]|0?[1-9])\s+(?P<month>[A-Za-z]+),?\s+(?P<year>\d{4})$)",
                            vp::RE_IGNORECASE);
  return re;
}
[[maybe_unused]] const bool kDayMonthYearReMade = vesk::fork::make_at_import<&day_month_year_re>();

int month_number(const std::string& name) {
  static const char* const kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                                        "july",    "august",   "september", "october", "november", "december"};
  const std::string lowered = vp::lower(name);
  for (int i = 0; i < 12; ++i) {
    const std::string_view full = kMonths[i];
    if (lowered == full || (lowered.size() >= 3 && full.substr(0, lowered.size()) == lowered)) return i + 1;
  }
  return 0;
}

std::optional<std::int64_t> from_fields(const std::string& year, int month, const std::string& day, int hour,
                                        int minute) {
  if (month == 0) return std::nullopt;
  try {
    return vesk::temporal::DateTime::from_fields(std::stoi(year), month, std::stoi(day), hour, minute).micros;
  } catch (const std::exception&) {
    return std::nullopt;  // no such date, or a year outside 1..9999
  }
}

TermSet minus(TermSet set, const TermSet& remove) {
  for (const auto& t : remove) set.erase(t);
  return set;
}

const std::unordered_set<std::string_view>& pronoun_words() {
  static const std::unordered_set<std::string_view> words = {
      "i",    "me",   "my",      "mine",    "you",     "your",     "yours",    "we",        "us",        "our",
      "ours", "he",   "him",     "his",     "she",     "her",      "hers",     "they",      "them",      "their",
      "it",   "its",  "one",     "someone", "somebody", "anyone",  "anybody",  "everyone",  "everybody", "nobody"};
  return words;
}
[[maybe_unused]] const bool kPronounWordsMade = vesk::fork::make_at_import<&pronoun_words>();

// Words that stand for a person without naming one: a subject spelt "she"
// is never a misspelt Shea, nor "you" a Lou.
bool pronoun(const std::string& word) {
  const std::unordered_set<std::string_view>& words = pronoun_words();
  return words.count(word) != 0;
}

const std::unordered_set<std::string_view>& auxiliary_words() {
  static const std::unordered_set<std::string_view> words = {
      "did",   "does", "do",    "has",    "have",  "had",    "was",  "were", "is",   "are",
      "will",  "would", "can",  "could",  "may",   "might",  "shall", "should", "must"};
  return words;
}
[[maybe_unused]] const bool kAuxiliaryWordsMade = vesk::fork::make_at_import<&auxiliary_words>();

// The verbs that open a question or stand before its subject: "How many
// times will Ann go", "May I ask", "did Ann go".
bool auxiliary(const std::string& word) {
  const std::unordered_set<std::string_view>& words = auxiliary_words();
  return words.count(word) != 0;
}

const std::unordered_set<std::string_view>& determiner_words() {
  static const std::unordered_set<std::string_view> words = {"a",   "an",   "the",  "this", "that", "these",
                                                             "those", "my", "your", "our",  "his",  "her",
                                                             "their", "its"};
  return words;
}
[[maybe_unused]] const bool kDeterminerWordsMade = vesk::fork::make_at_import<&determiner_words>();

// Words that make the word after them a thing: "a rose", "the Park".
bool determiner(const std::string& word) {
  const std::unordered_set<std::string_view>& words = determiner_words();
  return words.count(word) != 0;
}

// A question token whose spelling may differ from a name by one edit: no
// stop word, no pronoun and none of the question's frame words ("many",
// "times", "mention"), which stand in every count question and would
// otherwise catch Mary, Timo or Manny.
bool tolerant_token(const std::string& raw, const std::string& stem) {
  for (const std::string* word : {&raw, &stem}) {
    if (tables::contains(tables::stopwords(), *word) || tables::contains(tables::generic_terms(), *word) ||
        pronoun(*word) || *word == "mention" || *word == "plan") {
      return false;
    }
  }
  return true;
}

// One word of a speaker's name against one question token: equal, or one
// edit apart when the token is tolerant and the pair is long enough to carry
// an edit (both of three letters or more, one of four or more), so "Anne"
// finds Ann and "Ana" Anna while "a", "do" and "been" find no Al, Jo or Ben.
bool name_word_matches(const std::string& word, const std::string& token, bool tolerant) {
  if (word == token) return true;
  if (!tolerant) return false;
  const std::size_t a = vp::cp_len(word), b = vp::cp_len(token);
  return std::min(a, b) >= 3 && std::max(a, b) >= 4 && _names_match(word, token);
}

// The normalised words of a speaker's name: "Ann Lee" gives ann and lee.
std::vector<std::string> name_words(std::string_view speaker) {
  std::vector<std::string> out;
  for (const auto& piece : vp::split_whitespace(speaker)) {
    std::string word = _count_name(piece);
    if (!word.empty()) out.push_back(std::move(word));
  }
  return out;
}

struct QuestionToken {
  std::string name;       // the normalised v2 stem, or the word itself where it is a speaker's
  bool tolerant = false;  // may stand one edit from a name
  // Written as an ordinary word: in lower case outside the subject's place,
  // after an article or possessive ("a rose", "the Park"), a month after
  // "in" or beside a number, or a verb opening the question.
  // Such a word names a speaker only when nothing else in the question does.
  bool ordinary = false;
  // One of the question's action aliases or object phrase: what it counts,
  // never who.
  bool counted = false;
};

// Where the question puts its subject: the word after "how many times" or
// after the verb that ends "how many <things>", past one auxiliary ("how
// many times will Ann go", "how many hikes did Ann go on"), and every word
// joined to it by "and" or "or". Empty without "how many".
std::set<std::size_t> subject_place(const std::vector<std::string>& lowered) {
  std::set<std::size_t> out;
  for (std::size_t h = 0; h + 2 < lowered.size(); ++h) {
    if (lowered[h] != "how" || lowered[h + 1] != "many") continue;
    std::size_t s = h + 2;
    if (lowered[s] == "times") {
      ++s;
      if (s < lowered.size() && auxiliary(lowered[s])) ++s;
    } else {
      while (s < lowered.size() && !auxiliary(lowered[s])) ++s;
      ++s;
    }
    for (; s < lowered.size(); s += 2) {
      out.insert(s);
      if (s + 2 >= lowered.size() || (lowered[s + 1] != "and" && lowered[s + 1] != "or")) break;
    }
    break;
  }
  return out;
}

const std::unordered_set<std::string_view>& month_leads() {
  static const std::unordered_set<std::string_view> leads = {"in",   "since", "until", "till", "during", "by",
                                                             "of",   "last",  "next",  "this", "early",  "late",
                                                             "mid",  "before", "after", "through"};
  return leads;
}
[[maybe_unused]] const bool kMonthLeadsMade = vesk::fork::make_at_import<&month_leads>();

// Whether the capitalised word at `i` is a month where it stands: after a
// word that leads a time ("in May", "since June") or beside a number ("May
// 5", "5 May").
bool month_in_place(const std::vector<std::string>& lowered, std::size_t i) {
  const std::unordered_set<std::string_view>& leads = month_leads();
  if (month_number(lowered[i]) == 0) return false;
  const auto number = [&](std::size_t k) {
    return k < lowered.size() && !lowered[k].empty() && lowered[k][0] >= '0' && lowered[k][0] <= '9';
  };
  return (i > 0 && (leads.count(lowered[i - 1]) || number(i - 1))) || number(i + 1);
}

// The positions of the question tokens that name a word of the speaker:
// exactly, or one edit apart where the token may carry an edit.
std::set<std::size_t> named_positions(std::string_view speaker, const std::vector<QuestionToken>& tokens) {
  std::set<std::size_t> out;
  for (const auto& word : name_words(speaker)) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (!tokens[i].counted && name_word_matches(word, tokens[i].name, tokens[i].tolerant)) out.insert(i);
    }
  }
  return out;
}

// The question's tokens as names. A token may stand one edit from a name
// where the question writes it as a name (with a capital letter inside a
// sentence) or puts it in the subject's place ("how many times did ana
// go"): the question's first word is capitalised for its place, not as a
// name ("Hiking: ...", "Tell me ..."), and the question's own words that
// are no subject ("hike", "park", "date", "camp") are what it counts, never
// a misspelt Mike, Mark, Kate or Cam. A token that is exactly a word of
// some speaker's name names that speaker alone, so "Ann" does not also
// bring in Anna and Anne, nor "Jon" John and Joan. In a question written
// without lower-case words the letter case tells nothing.
std::vector<QuestionToken> question_name_tokens(std::string_view question,
                                                const std::vector<RankedCountEvidence>& ranked,
                                                const TermSet& action_aliases,
                                                const std::vector<std::string>& object_phrase) {
  const std::vector<std::string> lowered = tables::name_tokens(vp::lower(question));
  const std::vector<std::string> written = tables::name_tokens(question);
  const bool aligned = written.size() == lowered.size();
  const auto first = [](const std::string& w) { return vp::utf8::decode(w).front(); };
  const auto upper = [&](const std::string& w) { return vp::is_name_initial(first(w)); };
  const bool cased = aligned && std::any_of(written.begin(), written.end(), [&](const std::string& w) {
                       return !w.empty() && vp::cp_islower(first(w));
                     });
  // Tokens that open a sentence: the first, and one after ".", "!", "?" or ":".
  std::vector<bool> opens(lowered.size(), false);
  if (aligned) {
    std::size_t i = 0, last_end = 0;
    for (const auto& m : tables::name_token_re().finditer(question)) {
      const std::string_view gap = question.substr(last_end, m.byte_start() - last_end);
      opens[i] = i == 0 || gap.find_first_of(".!?:") != std::string_view::npos;
      last_end = m.byte_end();
      ++i;
    }
  }
  const std::set<std::size_t> subject = subject_place(lowered);
  std::set<std::string> exact_words;
  for (const auto& row : ranked) {
    for (auto& word : name_words(row.speaker)) exact_words.insert(std::move(word));
  }
  std::vector<QuestionToken> out;
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    const std::string stem = _stem_v2(lowered[i]);
    const bool counted = action_aliases.count(stem) ||
                         std::find(object_phrase.begin(), object_phrase.end(), stem) != object_phrase.end();
    const bool capitalised = cased && upper(written[i]);
    const bool in_subject = subject.count(i) != 0;
    QuestionToken token{_count_name(stem), false, false, counted && !capitalised};
    if (i > 0 && determiner(lowered[i - 1])) {
      token.ordinary = true;  // "a rose", "the Park": a thing, whatever its case
    } else if (capitalised) {
      token.ordinary = (opens[i] && auxiliary(lowered[i])) || month_in_place(lowered, i);
    } else {
      token.ordinary = !in_subject;
    }
    token.tolerant =
        tolerant_token(lowered[i], stem) && !counted && !token.ordinary && ((capitalised && !opens[i]) || in_subject);
    if (std::string raw = _count_name(lowered[i]); exact_words.count(raw)) {
      token.name = std::move(raw);  // "James" names James whole, though its stem is "jame"
      token.tolerant = false;
    } else if (exact_words.count(token.name)) {
      token.tolerant = false;
    }
    out.push_back(std::move(token));
  }
  return out;
}

}  // namespace

std::optional<std::int64_t> _parse_row_time(std::string_view text) {
  const std::string trimmed = vp::strip(text);
  if (auto iso = vesk::temporal::parse_iso(std::string_view(trimmed))) {
    return iso->micros - iso->offset_micros.value_or(0);
  }
  if (auto m = clock_date_re().match(trimmed)) {
    int hour = std::stoi(m->group_or_empty("hour")) % 12;
    if (vp::lower(m->group_or_empty("half")) == "pm") hour += 12;
    return from_fields(m->group_or_empty("year"), month_number(m->group_or_empty("month")), m->group_or_empty("day"),
                       hour, std::stoi(m->group_or_empty("minute")));
  }
  if (auto m = day_month_year_re().match(trimmed)) {
    return from_fields(m->group_or_empty("year"), month_number(m->group_or_empty("month")), m->group_or_empty("day"),
                       0, 0);
  }
  return std::nullopt;
}

_CountIntent _count_intent(std::string_view written_question, const std::vector<RankedCountEvidence>& ranked) {
  // Every apostrophe as "'", so "O’Neil" asks about O'Neil.
  const std::string folded = vp::fold_apostrophes(written_question);
  const std::string_view question = folded;
  const auto& stop = tables::stopwords();
  const TermSet question_terms = _content_terms_v2(question);
  _CountIntent intent;

  if (tables::plan_intent_re().search(question)) {
    intent.mode = "planned";
  } else if (tables::mention_intent_re().search(question)) {
    intent.mode = "mentioned";
  } else {
    intent.mode = "observed";
  }
  intent.count_unit = tables::repetition_re().search(question) ? "occurrence" : "item-or-event";

  for (const auto& [key, aliases] : tables::action_aliases_table()) {
    if (question_terms.count(key) || tables::shared_count(aliases, question_terms) > 0) {
      intent.action_terms.insert(key);
    }
  }
  if (intent.mode == "planned") intent.action_terms.insert("plan");
  if (intent.mode == "mentioned") intent.action_terms.insert("mention");
  for (const auto& term : intent.action_terms) {
    intent.action_aliases.insert(term);
    auto it = tables::action_aliases_table().find(term);
    if (it != tables::action_aliases_table().end()) intent.action_aliases.insert(it->second.begin(), it->second.end());
  }

  if (auto m = tables::item_object_re().search(question)) {
    for (const auto& token : tables::tokens(vp::lower(m->group_or_empty("object")))) {
      std::string stem = _stem_v2(token);
      if (!tables::contains(stop, stem)) intent.object_phrase.push_back(std::move(stem));
    }
  }

  // The question terms that stay objects when no speaker claims them.
  const auto fallback_objects = [&](const TermSet& subject_terms) {
    TermSet out;
    for (const auto& term : question_terms) {
      if (subject_terms.count(term) || intent.action_aliases.count(term) ||
          tables::contains(tables::generic_terms(), term) || term == "mention" || term == "plan") {
        continue;
      }
      out.insert(term);
    }
    return out;
  };
  // The terms a speaker's name takes out of the question's objects.
  const auto terms_of_name = [](const std::string& speaker, const std::vector<std::string>& words) {
    TermSet out;
    for (auto& t : tables::tokens(speaker)) out.insert(std::move(t));
    for (const auto& word : words) {
      for (auto& t : tables::tokens(word)) out.insert(std::move(t));
    }
    return out;
  };

  // A speaker is named when a word of its name is. A word the question uses
  // as an ordinary word ("will", "may", "a rose" beside Ann) names its
  // speaker only when no other word of the question names one and the
  // question's objects do not need it. Of speakers named by the same
  // question words, one named by more of them ("Ann Lee" against "Ann
  // Smith" for "did Ann Lee ...") is the one meant.
  const std::vector<QuestionToken> question_tokens =
      question_name_tokens(question, ranked, intent.action_aliases, intent.object_phrase);
  struct Named {
    std::set<std::size_t> positions;
    bool firm = false;  // named by a word that is not an ordinary one
    std::vector<std::string> words;
  };
  std::map<std::string, Named> named;
  bool any_firm = false;
  for (const auto& row : ranked) {
    std::string speaker = _count_name(row.speaker);
    if (speaker.empty() || named.count(speaker)) continue;
    std::set<std::size_t> positions = named_positions(row.speaker, question_tokens);
    if (positions.empty()) continue;
    const bool firm = std::any_of(positions.begin(), positions.end(),
                                  [&](std::size_t i) { return !question_tokens[i].ordinary; });
    any_firm = any_firm || firm;
    named.emplace(std::move(speaker), Named{std::move(positions), firm, name_words(row.speaker)});
  }
  // The objects a question keeps beside its pronouns ("did we buy a rose":
  // rose): a name that would take the last of them is an object's word.
  const auto names_object = [&](const TermSet& objects) {
    return std::any_of(objects.begin(), objects.end(), [](const std::string& t) { return !pronoun(t); });
  };
  for (auto it = named.begin(); it != named.end();) {
    const bool needed = intent.object_phrase.empty() && names_object(fallback_objects({})) &&
                        !names_object(fallback_objects(terms_of_name(it->first, it->second.words)));
    it = !it->second.firm && (any_firm || needed) ? named.erase(it) : std::next(it);
  }
  for (const auto& [speaker, entry] : named) {
    bool outnamed = false;
    for (const auto& [other, more] : named) {
      outnamed = outnamed || (more.positions.size() > entry.positions.size() &&
                              std::includes(more.positions.begin(), more.positions.end(), entry.positions.begin(),
                                            entry.positions.end()));
    }
    if (!outnamed) intent.subject_speakers.insert(speaker);
  }

  if (!intent.object_phrase.empty()) {
    intent.object_terms.insert(intent.object_phrase.begin(), intent.object_phrase.end());
  } else {
    TermSet subject_terms;
    for (const auto& speaker : intent.subject_speakers) {
      const TermSet own = terms_of_name(speaker, named.at(speaker).words);
      subject_terms.insert(own.begin(), own.end());
    }
    intent.object_terms = fallback_objects(subject_terms);
  }
  return intent;
}

_RowFeatures _v2_row_features(const RankedCountEvidence& row, const _CountIntent& intent) {
  const std::string body = _split_memory(row.evidence.text).body;
  std::vector<std::string> pieces = tables::clauses(body);
  if (pieces.empty()) pieces.push_back(body);

  std::size_t selected_index = 0;
  std::size_t best = 0;
  std::vector<TermSet> terms;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    terms.push_back(_content_terms_v2(pieces[i]));
    const std::size_t score = 100 * tables::shared_count(terms[i], intent.object_terms) +
                              10 * tables::shared_count(terms[i], intent.action_aliases);
    if (i == 0 || score > best) {
      best = score;
      selected_index = i;
    }
  }
  const std::string& selected = pieces[selected_index];
  const TermSet& selected_terms = terms[selected_index];

  const std::string speaker = _count_name(row.speaker);
  bool subject_match = intent.subject_speakers.empty() || intent.subject_speakers.count(speaker) != 0;
  if (!subject_match) subject_match = tables::shared_count(intent.subject_speakers, _content_terms_v2(selected)) > 0;

  const std::size_t object_overlap = tables::shared_count(selected_terms, intent.object_terms);
  const std::size_t required = intent.object_terms.size() < 3 ? 1 : 2;
  bool object_match = object_overlap > 0 && object_overlap >= required;
  if (intent.object_phrase.size() > 1) {
    std::vector<std::string> clause_tokens;
    for (const auto& token : tables::tokens(vp::lower(selected))) clause_tokens.push_back(_stem_v2(token));
    if (_contains_subsequence(clause_tokens, intent.object_phrase)) {
      object_match = true;
    } else {
      object_match = object_match && tables::shared_count(selected_terms, intent.action_aliases) > 0;
    }
  }

  bool action_match = false;
  if (intent.mode == "planned") {
    action_match = tables::plan_intent_re().search(selected).has_value();
  } else if (intent.mode == "mentioned") {
    action_match =
        tables::shared_count(selected_terms, intent.action_aliases) > 0 || selected_terms.count("win") != 0;
  } else {
    action_match = tables::shared_count(selected_terms, intent.action_aliases) > 0;
  }
  if (intent.mode == "planned" && intent.subject_speakers.size() > 1) {
    const std::string normalized = _count_name(selected);
    std::size_t named = 0;
    for (const auto& subject : intent.subject_speakers) named += normalized.find(subject) != std::string::npos;
    const bool joint = named > 1 || tables::joint_plan_re().search(selected).has_value();
    action_match = action_match && joint;
  }

  const bool target_negated = _target_is_negated(selected, intent.action_aliases, intent.object_terms);
  _RowFeatures out;
  out.eligible = subject_match && object_match && action_match && !target_negated;
  out.support = subject_match && object_match;
  if (out.support) {
    for (const auto& token : tables::tokens(vp::lower(selected))) {
      auto it = tables::ordinal_words().find(token);
      if (it != tables::ordinal_words().end()) out.ordinal = std::max(out.ordinal, it->second);
    }
  }
  if (out.eligible) {
    out.reason = intent.mode + "-target-match";
  } else if (target_negated && out.support) {
    out.reason = "target-negated";
  } else if (out.support) {
    out.reason = "support-only";
  } else {
    out.reason = "distractor";
  }
  TermSet anchors = minus(minus(selected_terms, intent.object_terms), intent.action_aliases);
  for (auto it = anchors.begin(); it != anchors.end();) {
    if (tables::contains(tables::generic_terms(), *it) || tables::contains(tables::stopwords(), *it)) {
      it = anchors.erase(it);
    } else {
      ++it;
    }
  }
  out.anchor_terms = std::move(anchors);
  return out;
}

bool _same_v2_event(const RankedCountEvidence& row, const _RowFeatures& feature,
                    const std::vector<RankedCountEvidence>& members, const std::vector<_RowFeatures>& member_features,
                    const _CountIntent& intent) {
  const std::string& time = tables::row_time(row);
  const std::string speaker = _count_name(row.speaker);
  const bool item_unit = intent.count_unit == "item-or-event";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i >= member_features.size()) throw vp::ValueError("zip() argument 2 is shorter than argument 1");
    const RankedCountEvidence& member = members[i];
    const _RowFeatures& other = member_features[i];
    const bool same_time = !time.empty() && time == tables::row_time(member);
    const bool same_speaker = speaker == _count_name(member.speaker);
    const bool both_support = feature.support && other.support;
    if (same_time && both_support && (item_unit || same_speaker)) return true;
    if (item_unit && feature.ordinal != 0 && other.ordinal == feature.ordinal && both_support) return true;
    const std::size_t common = tables::shared_count(feature.anchor_terms, other.anchor_terms);
    const std::size_t all = feature.anchor_terms.size() + other.anchor_terms.size() - common;
    if (same_speaker && common >= 2 && all > 0 &&
        static_cast<double>(common) / static_cast<double>(all) >= 0.72) {
      return true;
    }
  }
  if (member_features.size() > members.size()) {
    throw vp::ValueError("zip() argument 2 is longer than argument 1");
  }
  return false;
}

std::vector<std::size_t> _v2_chronology(const std::vector<RankedCountEvidence>& ranked) {
  struct Key {
    bool unparsed;
    std::int64_t instant;
    std::string text;
    std::int64_t rank;
  };
  std::vector<Key> keys;
  keys.reserve(ranked.size());
  for (const auto& row : ranked) {
    const std::string& time = tables::row_time(row);
    const auto instant = time.empty() ? std::nullopt : _parse_row_time(time);
    keys.push_back(Key{!instant, instant.value_or(0), instant ? std::string() : (time.empty() ? "9999" : time),
                       row.evidence.original_rank != 0 ? row.evidence.original_rank : std::int64_t{1000000000}});
  }
  std::vector<std::size_t> chronology(ranked.size());
  for (std::size_t i = 0; i < chronology.size(); ++i) chronology[i] = i;
  std::stable_sort(chronology.begin(), chronology.end(), [&](std::size_t a, std::size_t b) {
    const Key& x = keys[a];
    const Key& y = keys[b];
    if (x.unparsed != y.unparsed) return !x.unparsed;
    if (x.instant != y.instant) return x.instant < y.instant;
    if (x.text != y.text) return x.text < y.text;
    if (x.rank != y.rank) return x.rank < y.rank;
    return ranked[a].evidence.record_id < ranked[b].evidence.record_id;
  });

  return chronology;
}

std::vector<RankedCountEvidence> _group_v2_rows(std::string_view question,
                                                const std::vector<RankedCountEvidence>& ranked) {
  const _CountIntent intent = _count_intent(question, ranked);
  // A record id that stands twice keeps the features of its first row.
  std::unordered_map<std::string, _RowFeatures> features;
  for (const auto& row : ranked) features.try_emplace(row.evidence.record_id, _v2_row_features(row, intent));

  const std::vector<std::size_t> chronology = _v2_chronology(ranked);

  std::vector<std::vector<RankedCountEvidence>> groups;
  std::vector<std::vector<_RowFeatures>> group_features;
  for (std::size_t index : chronology) {
    const RankedCountEvidence& row = ranked[index];
    const _RowFeatures& feature = features.at(row.evidence.record_id);
    std::size_t match = groups.size();
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (_same_v2_event(row, feature, groups[g], group_features[g], intent)) {
        match = g;
        break;
      }
    }
    if (match == groups.size()) {
      groups.emplace_back();
      group_features.emplace_back();
    }
    groups[match].push_back(row);
    group_features[match].push_back(feature);
  }

  std::unordered_map<std::string, std::string> assignments;
  for (const auto& members : groups) {
    std::vector<std::string> ids;
    for (const auto& m : members) ids.push_back(m.evidence.record_id);
    std::sort(ids.begin(), ids.end());
    std::string material = intent.count_unit;
    for (const auto& id : ids) {
      material.push_back('\x1f');
      material += id;
    }
    const std::string group_id = "event:" + vp::sha256_hex(material).substr(0, 12);
    for (const auto& m : members) assignments[m.evidence.record_id] = group_id;
  }

  std::vector<RankedCountEvidence> out;
  out.reserve(ranked.size());
  for (const auto& row : ranked) {
    RankedCountEvidence copy = row;
    const _RowFeatures& feature = features.at(row.evidence.record_id);
    copy.group_id = assignments.at(row.evidence.record_id);
    copy.eligible = feature.eligible;
    copy.eligibility_reason = feature.reason;
    copy.ordinal = feature.ordinal;
    out.push_back(std::move(copy));
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<RankedCountEvidence>>> _ordered_groups(
    const std::vector<RankedCountEvidence>& ranked) {
  std::vector<std::pair<std::string, std::vector<RankedCountEvidence>>> groups;
  std::unordered_map<std::string, std::size_t> position;
  for (const auto& row : ranked) {
    auto [it, fresh] = position.try_emplace(row.group_id, groups.size());
    if (fresh) groups.emplace_back(row.group_id, std::vector<RankedCountEvidence>{});
    groups[it->second].second.push_back(row);
  }
  struct Key {
    int eligible;
    double best;
    std::size_t order;
  };
  std::vector<Key> keys;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const auto& members = groups[i].second;
    Key k{0, tables::score_key(members.front().rank_score), i};
    for (const auto& m : members) {
      if (m.eligible) k.eligible = -1;
      k.best = std::max(k.best, tables::score_key(m.rank_score));
    }
    keys.push_back(k);
  }
  std::vector<std::size_t> order(groups.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (keys[a].eligible != keys[b].eligible) return keys[a].eligible < keys[b].eligible;
    if (keys[a].best != keys[b].best) return keys[a].best > keys[b].best;
    return keys[a].order < keys[b].order;
  });
  std::vector<std::pair<std::string, std::vector<RankedCountEvidence>>> out;
  out.reserve(groups.size());
  for (std::size_t i : order) out.push_back(std::move(groups[i]));
  return out;
}

namespace tables {

const std::map<std::string, TermSet>& action_aliases_table() {
  static const std::map<std::string, TermSet> table = {
      {"attend", {"attend", "go"}},
      {"buy", {"buy", "get", "purchase"}},
      {"find", {"discover", "find"}},
      {"injure", {"hurt", "injure", "sprain"}},
      {"make", {"make", "reach"}},
      {"mention", {"mention", "say", "tell"}},
      {"own", {"have", "own"}},
      {"participate", {"compete", "enter", "final", "join", "participate", "try", "win"}},
      {"plan", {"arrange", "plan", "schedule"}},
      {"reject", {"decline", "reject", "turn"}},
      {"receive", {"get", "receive", "send", "write"}},
      {"take", {"bring", "take", "walk"}},
      {"walk", {"bring", "take", "walk"}},
      {"win", {"get", "win"}},
      {"write", {"complete", "finish", "start", "wrap", "write"}},
  };
  return table;
}
[[maybe_unused]] const bool kActionAliasesTableMade = vesk::fork::make_at_import<&action_aliases_table>();

const vp::Regex& item_object_re() {
  static const vp::Regex re(
      R"(\bhow many\s+(?!times\b)(?P<object>.+?)\s+(?:has|have|had|did|does|do|was|were|is|are)\b)",
      vp::RE_IGNORECASE);
  return re;
}
[[maybe_unused]] const bool kItemObjectReMade = vesk::fork::make_at_import<&item_object_re>();

const vp::Regex& mention_intent_re() {
  static const vp::Regex re(R"(\bmention(?:s|ed|ing)?\b)", vp::RE_IGNORECASE);
  return re;
}
[[maybe_unused]] const bool kMentionIntentReMade = vesk::fork::make_at_import<&mention_intent_re>();

const vp::Regex& joint_plan_re() {
  static const vp::Regex re(R"(\b(?:with you|our|we|together|join you|does \w+day sound good)\b)",
                            vp::RE_IGNORECASE);
  return re;
}
[[maybe_unused]] const bool kJointPlanReMade = vesk::fork::make_at_import<&joint_plan_re>();

const std::unordered_map<std::string_view, std::int64_t>& ordinal_words() {
  static const std::unordered_map<std::string_view, std::int64_t> table = {
      {"first", 1}, {"second", 2}, {"third", 3}, {"fourth", 4}, {"fifth", 5},
      {"sixth", 6}, {"seventh", 7}, {"eighth", 8}, {"ninth", 9}, {"tenth", 10}};
  return table;
}
[[maybe_unused]] const bool kOrdinalWordsMade = vesk::fork::make_at_import<&ordinal_words>();

}  // namespace tables

}  // namespace vesk::event_count_context

#include "vesk_runtime/nl.hpp"

#include "vesk_runtime/extraction/model_road.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <tuple>
#include <unordered_set>

#include "vesk_runtime/derived_facts/turns.hpp"
#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/apostrophes.hpp"
#include "vesk_runtime/py/crypto.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/name_letters.hpp"
#include "vesk_runtime/py/text.hpp"
#include "vesk_runtime/py/utf8.hpp"

namespace vesk::nl {

using vesk::mirl::RecordKind;
using vesk::mirl::Status;
using vesk::py::Regex;
namespace text = vesk::py;

namespace {

template <std::size_t N>
bool in_set(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }

std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> out;
  for (const auto& m : word_re().finditer(s)) out.push_back(m.group_or_empty(0));
  return out;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (ascii_upper(c)) c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The byte where the first line break of `s` starts (any break that
// str.splitlines() reads), or s.size().
std::size_t line_break_in(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    if (text::is_line_break(text::utf8::next(s, i))) return at;
  }
  return s.size();
}

// Whether a code point is a dash that parts a line where blanks set it off
// ("Timeline - I think", "Deadline – Friday"): a hyphen, an en dash or an
// em dash.
bool is_line_dash(char32_t cp) { return cp == '-' || cp == 0x2013 || cp == 0x2014; }

// Whether the text between two words ends a name or a subject label that
// would run on through it: a line break ("...with Rosa\nMonday - rest
// day"), or a dash set off by white space on both sides ("Timeline - I
// think"), a run of dashes ("Ann -- Bob") too. A hyphen inside a word
// ("Jean-Luc") is no part of a gap.
bool ends_name(std::string_view gap) {
  const std::u32string cps = text::utf8::decode(gap);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (text::is_line_break(cps[i])) return true;
    if (!is_line_dash(cps[i]) || i == 0 || !text::is_space(cps[i - 1])) continue;
    std::size_t j = i;
    while (j < cps.size() && is_line_dash(cps[j])) ++j;
    if (j < cps.size() && text::is_space(cps[j])) return true;
    i = j - 1;
  }
  return false;
}

inline constexpr std::size_t kLongestDateLine = 96;
// A stamp before a speaker header is a date or time line of that length at most.
inline constexpr std::size_t kLongestStamp = kLongestDateLine;

// The kinds of token a date or time line is made of.
enum class DateToken { kOther, kMark, kNumber, kMonth, kShortWeekday, kDateOrTime };

// Dashes, bullets and ellipses that may stand around a date ("— 8 May —").
bool date_mark(char32_t cp) {
  if (cp < 0x80) return !((cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z'));
  return cp == 0x2013 || cp == 0x2014 || cp == 0x2015 || cp == 0x2212 || cp == 0x2022 || cp == 0x00B7 ||
         cp == 0x2026;
}

DateToken date_token(std::string_view raw) {
  static constexpr std::array<std::string_view, 7> weekdays = {"monday", "tuesday", "wednesday", "thursday",
                                                               "friday", "saturday", "sunday"};
  static constexpr std::array<std::string_view, 10> short_weekdays = {"mon",  "tue", "tues", "wed",   "thu",
                                                                      "thur", "thurs", "fri", "sat", "sun"};
  static constexpr std::array<std::string_view, 24> months = {
      "january", "february", "march", "april", "may", "june", "july", "august", "september", "october",
      "november", "december", "jan", "feb", "mar", "apr", "jun", "jul", "aug", "sep", "sept", "oct", "nov", "dec"};
  static constexpr std::array<std::string_view, 9> fillers = {"on", "at", "of", "the", "am", "pm",
                                                              "a.m", "p.m", "utc"};
  static const Regex number(R"(^[0-9]{1,2}(?:st|nd|rd|th)?$|^[0-9]{4}$)");
  static const Regex date_or_time(
      R"(^[0-9]{1,4}[-/.][0-9]{1,2}[-/.][0-9]{1,4}$)"
      R"(|^[0-9]{1,2}:[0-9]{2}(?::[0-9]{2}(?:\.[0-9]+)?)?(?:am|pm|a\.m|p\.m)?$)"
      R"(|^[0-9]{1,2}(?:am|pm|a\.m|p\.m)$)"
      R"(|^[0-9]{4}-[0-9]{2}-[0-9]{2}t[0-9]{2}:[0-9]{2}(?::[0-9]{2}(?:\.[0-9]+)?)?(?:z|[+-][0-9]{2}:?[0-9]{2})?$)");
  std::u32string cps = text::utf8::decode(raw);
  std::size_t from = 0, to = cps.size();
  while (from < to && date_mark(cps[from])) ++from;
  while (to > from && date_mark(cps[to - 1])) --to;
  if (from == to) return DateToken::kMark;
  for (std::size_t i = from; i < to; ++i)
    if (cps[i] >= 0x80) return DateToken::kOther;
  const std::string t = ascii_lower(text::utf8::encode(cps.substr(from, to - from)));
  if (in_set(weekdays, t)) return DateToken::kDateOrTime;
  if (in_set(short_weekdays, t)) return DateToken::kShortWeekday;
  if (in_set(months, t)) return DateToken::kMonth;
  if (in_set(fillers, t)) return DateToken::kMark;
  if (t.front() < '0' || t.front() > '9') return DateToken::kOther;
  if (number.search(t)) return DateToken::kNumber;
  if (date_or_time.search(t)) return DateToken::kDateOrTime;
  return DateToken::kOther;
}

// The byte after the blanks, and a dash with the blanks after it, that
// follow byte `at` of `line` ("10:42 - Ann:").
std::size_t past_stamp_dash(std::string_view line, std::size_t at) {
  at = std::min(line.find_first_not_of(" \t", at), line.size());
  for (std::string_view dash : {"-", "\u2013", "\u2014"}) {
    if (line.substr(at).starts_with(dash)) {
      at = std::min(line.find_first_not_of(" \t", at + dash.size()), line.size());
      break;
    }
  }
  return at;
}

// Whether a date or time line holds a clock time or a date written in
// numbers, as a chat's stamp does ("10:42", "08/05/2023", "2023-05-08").
bool holds_clock_or_numeric_date(std::string_view stamp) {
  for (const std::string& piece : text::split_whitespace(stamp))
    for (const std::string& token : text::split(piece, ","))
      if (date_token(token) == DateToken::kDateOrTime &&
          std::any_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
  return false;
}

// The byte length of a chat's time stamp that opens `line` with what
// follows it up to the next word ("[09:01] ", "08/05/2023, 10:42 - ",
// "(1:56 pm) "): a date or time line that holds a clock time or a date in
// numbers, in brackets or parentheses or up to a blank; 0 when there is
// none, or nothing follows it.
std::size_t stamp_length(std::string_view line) {
  line = line.substr(0, std::min(line.find('\n'), line.size()));
  if (line.empty()) return 0;
  std::size_t end = 0;
  if (line.front() == '[' || line.front() == '(') {
    const std::size_t close = line.find(line.front() == '[' ? ']' : ')');
    if (close == std::string_view::npos || close > kLongestStamp) return 0;
    const std::string_view inside = line.substr(1, close - 1);
    if (is_date_or_time_line(inside) && holds_clock_or_numeric_date(inside)) end = close + 1;
  } else {
    for (std::size_t blank = line.find_first_of(" \t"); blank != std::string_view::npos && blank <= kLongestStamp;
         blank = line.find_first_of(" \t", blank + 1)) {
      const std::string_view stamp = line.substr(0, blank);
      if (is_date_or_time_line(stamp) && holds_clock_or_numeric_date(stamp)) end = blank;
    }
  }
  if (end == 0) return 0;
  const std::size_t at = past_stamp_dash(line, end);
  return at < line.size() ? at : 0;
}

// A name pattern whose name, its first group to the pattern's end, stays
// on one line: the white space between the name's words (and after its
// particles), and before what follows the name (a speaker's colon), is any
// but a line break, while what leads the name may run over one ("lunch
// with\nRosa Lee"). So "with Rosa\nMonday Lee" names no "Rosa Monday Lee",
// and "Standup\nPriya:" no speaker "Standup\nPriya".
std::string name_within_lines(std::string_view pattern) {
  static constexpr std::array<std::string_view, 2> kAnySpace = {R"(\s+)", R"(\s*)"};
  static constexpr std::string_view kBlank = R"([^\S\n\r\x0b\x0c\x1c-\x1e\x85\u2028\u2029])";
  std::size_t name = 0;
  for (std::size_t i = 0; i < pattern.size() && name == 0; ++i) {
    if (pattern[i] == '\\') {
      ++i;
    } else if (pattern[i] == '[') {
      // A class (its first character may be "]") holds no group.
      i = pattern.find(']', i + 2);
      if (i == std::string_view::npos) return std::string(pattern);
    } else if (pattern[i] == '(' && pattern.substr(i + 1, 1) != "?") {
      name = i;
    }
  }
  std::string out(pattern.substr(0, name));
  for (std::size_t i = name; i < pattern.size();) {
    const auto space = std::find_if(kAnySpace.begin(), kAnySpace.end(),
                                    [&](std::string_view any) { return pattern.substr(i).starts_with(any); });
    if (space != kAnySpace.end()) {
      out += kBlank;
      out += space->back();  // the same "+" or "*"
      i += space->size();
    } else {
      const std::size_t n = pattern[i] == '\\' ? 2 : 1;
      out += pattern.substr(i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace

// ---- vocabulary -----------------------------------------------------------

const Regex& word_re() {
  static const Regex re(WORD_PATTERN);
  return re;
}
const Regex& proper_noun_run_re() {
  static const Regex re(vesk::py::name_pattern(PROPER_NOUN_RUN_PATTERN));
  return re;
}
const Regex& speaker_re() {
  static const Regex re(vesk::py::name_pattern(name_within_lines(SPEAKER_PATTERN)));
  return re;
}
const Regex& location_re() {
  static const Regex re(vesk::py::name_pattern(name_within_lines(LOCATION_PATTERN)), vesk::py::RE_IGNORECASE);
  return re;
}
const Regex& capitalized_entity_re() {
  static const Regex re(vesk::py::name_pattern(name_within_lines(CAPITALIZED_ENTITY_PATTERN)));
  return re;
}
const std::array<Regex, 3>& date_res() {
  static const std::array<Regex, 3> res = {Regex(DATE_PATTERNS[0]), Regex(DATE_PATTERNS[1]), Regex(DATE_PATTERNS[2])};
  return res;
}
const std::array<Regex, 5>& action_res() {
  static const std::array<Regex, 5> res = {
      Regex(ACTION_PATTERNS[0].pattern, vesk::py::RE_IGNORECASE), Regex(ACTION_PATTERNS[1].pattern, vesk::py::RE_IGNORECASE),
      Regex(ACTION_PATTERNS[2].pattern, vesk::py::RE_IGNORECASE), Regex(ACTION_PATTERNS[3].pattern, vesk::py::RE_IGNORECASE),
      Regex(ACTION_PATTERNS[4].pattern, vesk::py::RE_IGNORECASE)};
  return res;
}

// ---- subject and name heuristics -------------------------------------------

std::set<std::string> content_words(std::string_view s) {
  std::set<std::string> out;
  for (std::string& w : words_of(s)) out.insert(ascii_lower(std::move(w)));
  return out;
}

std::string normalized_label(std::string_view s) {
  std::vector<std::string> words = words_of(s);
  for (std::string& w : words) w = ascii_lower(std::move(w));
  return text::join(" ", words);
}

namespace {

// Words that "'s" follows without owning anything: "it's" is "it is" or "it
// has", "let's" is "let us".
inline constexpr std::array<std::string_view, 14> NOT_OWNERS = {
    "he", "here", "how", "it", "let", "she", "that", "there", "this", "what", "when", "where", "who", "why"};

// The people a possessive names its owner's relation to, written with a
// capital as often as not ("Zoë's Mum"): a name does not go on into them.
inline constexpr auto KIN_WORDS = std::to_array<std::string_view>(
    {"aunt",    "auntie",     "baby",    "boss",   "boyfriend", "brother",  "cousin",      "dad",
     "daddy",   "daughter",   "family",  "father", "friend",    "girlfriend", "gran",      "grandad",
     "grandfather", "grandma", "grandmother", "grandpa", "granny", "husband", "mam",      "mom",
     "mommy",   "mother",     "mum",     "mummy",  "nan",       "nana",     "nephew",      "niece",
     "parents", "partner",    "sister",  "son",    "uncle",     "wife"});

// The short titles of places written with a full stop that the name goes
// on after ("St. James's Park", "Mt. Fuji").
inline constexpr auto PLACE_TITLES = std::to_array<std::string_view>({"Mt", "St"});

// The verbs that follow a name in "'s" that owns nothing but is the name of
// a shop or a place ("Sainsbury's is shut", "McDonald's was busy").
inline constexpr auto AUXILIARIES = std::to_array<std::string_view>(
    {"are", "can", "could", "did", "do", "does", "had", "has", "have", "is", "may", "might", "must", "shall",
     "should", "was", "were", "will", "would"});

// Words after which a month, a weekday, a year or another time word make a
// time phrase ("In March", "On Wednesday", "Last Tuesday", "By Friday"):
// what a sentence says when, never part of a name.
inline constexpr auto TIME_LEADS = std::to_array<std::string_view>(
    {"after", "around", "at", "before", "by", "during", "early", "every", "from", "in", "last", "late", "next",
     "on", "one", "over", "since", "that", "this", "through", "throughout", "till", "until", "within"});
// Times named by words that are neither months nor weekdays: parts of a
// day, meals, seasons and feasts.
inline constexpr auto TIME_WORDS = std::to_array<std::string_view>(
    {"advent",  "afternoon", "autumn",  "bedtime",  "breakfast", "brunch",   "christmas", "dawn",      "day",
     "dinner",  "diwali",    "dusk",    "easter",   "eid",       "evening",  "halloween", "hanukkah",  "hogmanay",
     "lent",    "lunch",     "lunchtime", "midnight", "month",   "morning",  "night",     "noon",      "passover",
     "ramadan", "spring",    "summer",  "sunrise",  "sunset",    "supper",   "thanksgiving", "today",  "tomorrow",
     "tonight", "week",      "weekend", "winter",   "xmas",      "year",     "yesterday"});
// Feasts and days named in several words, each word as TIME_WORDS holds
// them, apostrophes written "'" ("On New Year's Eve", "On Boxing Day").
inline constexpr auto TIME_NAMES = std::to_array<std::string_view>(
    {"new year's eve", "new year's day", "chinese new year", "lunar new year", "new year", "christmas eve",
     "christmas day", "boxing day", "good friday", "easter sunday", "easter monday", "mother's day", "father's day",
     "valentine's day", "st patrick's day", "independence day", "labor day", "labour day", "memorial day",
     "bonfire night", "may day"});
// Words that say when on their own, before a name as often as anywhere
// ("Yesterday Anna Schmidt flew", "Meanwhile Omar called"): never part of one.
inline constexpr auto TIME_ADVERBS = std::to_array<std::string_view>(
    {"afterwards", "afterward", "earlier", "eventually", "finally", "lately", "later", "meanwhile", "nowadays",
     "recently", "today", "tomorrow", "tonight", "yesterday"});
// Words that join two times of a phrase ("from Monday to Friday").
inline constexpr auto RANGE_WORDS = std::to_array<std::string_view>({"and", "or", "through", "till", "to", "until"});
// The marks after a number that make it a clock time.
inline constexpr auto CLOCK_MARKS = std::to_array<std::string_view>({"a.m", "am", "p.m", "pm"});
// The months whose short form is also a name or a word ("Jan", "Mar"): a
// time only beside a number.
inline constexpr auto SHORT_MONTHS = std::to_array<std::string_view>(
    {"jan", "feb", "mar", "apr", "jun", "jul", "aug", "sep", "sept", "oct", "nov", "dec"});

// The byte length of an apostrophe, in any of its forms, that starts
// (`at_start`) or ends `s`; 0 when there is none.
std::size_t apostrophe_at(std::string_view s, bool at_start) {
  if (at_start ? s.starts_with('\'') : s.ends_with('\'')) return 1;
  for (std::string_view form : vesk::py::APOSTROPHE_FORMS)
    if (at_start ? s.starts_with(form) : s.ends_with(form)) return form.size();
  return 0;
}

// The owner a possessive word names: "Zoë's" and "Zoë’s" give "Zoë",
// "O'Brien's" gives "O'Brien", "James'" (a bare apostrophe after s) gives
// "James". Nothing for any other word, "it's" and "let's" among them.
// `with_s` tells which of the two forms it is.
std::optional<std::string> possessive_owner(std::string_view word, bool* with_s_out = nullptr) {
  std::string_view rest = word;
  const bool with_s = rest.ends_with('s') || rest.ends_with('S');
  if (with_s) rest.remove_suffix(1);
  const std::size_t mark = apostrophe_at(rest, false);
  if (mark == 0) return std::nullopt;
  const std::string_view owner = rest.substr(0, rest.size() - mark);
  // What the mark follows must end in a letter or digit ("Ann-'s" owns nothing).
  const std::string folded = vesk::py::fold_apostrophes(owner);
  if (folded.empty() || folded.back() == '\'' || folded.back() == '-') return std::nullopt;
  if (!with_s && (folded.size() < 2 || (folded.back() != 's' && folded.back() != 'S'))) return std::nullopt;
  if (in_set(NOT_OWNERS, ascii_lower(folded))) return std::nullopt;
  if (with_s_out != nullptr) *with_s_out = with_s;
  return std::string(owner);
}

// Whether a name written "X's" goes on into `next` ("King's Cross", "St
// Mary's College"): a word written as names are, a capital and then small
// letters (not a shouted "SISTER"), that is no relation ("Zoë's Mum").
bool name_goes_on_into(std::string_view next) {
  const std::u32string cps = text::utf8::decode(next);
  if (cps.size() < 2 || !vesk::py::is_name_initial(cps[0]) || vesk::py::is_name_initial(cps[1])) return false;
  return !in_set(KIN_WORDS, text::lower(next));
}

// A word as the time lists hold it: lower case, its apostrophes written
// "'", without the marks around it.
std::string bare_word(std::string_view word) {
  std::string low = ascii_lower(vesk::py::fold_apostrophes(word));
  const auto mark = [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); };
  while (!low.empty() && mark(low.back())) low.pop_back();
  std::size_t from = 0;
  while (from < low.size() && mark(low[from])) ++from;
  return low.substr(from);
}

// The words before a place a sentence names ("at McDonald's", "through
// St. James's Park").
inline constexpr auto PLACE_LEADS = std::to_array<std::string_view>(
    {"across", "around", "at", "behind", "beside", "by", "from", "in", "inside", "into", "near", "opposite",
     "outside", "past", "round", "through", "to", "toward", "towards", "via"});
// Words that never are what a possessive owns: what follows a shop's or a
// place's name in "'s" ("at McDonald's with Sam", "at Sainsbury's every
// week", "to Nando's and then home").
inline constexpr auto NOT_OWNED = std::to_array<std::string_view>(
    {"a",       "after",   "again",  "all",   "an",        "and",     "around", "as",       "at",   "because",
     "before",  "but",     "by",     "during", "each",     "earlier", "every",  "for",      "from", "if",
     "in",      "instead", "into",   "last",  "later",     "near",    "next",   "now",      "on",   "once",
     "or",      "since",   "so",     "that",  "the",       "then",    "this",   "today",    "together", "tomorrow",
     "tonight", "too",     "twice",  "until", "when",      "where",   "while",  "with",     "without", "yesterday"});

// Whether the words before a name, nearest first, put it where something
// is: a word of PLACE_LEADS, or one and then "the" or "a" ("at the
// Sainsbury's").
bool places_what_follows(const std::vector<std::string>& before) {
  if (before.empty()) return false;
  const std::string last = bare_word(before[0]);
  if (in_set(PLACE_LEADS, last)) return true;
  return (last == "the" || last == "a") && before.size() > 1 && in_set(PLACE_LEADS, bare_word(before[1]));
}

// How a possessive "X's" is read, from the word after it (empty when the
// sentence or the text ends first) and whether a word that leads a place
// stands before it (`placed`): a name the sentence puts after "at", "to" or
// the like, followed by a word that nothing owns, is a shop or a place whole.
enum class Possessive { kOwner, kNameGoesOn, kWholeName };
Possessive read_possessive(std::string_view next, bool placed = false) {
  if (next.empty() || in_set(AUXILIARIES, text::lower(next))) return Possessive::kWholeName;
  if (name_goes_on_into(next)) return Possessive::kNameGoesOn;
  return placed && in_set(NOT_OWNED, text::lower(next)) ? Possessive::kWholeName : Possessive::kOwner;
}

// Whether `s` starts with the "'t" of a contraction that closes its word
// ("DON'T", "Can’t"): the word before it is a verb, never a name.
bool contraction_not_at(std::string_view s) {
  const std::size_t mark = apostrophe_at(s, true);
  if (mark == 0 || mark >= s.size() || (s[mark] != 't' && s[mark] != 'T')) return false;
  std::size_t i = mark + 1;
  if (i >= s.size()) return true;
  const char32_t cp = text::utf8::next(s, i);
  return !(cp < 0x80 ? std::isalnum(static_cast<int>(cp)) != 0 : vesk::py::is_name_letter_beyond_ascii(cp));
}

// The number of words of a feast named in several words (TIME_NAMES) that
// starts at words[at], or 0.
std::size_t time_name_length(const std::vector<std::string>& words, std::size_t at) {
  for (std::string_view name : TIME_NAMES) {
    const std::vector<std::string> parts = text::split(name, " ");
    if (at + parts.size() > words.size()) continue;
    std::size_t k = 0;
    while (k < parts.size() && bare_word(words[at + k]) == parts[k]) ++k;
    if (k == parts.size()) return k;
  }
  return 0;
}

// The number of words of a time phrase that starts at words[at] ("On
// Wednesday", "In March 2023", "on the 8th of May", "Last Tuesday"), or 0:
// a word of TIME_LEADS, then months, weekdays, numbers, clock times, time
// words and feasts (with "the", "of" and the like between them), at least
// one of them a full month or weekday, a clock time, a time word, a feast or
// a year, or a short month or weekday beside a number.
std::size_t time_phrase_length(const std::vector<std::string>& words, std::size_t at) {
  const auto bare = [](std::string_view word) { return bare_word(word); };
  if (at >= words.size() || !in_set(TIME_LEADS, bare(words[at]))) return 0;
  bool strong = false, number = false, short_form = false;
  // What the phrase read last: nothing yet, a day's number, a year or
  // another number, or a month or weekday; and whether a comma followed it.
  enum class Last { kNothing, kDay, kNumber, kNamed } last = Last::kNothing;
  bool comma = false;
  std::size_t end = 0;
  for (std::size_t j = at + 1; j < words.size(); ++j) {
    if (const std::size_t name = last == Last::kNothing ? time_name_length(words, j) : 0; name > 0) {
      // A feast of several words ("New Year's Eve") is one time word.
      strong = true;
      last = Last::kNamed;
      comma = words[j + name - 1].ends_with(',');
      j += name - 1;
      end = j + 1;
      continue;
    }
    const std::string low = bare(words[j]);
    const bool time_word = in_set(TIME_WORDS, low);
    const DateToken token = time_word ? DateToken::kDateOrTime : date_token(words[j]);
    // A second lead right after the first ("since last year", "until next
    // week"), and a word between two times ("from Monday to Friday"), go on
    // the phrase; what follows is read as if the phrase began there.
    if (in_set(RANGE_WORDS, low) || (last == Last::kNothing && in_set(TIME_LEADS, low) && j == at + 1)) {
      last = Last::kNothing;
      continue;
    }
    if (token == DateToken::kOther) break;
    if (token == DateToken::kMark) {
      if (low.empty() || !std::isalpha(static_cast<unsigned char>(low.front()))) break;
      // "am" and "pm" after a number make it a clock time ("At 10 am").
      if ((last == Last::kDay || last == Last::kNumber) && in_set(CLOCK_MARKS, low)) {
        strong = true;
        end = j + 1;
      }
      continue;  // "the", "of": inside the phrase, never its end
    }
    const bool digits = low.front() >= '0' && low.front() <= '9';
    // A month or a weekday goes on a phrase only first, or right after a
    // day ("8 May", "the 8th of May"), or with a number after it ("Monday
    // May 8"): elsewhere it is a name ("In August May Jansen moved", "By
    // 2006 May Lee", "On June 25, May Ruiz ..."). The time words are no
    // names ("Wednesday morning").
    if (!digits && !time_word && last != Last::kNothing && !(last == Last::kDay && !comma) &&
        (j + 1 >= words.size() || date_token(words[j + 1]) != DateToken::kNumber))
      break;
    const bool year =
        low.size() == 4 && std::all_of(low.begin(), low.end(), [](char c) { return c >= '0' && c <= '9'; });
    last = !digits ? Last::kNamed : token == DateToken::kNumber && !year ? Last::kDay : Last::kNumber;
    comma = words[j].ends_with(',');
    if (token == DateToken::kDateOrTime || year) strong = true;
    if (token == DateToken::kMonth) (in_set(SHORT_MONTHS, low) ? short_form : strong) = true;
    if (token == DateToken::kShortWeekday) short_form = true;
    if (token == DateToken::kNumber) number = true;
    end = j + 1;
  }
  if (end == 0 || !(strong || (short_form && number))) return 0;
  return end - at;
}

}  // namespace

std::string leading_subject(std::string_view proposition) {
  // The subject is a name: its words are those of WORD_PATTERN with the
  // letters of every alphabet, so "Émile met Åsa" gives "Émile", not "mile".
  static const Regex name_word_re(vesk::py::name_pattern(WORD_PATTERN));
  std::vector<std::string> words;
  std::vector<std::pair<std::size_t, std::size_t>> at;  // byte span of each word
  for (const auto& m : name_word_re.finditer(proposition)) {
    words.push_back(m.group_or_empty(0));
    at.emplace_back(m.byte_start(0), m.byte_end(0));
  }
  if (words.empty()) return "";
  // Whether a comma or a semicolon stands between words i - 1 and i: a name
  // does not cross one ("In March, Uma Sokolov and ..."), nor a line break
  // or a dash set off by blanks (ends_name: "Timeline - I think we slip").
  const auto gap_before = [&](std::size_t i) {
    return proposition.substr(at[i - 1].second, at[i].first - at[i - 1].second);
  };
  const auto comma_before = [&](std::size_t i) {
    const std::string_view gap = gap_before(i);
    return gap.find_first_of(",;") != std::string_view::npos || gap.find("\uFF0C") != std::string_view::npos;
  };
  const auto blank_before = [&](std::size_t i) {
    return gap_before(i).find_first_not_of(" \t") == std::string_view::npos;
  };
  const auto initial = [&](std::size_t i) { return vesk::py::is_name_initial(text::utf8::decode(words[i]).front()); };
  std::size_t start = 0;
  // A date or time stamp that opens the line ("[09:01] ...", "08/05/2023,
  // 10:42 - ...") is when it was written, never who: the subject comes after
  // it, unless nothing does.
  if (const std::size_t stamp = stamp_length(proposition); stamp > 0) {
    while (start < words.size() && at[start].first < stamp) ++start;
    if (start == words.size()) start = 0;
  }
  // A time phrase that opens the sentence says when, not who: the subject
  // comes after it ("On Wednesday Malik Jansen met ...": Malik Jansen); a
  // sentence that is only a time phrase keeps its time words. The phrase is
  // read with the commas after its words.
  std::vector<std::string> with_commas = words;
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (comma_before(i + 1)) with_commas[i] += ',';
  if (const std::size_t time = time_phrase_length(with_commas, start); time > 0)
    start = start + time < words.size() ? start + time : start + 1;
  // So does a word that says when, written with a capital to open the
  // sentence, before a name ("Yesterday Anna Schmidt flew", "Later, Omar
  // called"); the first word in small letters is the subject's whatever it
  // is ("yesterday Bob came").
  if (start + 1 < words.size() && initial(start) && in_set(TIME_ADVERBS, ascii_lower(words[start])) &&
      initial(start + 1))
    ++start;
  if (words.size() > start + 1 && in_set(LEADING_DETERMINERS, ascii_lower(words[start]))) ++start;
  // A name goes on through the particles between its words ("Anneke de
  // Vries", "Omar al-Farouk") and past the full stop of a place's short
  // title ("St. James's Park"). A possessive ends the name it closes, and
  // the subject is its owner, the person the text's proper-noun runs already
  // hold: "Zoë's sister" is Zoë's fact, not a second person "Zoë's". Where
  // the name goes on after "'s" ("King's Cross is busy") or nothing owned
  // follows ("Sainsbury's is shut"), the possessive is part of the name.
  std::vector<std::string> label;
  for (std::size_t i = start; i < words.size(); ++i) {
    if (i > start && (comma_before(i) || ends_name(gap_before(i)))) break;
    if (i > start && !initial(i) && vesk::py::name_prefix_particle(words[i]) == 0) {
      std::size_t j = i;
      while (j < words.size() && blank_before(j) && vesk::py::is_name_particle(words[j])) ++j;
      if (j == i || j == words.size() || !blank_before(j) ||
          !(initial(j) || vesk::py::name_prefix_particle(words[j]) > 0))
        break;
      for (; i < j; ++i) label.push_back(words[i]);
    }
    if (label.empty() && i + 1 < words.size() && in_set(PLACE_TITLES, words[i]) &&
        gap_before(i + 1).starts_with(". ") && initial(i + 1)) {
      label.push_back(words[i] + ".");
      continue;
    }
    bool with_s = false;
    if (std::optional<std::string> owner = possessive_owner(words[i], &with_s)) {
      const bool next = i + 1 < words.size() && !comma_before(i + 1) &&
                        proposition.substr(at[i].second, at[i + 1].first - at[i].second)
                                .find_first_not_of(" \t") == std::string_view::npos;
      std::vector<std::string> before;
      for (std::size_t k = i; k-- > 0 && before.size() < 2;) before.push_back(words[k]);
      const Possessive reading =
          with_s ? read_possessive(next ? std::string_view(words[i + 1]) : std::string_view(), places_what_follows(before))
                 : Possessive::kOwner;
      if (reading == Possessive::kNameGoesOn) {
        label.push_back(words[i]);
        continue;
      }
      label.push_back(reading == Possessive::kWholeName ? words[i] : std::move(*owner));
      break;
    }
    label.push_back(words[i]);
  }
  return text::join(" ", label);
}

namespace {

// The pieces of a text that a name can run through: its lines. A line break
// ends a name, so none runs from one line into the speaker, the date or the
// heading of the next ("... in August\nWill: nice", "we cooked pasta with
// Rosa\nMonday - rest day"). A dash set off by blanks ends one too, since no
// run goes on through a dash.
std::vector<std::string_view> name_pieces(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t end = line_break_in(s);
    out.push_back(s.substr(0, end));
    if (end == s.size()) break;
    std::size_t next = end;
    text::utf8::next(s, next);
    s.remove_prefix(next);
  }
  return out;
}

// The byte length of a possessive ending ("'s", "’S") at the start of `s`
// that closes its word, or 0.
std::size_t possessive_ending(std::string_view s) {
  const std::size_t mark = apostrophe_at(s, true);
  if (mark == 0 || mark >= s.size() || (s[mark] != 's' && s[mark] != 'S')) return 0;
  std::size_t after = mark + 1;
  if (after < s.size()) {
    std::size_t i = after;
    const char32_t cp = text::utf8::next(s, i);
    if (cp < 0x80 ? std::isalnum(static_cast<int>(cp)) != 0 : vesk::py::is_name_letter_beyond_ascii(cp)) return 0;
  }
  return after;
}

// Whether `before` ends in an apostrophe that follows a letter or digit: a
// run starting right after it starts inside a word.
bool inside_word(std::string_view before) {
  const std::size_t mark = apostrophe_at(before, false);
  if (mark == 0 || mark >= before.size()) return false;
  std::size_t at = before.size() - mark;
  while (at > 0 && (static_cast<unsigned char>(before[at - 1]) & 0xC0) == 0x80) --at;
  if (at == 0) return false;
  std::size_t i = at - 1;
  const char32_t cp = text::utf8::next(before, i);
  return cp < 0x80 ? std::isalnum(static_cast<int>(cp)) != 0 : vesk::py::is_name_letter_beyond_ascii(cp);
}

// The runs of one piece, each as its words: a possessive that the name goes
// on after joins its run to the next ("King's Cross"), one that owns nothing
// stays with its name ("Sainsbury's"), and a time phrase inside a run is cut
// out ("On Wednesday Malik Jansen": "Wednesday", "Malik Jansen").
// Whether a code point is white space as str.split() reads it.
bool is_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The words of `s` between white space (as text::split_whitespace gives
// them), with the byte where each starts.
std::vector<std::pair<std::string, std::size_t>> blank_words(std::string_view s) {
  std::vector<std::pair<std::string, std::size_t>> out;
  std::size_t i = 0, word = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t at = i;
    const bool space = is_space(text::utf8::next(s, i));
    if (space && word != std::string_view::npos) {
      out.emplace_back(std::string(s.substr(word, at - word)), word);
      word = std::string_view::npos;
    } else if (!space && word == std::string_view::npos) {
      word = at;
    }
  }
  if (word != std::string_view::npos) out.emplace_back(std::string(s.substr(word)), word);
  return out;
}

void runs_of_piece(std::string_view s, std::vector<std::vector<std::string>>& out) {
  static const Regex next_word_re(vesk::py::name_pattern(WORD_PATTERN));
  // The time phrases of the piece, word by word: 1 the word that leads one
  // ("On", "in"), 2 its time words ("Wednesday", "May"), 0 any other word.
  const std::vector<std::pair<std::string, std::size_t>> piece_words = blank_words(s);
  std::vector<std::string> plain;
  for (const auto& [w, at] : piece_words) plain.push_back(w);
  std::vector<char> role(plain.size(), 0);
  for (std::size_t k = 0; k < plain.size(); ++k) {
    const std::size_t time = time_phrase_length(plain, k);
    if (time == 0) {
      // A word that says when on its own is cut out as a time phrase's lead is.
      if (in_set(TIME_ADVERBS, bare_word(plain[k]))) role[k] = 1;
      continue;
    }
    role[k] = 1;
    for (std::size_t j = k + 1; j < k + time; ++j) role[j] = 2;
    k += time - 1;
  }
  const auto role_at = [&](std::size_t byte) -> char {
    auto it = std::upper_bound(piece_words.begin(), piece_words.end(), byte,
                               [](std::size_t b, const auto& w) { return b < w.second; });
    if (it == piece_words.begin()) return 0;
    return role[static_cast<std::size_t>(it - piece_words.begin()) - 1];
  };
  const std::vector<vesk::py::Match> matches = proper_noun_run_re().finditer(s);
  for (std::size_t i = 0; i < matches.size(); ++i) {
    std::size_t from = matches[i].byte_start(0), to = matches[i].byte_end(0);
    std::vector<std::pair<std::string, std::size_t>> words = blank_words(s.substr(from, to - from));
    for (auto& w : words) w.second += from;
    // A run never starts inside a word: the "S" of "ZOË'S SISTER" and the
    // "T" of "DON'T" end the word before them.
    if (inside_word(s.substr(0, from))) {
      words.erase(words.begin());
      if (words.empty()) continue;
    }
    // Whether the words before the run lead a place ("at McDonald's", "to
    // the Sainsbury's").
    const auto word_at = std::upper_bound(piece_words.begin(), piece_words.end(), from,
                                          [](std::size_t b, const auto& w) { return b < w.second; });
    std::vector<std::string> before_run;
    for (auto it = word_at - 1; it != piece_words.begin() && before_run.size() < 2;)
      before_run.push_back((--it)->first);
    // The words before the run's last word, nearest first.
    const auto placed = [&] {
      std::vector<std::string> before;
      for (std::size_t k = words.size() - 1; k-- > 0 && before.size() < 2;) before.push_back(words[k].first);
      for (const std::string& w : before_run)
        if (before.size() < 2) before.push_back(w);
      return places_what_follows(before);
    };
    while (true) {
      // A place's short title goes on with its full stop into the name after
      // it ("St. James's Park").
      if (words.size() == 1 && in_set(PLACE_TITLES, words.back().first) && s.substr(to).starts_with(". ") &&
          i + 1 < matches.size() && matches[i + 1].byte_start(0) == to + 2) {
        words.back().first += ".";
        ++i;
        for (auto& w : blank_words(s.substr(to + 2, matches[i].byte_end(0) - to - 2)))
          words.emplace_back(std::move(w.first), w.second + to + 2);
        to = matches[i].byte_end(0);
        continue;
      }
      const std::size_t ending = possessive_ending(s.substr(to));
      if (ending == 0) break;
      // The word after the ending, on the same stretch of blanks.
      const std::size_t next_at = s.find_first_not_of(" \t", to + ending);
      std::string next;
      if (next_at != std::string_view::npos && next_at > to + ending) {
        if (const auto m = next_word_re.match(s.substr(next_at))) next = m->group_or_empty(0);
      }
      const Possessive reading = read_possessive(next, placed());
      if (reading == Possessive::kOwner) break;
      words.back().first += std::string(s.substr(to, ending));
      to += ending;
      if (reading == Possessive::kWholeName || i + 1 >= matches.size() || matches[i + 1].byte_start(0) != next_at)
        break;
      ++i;
      for (auto& w : blank_words(s.substr(next_at, matches[i].byte_end(0) - next_at)))
        words.emplace_back(std::move(w.first), w.second + next_at);
      to = matches[i].byte_end(0);
    }
    // A word before the "'t" of a contraction is no name ("DON'T STOP NOW").
    if (contraction_not_at(s.substr(to))) {
      words.pop_back();
      if (words.empty()) continue;
    }
    // A time phrase is cut out of the run: its leading word goes, its time
    // words make a run of their own ("On Wednesday Malik Jansen":
    // "Wednesday", "Malik Jansen").
    std::vector<std::string> run;
    char run_role = 0;
    for (auto& [word, at] : words) {
      const char r = role_at(at);
      if (r != run_role || r == 1) {
        if (!run.empty()) out.push_back(std::move(run));
        run.clear();
        run_role = r;
      }
      if (r != 1) run.push_back(std::move(word));
    }
    if (!run.empty()) out.push_back(std::move(run));
  }
}

}  // namespace

std::vector<std::string> proper_noun_runs(std::string_view s) {
  std::vector<std::vector<std::string>> runs;
  for (std::string_view piece : name_pieces(s)) runs_of_piece(piece, runs);
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::vector<std::string>& words : runs) {
    std::vector<std::string> kept;
    for (std::string& token : words)
      if (!in_set(NON_ENTITY_CAPS, token)) kept.push_back(std::move(token));
    if (kept.empty()) continue;
    std::string run = text::join(" ", kept);
    if (!seen.insert(vesk::py::name_fold(run)).second) continue;
    out.push_back(std::move(run));
  }
  return out;
}

// ---- record builders --------------------------------------------------------

std::string source_hash(std::string_view s) { return vesk::py::sha256_hex(s).substr(0, 12); }

Compilation::Compilation(std::string_view raw_text, std::string ns, std::string scope)
    : source_hash_(nl::source_hash(raw_text)),
      raw_id_("raw:" + source_hash_),
      prov_id_("prov:compile:" + source_hash_),
      ns_(std::move(ns)),
      scope_(std::move(scope)) {}

MIRLRecord Compilation::new_record(std::string id, RecordKind kind) const {
  MIRLRecord r = vesk::mirl::make_record(std::move(id), kind);
  r.ns = ns_;
  r.scope = scope_;
  return r;
}

MIRLRecord Compilation::evidenced_record(std::string id, RecordKind kind, double confidence,
                                         std::string_view span_id) const {
  MIRLRecord r = new_record(std::move(id), kind);
  r.conf = confidence;
  r.prov = {prov_id_};
  r.evidence = {std::string(span_id)};
  return r;
}

void Compilation::append(MIRLRecord record) {
  // Only ids an entity id could clash with are kept (entity ids start so).
  if (record.id.starts_with("ent:")) record_ids_.insert(record.id);
  records_.push_back(std::move(record));
}

std::string Compilation::entity_id(std::string_view label, std::string_view entity_type, bool promote_type) {
  // One entity per name in its one form: a decomposed "José" is the composed
  // one, and its slug is the composed one's.
  // The two spellings of an apostrophe are one name too, "D'Arcy" and
  // "D’Arcy", as search and speakers read them (py::name_fold); the slug
  // comes from the name's lower-cased one form, as it always has.
  std::string key = vesk::py::name_fold(label);
  if (auto it = entity_ids_.find(key); it != entity_ids_.end()) {
    if (promote_type && it->second.position < records_.size()) {
      MIRLRecord& r = records_[it->second.position];
      if (r.attrs.is_object()) r.attrs["entity_type"] = std::string(entity_type);
    }
    return it->second.id;
  }
  // Every byte outside a-z0-9 (UTF-8 continuation bytes included) joins one
  // "_" run, so working on bytes equals working on characters here.
  std::string slug;
  bool pending = false;
  for (char c : text::lower(vesk::py::name_form(label))) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pending && !slug.empty()) slug.push_back('_');
      pending = false;
      slug.push_back(c);
    } else {
      pending = true;
    }
  }
  if (slug.empty()) slug = "entity";
  const std::string base = "ent:" + slug + ":" + source_hash_;
  std::string candidate = base;
  if (record_ids_.count(candidate) != 0) {
    long long& suffix = next_suffix_.try_emplace(base, 2).first->second;
    do {
      candidate = base + ":" + std::to_string(suffix++);
    } while (record_ids_.count(candidate) != 0);
  }
  entity_ids_.emplace(std::move(key), EntitySlot{candidate, records_.size()});
  MIRLRecord r = new_record(candidate, RecordKind::ENT);
  r.prov = {prov_id_};
  r.attrs["entity_type"] = std::string(entity_type);
  r.attrs["label"] = std::string(label);
  append(std::move(r));
  return candidate;
}

void Compilation::add_claim(std::string_view predicate, Value obj, std::string_view subject, std::string_view span_id,
                            double confidence, const ClaimOptions& o) {
  std::string id = o.record_id.empty() ? "clm:" + source_hash_ + ":" + std::to_string(claim_index_) : o.record_id;
  MIRLRecord r = evidenced_record(std::move(id), RecordKind::CLM, confidence, span_id);
  r.attrs["subject"] = std::string(subject);
  r.attrs["predicate"] = std::string(predicate);
  r.attrs["object"] = std::move(obj);
  if (!o.subject_label.empty()) r.attrs["subject_label"] = o.subject_label;
  if (o.facets.is_object() && !o.facets.empty()) r.attrs["facets"] = o.facets;
  if (o.ext_fields.is_object()) r.ext = o.ext_fields;
  if (!o.epistemic_basis.empty()) r.ext["epistemic_basis"] = o.epistemic_basis;
  if (!o.extraction_method.empty()) r.ext["extraction_method"] = o.extraction_method;
  append(std::move(r));
  if (o.record_id.empty()) ++claim_index_;
}

void Compilation::add_relation(std::string_view src, std::string_view predicate, std::string_view dst,
                               std::string_view span_id, double confidence) {
  MIRLRecord r =
      evidenced_record("rel:" + source_hash_ + ":" + std::to_string(rel_index_), RecordKind::REL, confidence, span_id);
  r.attrs["src"] = std::string(src);
  r.attrs["predicate"] = std::string(predicate);
  r.attrs["dst"] = std::string(dst);
  append(std::move(r));
  ++rel_index_;
}

std::vector<std::size_t> proposition_fact_indices(const std::vector<std::pair<long long, long long>>& evidence,
                                                  long long body_start, long long start, long long end) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < evidence.size(); ++i) {
    const long long a = body_start + evidence[i].first, b = body_start + evidence[i].second;
    if (start <= a && a < b && b <= end) out.push_back(i);
  }
  return out;
}

bool object_mentions_entity(const std::vector<std::set<std::string>>& entity_word_sets,
                            const std::set<std::string>& object_words) {
  for (const auto& words : entity_word_sets) {
    if (words.empty()) continue;
    if (std::includes(object_words.begin(), object_words.end(), words.begin(), words.end())) return true;
  }
  return false;
}

// ---- grounded claim ids and turn metadata -----------------------------------

namespace {
std::string seeded_id(std::string_view source_hash, std::string_view middle, const std::vector<std::string>& parts) {
  return "clm:" + std::string(source_hash) + std::string(middle) +
         vesk::py::sha256_hex(text::join(std::string_view("\0", 1), parts)).substr(0, 12);
}
}  // namespace

std::string derived_claim_record_id(std::string_view source_hash, std::string_view span_id,
                                    std::string_view relation, std::string_view obj, std::string_view epistemic_basis,
                                    std::string_view subject_label) {
  return seeded_id(source_hash, ":derived:",
                   {std::string(span_id), std::string(subject_label), std::string(relation), std::string(obj),
                    std::string(epistemic_basis)});
}

std::string sentence_fact_record_id(std::string_view source_hash, std::string_view span_id, std::string_view fact,
                                    std::string_view subject_label, long long evidence_start, long long evidence_end) {
  return seeded_id(source_hash, ":sentence-derived:",
                   {std::string(span_id), std::string(subject_label), std::string(fact),
                    std::to_string(evidence_start), std::to_string(evidence_end)});
}

std::optional<std::pair<std::string, long long>> validated_turn_metadata(std::string_view raw_text,
                                                                         const std::optional<std::string>& speaker,
                                                                         const std::optional<std::string>& timestamp) {
  if (!speaker || !timestamp) return std::nullopt;
  std::string trimmed = text::strip(*speaker);
  if (trimmed.empty()) return std::nullopt;
  const auto end = vesk::derived_fact_context::canonical_turn_prefix_end(raw_text, *speaker, *timestamp);
  if (!end) return std::nullopt;
  return std::make_pair(std::move(trimmed), *end);
}

namespace {
std::string normal_form(std::string_view value) { return text::join(" ", text::split_whitespace(text::casefold(value))); }
}  // namespace

bool candidate_claim_is_lossless(std::string_view proposition, const CandidateClaim& claim, bool clause_scoped) {
  if (text::lower(text::strip(claim.epistemic_basis)) != "explicit") return false;
  // The first span of each role is the one that must hold; further spans of
  // a role and spans of facets are not read.
  const CandidateSpan* roles[3] = {nullptr, nullptr, nullptr};
  const char* names[3] = {"subject", "relation", "object"};
  for (const CandidateSpan& span : claim.source_spans) {
    if (!span.field) continue;
    for (int i = 0; i < 3; ++i)
      if (roles[i] == nullptr && *span.field == names[i]) roles[i] = &span;
  }
  const long long length = static_cast<long long>(text::cp_len(proposition));
  const std::string* values[3] = {&claim.subject, &claim.relation, &claim.obj};
  vesk::nl_extract::GroundedSpan grounded[3];
  for (int i = 0; i < 3; ++i) {
    const CandidateSpan* span = roles[i];
    if (span == nullptr || !span->start || !span->end) return false;
    const long long start = *span->start, end = *span->end;
    if (start < 0 || end <= start || end > length) return false;
    if (text::cp_slice(proposition, start, end) != span->text) return false;
    grounded[i] = {names[i], span->text, start, end};
  }
  for (int i = 0; i < 3; ++i)
    if (normal_form(roles[i]->text) != normal_form(*values[i])) return false;
  long long window_start = 0, window_end = length;
  if (clause_scoped)
    std::tie(window_start, window_end) =
        vesk::nl_extract::clause_window(proposition, grounded[0].start, grounded[2].end);
  return vesk::nl_extract::grounded_sro_is_coherent(proposition, grounded[0], grounded[1], grounded[2], window_start,
                                                    window_end, true);
}

Value grounded_spans_payload(const std::vector<vesk::nl_extract::GroundedSpan>& spans, long long proposition_start) {
  Value out = Value::array();
  for (const auto& span : spans) {
    Value m = Value::object();
    m["field"] = span.field;
    m["text"] = span.text;
    m["start"] = proposition_start + span.start;
    m["end"] = proposition_start + span.end;
    out.push_back(std::move(m));
  }
  return out;
}

// ---- pattern enrichment -----------------------------------------------------

namespace {

// Where a speaker header starts after a date or time stamp that opens the
// line, as chat exports write them ("[10:42] Grace:", "[08/05/2023, 10:42]
// Grace:", "10:42 Grace:", "08/05/2023, 10:42 - Grace:"), or 0: a stamp in
// brackets or parentheses whose inside is a date or time line, or words up
// to a blank that make one, then blanks and a dash, and a speaker header.
std::size_t stamp_end(std::string_view line) {
  if (line.empty()) return 0;
  const auto header_after = [&](std::size_t at) -> std::size_t {
    at = past_stamp_dash(line, at);
    return at < line.size() && speaker_re().match(line.substr(at)) ? at : 0;
  };
  if (line.front() == '[' || line.front() == '(') {
    const std::size_t close = line.find(line.front() == '[' ? ']' : ')');
    if (close == std::string_view::npos || close > kLongestStamp) return 0;
    if (!is_date_or_time_line(line.substr(1, close - 1))) return 0;
    return header_after(close + 1);
  }
  if (!(line.front() >= '0' && line.front() <= '9') && !vesk::py::is_name_initial(static_cast<unsigned char>(line.front())))
    return 0;
  for (std::size_t blank = line.find_first_of(" \t"); blank != std::string_view::npos && blank <= kLongestStamp;
       blank = line.find_first_of(" \t", blank + 1)) {
    if (!is_date_or_time_line(line.substr(0, blank))) continue;
    if (const std::size_t at = header_after(blank)) return at;
  }
  return 0;
}

}  // namespace

std::optional<SpeakerMatch> match_speaker(std::string_view raw_text) {
  const std::string_view line = raw_text.substr(0, std::min(raw_text.find('\n'), raw_text.size()));
  const std::size_t at = stamp_end(line);
  const auto m = speaker_re().match(line.substr(at));
  if (!m) return std::nullopt;
  return SpeakerMatch{std::string(raw_text.substr(0, at)) + m->group_or_empty(0), m->group_or_empty(1)};
}

namespace {

bool has_word(std::string_view line) {
  return std::any_of(line.begin(), line.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// One line of a text and what it is to the reading line by line.
enum class LineKind { kNoWords, kText, kSpeaker, kHeading };
struct Line {
  std::size_t byte_start;
  long long start;  // code points
  LineKind kind;
};

// The lines of a text, a date or time line marked a heading when a line with
// words that is no heading follows it (with only lines without words, or
// other headings, between).
std::vector<Line> read_lines(std::string_view raw_text, bool speaker_lines) {
  std::vector<Line> lines;
  std::vector<bool> date_line;
  long long offset = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = std::min(raw_text.find('\n', at), raw_text.size());
    const std::string_view line = raw_text.substr(at, end - at);
    LineKind kind = LineKind::kText;
    if (!has_word(line)) kind = LineKind::kNoWords;
    else if (speaker_lines && match_speaker(line)) kind = LineKind::kSpeaker;
    lines.push_back(Line{at, offset, kind});
    date_line.push_back(kind == LineKind::kText && is_date_or_time_line(line));
    if (end == raw_text.size()) break;
    offset += static_cast<long long>(text::cp_len(line)) + 1;
    at = end + 1;
  }
  bool words_follow = false;
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (date_line[i]) {
      if (words_follow) lines[i].kind = LineKind::kHeading;
    } else if (lines[i].kind != LineKind::kNoWords) {
      words_follow = true;
    }
  }
  return lines;
}

}  // namespace

std::vector<SpeakerTurn> speaker_turns(std::string_view raw_text) {
  std::vector<SpeakerTurn> out;
  // The headers that open a line, and those after the end of a sentence
  // inside a line ("Björn: Are we on for Saturday? Marta: Yes."), each
  // with its name's fold.
  struct Found {
    SpeakerTurn turn;
    std::string name;
    bool opens_line;
  };
  std::vector<Found> found;
  long long offset = 0;
  std::size_t line = 0;
  while (line <= raw_text.size()) {
    const std::size_t end = std::min(raw_text.find('\n', line), raw_text.size());
    const std::string_view text_line = raw_text.substr(line, end - line);
    if (auto m = match_speaker(text_line)) {
      std::string name = vesk::py::name_fold(m->name);
      found.push_back(Found{SpeakerTurn{offset, std::move(*m)}, std::move(name), true});
    }
    if (text_line.find(':') != std::string_view::npos) {
      for (const auto& p : vesk::derived_fact_context::segment_propositions(text_line)) {
        if (p.start <= 0) continue;
        if (auto m = match_speaker(text::cp_slice(text_line, p.start))) {
          std::string name = vesk::py::name_fold(m->name);
          found.push_back(Found{SpeakerTurn{offset + p.start, std::move(*m)}, std::move(name), false});
        }
      }
    }
    if (end == raw_text.size()) break;
    offset += static_cast<long long>(text::cp_len(text_line)) + 1;
    line = end + 1;
  }
  // A header inside a line begins a turn when it names a person as a chat
  // does: after a time stamp, or with a name that heads another turn (a
  // line, or a second header inside one); not a label that heads nothing
  // else ("Big news. Update: I got the job.", "We met at noon. Project
  // Phoenix: the launch slipped again.").
  std::unordered_map<std::string, int> inside;
  std::unordered_set<std::string> opening;
  for (const Found& f : found) {
    if (f.opens_line) opening.insert(f.name);
    else ++inside[f.name];
  }
  std::unordered_set<std::string> names;
  for (Found& f : found) {
    const bool stamped = !f.turn.speaker.whole.starts_with(f.turn.speaker.name);
    if (!f.opens_line && !stamped && !opening.contains(f.name) && inside[f.name] < 2) continue;
    names.insert(f.name);
    out.push_back(std::move(f.turn));
  }
  // One speaker or none: the text is read as one speaker's, or as no one's.
  // One colon line under a heading ("Wifi at the cabin\nPassword: pinecone77",
  // "Minutes\nPriya: budget on track") cannot be told from a note's label,
  // so it opens no turn: such a text is one plain memory.
  if (names.size() < 2) out.clear();
  return out;
}


bool is_date_or_time_line(std::string_view line) {
  // The longest of them ("Wednesday, 27th of September 2023, 10:42:13 p.m. UTC")
  // is some fifty bytes; a longer line is read as text without looking.
  if (line.size() > kLongestDateLine) return false;
  bool strong = false, month = false, number = false, short_weekday = false, any = false;
  for (const std::string& piece : text::split_whitespace(line)) {
    for (const std::string& token : text::split(piece, ",")) {
      switch (date_token(token)) {
        case DateToken::kOther: return false;
        case DateToken::kMark: continue;
        case DateToken::kNumber: number = true; break;
        case DateToken::kMonth: month = true; break;
        case DateToken::kShortWeekday: short_weekday = true; break;
        case DateToken::kDateOrTime: strong = true; break;
      }
      any = true;
    }
  }
  if (!any) return false;
  return strong || (month && number) || (short_weekday && (month || number));
}

std::vector<LineProposition> line_propositions(std::string_view raw_text, bool speaker_lines) {
  const std::vector<Line> lines = read_lines(raw_text, speaker_lines);
  // Cut before each speaker line and each run of headings; the line with
  // words after a run of headings opens the proposition that they head.
  struct Block {
    std::size_t byte_start;
    long long start;
    long long body = -1;  // the first line after its headings, when it opens with some
  };
  std::vector<Block> blocks{Block{0, 0}};
  bool in_headings = false;
  for (const Line& line : lines) {
    if (line.kind == LineKind::kNoWords) continue;
    if (line.kind == LineKind::kHeading) {
      if (!in_headings) blocks.push_back(Block{line.byte_start, line.start});
      in_headings = true;
      continue;
    }
    if (in_headings) blocks.back().body = line.start;
    else if (line.kind == LineKind::kSpeaker) blocks.push_back(Block{line.byte_start, line.start});
    in_headings = false;
  }
  std::vector<LineProposition> out;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const Block& block = blocks[b];
    const std::size_t byte_end = b + 1 < blocks.size() ? blocks[b + 1].byte_start : raw_text.size();
    const std::string_view part = raw_text.substr(block.byte_start, byte_end - block.byte_start);
    std::vector<vesk::derived_fact_context::Proposition> found =
        vesk::derived_fact_context::segment_propositions(part);
    std::size_t first = 0;
    if (block.body >= 0) {
      // The headings' own sentences ("Monday 8 May 2023.") join the first
      // one that reaches past them.
      while (first < found.size() && block.start + found[first].end <= block.body) ++first;
      // A heading always has a line with words after it, so some sentence reaches past it.
      if (first == found.size()) first = 0;
      if (first > 0) {
        found[first].start = found[0].start;
        found[first].text = text::cp_slice(part, found[0].start, found[first].end);
      }
    }
    for (std::size_t i = first; i < found.size(); ++i) {
      const long long start = block.start + found[i].start, end = block.start + found[i].end;
      const bool headed = i == first && start < block.body && block.body < end;
      out.push_back(LineProposition{std::move(found[i].text), start, end, headed ? block.body : start});
    }
  }
  return out;
}

std::size_t opening_line(std::string_view raw_text) {
  if (!is_date_or_time_line(raw_text.substr(0, raw_text.find('\n')))) return 0;
  const std::vector<Line> lines = read_lines(raw_text, false);
  if (lines.front().kind != LineKind::kHeading) return 0;
  for (const Line& line : lines)
    if (line.kind != LineKind::kHeading && line.kind != LineKind::kNoWords) return line.byte_start;
  return 0;
}

void extract_conversational(std::string_view s, const std::optional<SpeakerMatch>& speaker_match,
                            const ClaimSink& emit) {
  if (speaker_match && text::startswith(s, speaker_match->whole)) emit("person", speaker_match->name, 0.92);

  std::unordered_set<std::string> seen_dates;
  for (const Regex& re : date_res())
    for (const auto& m : re.finditer(s)) {
      std::string value = m.group_or_empty(0);
      if (seen_dates.insert(value).second) emit("date", value, 0.9);
    }

  std::unordered_set<std::string> seen_locations;
  for (const auto& m : location_re().finditer(s)) {
    std::string location = text::strip(m.group_or_empty(1));
    if (text::cp_len(location) > 2 && !in_set(LOCATION_REJECT, text::lower(location)) &&
        seen_locations.insert(location).second)
      emit("location", location, 0.85);
  }

  std::unordered_set<std::string> seen_names;
  for (const auto& m : capitalized_entity_re().finditer(s)) {
    std::string name = text::strip(m.group_or_empty(1));
    const std::string low = text::lower(name);
    if (in_set(STOPWORDS, low) || in_set(ENTITY_REJECT, low)) continue;
    if (seen_names.insert(name).second) emit("mentioned", name, 0.82);
  }

  for (std::size_t i = 0; i < ACTION_PATTERNS.size(); ++i) {
    const auto m = action_res()[i].search(s);
    if (!m) continue;
    std::string obj = text::rstrip_chars(text::rstrip_chars(text::strip(m->group_or_empty(1)), "."), ",");
    if (!obj.empty()) emit(std::string(ACTION_PATTERNS[i].predicate), obj, 0.85);
  }
}

// ---- the compiler -----------------------------------------------------------

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

[[noreturn]] void no_model_extractor() {
  throw vesk::py::RuntimeError("model extractor is not available in this build");
}

}  // namespace

IRBatch compile_nl(std::string_view raw_text, const CompileOptions& options) {
  return compile_nl_with_env(raw_text, options, env_value("VESK_NL_EXTRACTOR"), env_value("VESK_NL_REGEX_ENRICH"));
}

IRBatch compile_nl_with_env(std::string_view raw_text, const CompileOptions& options,
                            const std::optional<std::string>& env_extractor,
                            const std::optional<std::string>& env_regex_enrich) {
  std::shared_ptr<vesk::extraction::ModelExtractor> extractor = options.extractor;
  if (options.extractor_given && !extractor) no_model_extractor();
  if (!extractor && options.allow_env_extractor && env_extractor && !env_extractor->empty()) {
    extractor = vesk::extraction::model_extractor_from_env();
  }
  const bool regex_enrich = env_regex_enrich && !env_regex_enrich->empty();
  const std::string policy = options.derived_fact_policy.value_or("");
  const bool sentence_fact_policy = policy == SENTENCE_GROUNDED_CLM_V1 || policy == MULTI_SPEAKER_GROUNDED_V1;

  const bool multi_speaker = policy == MULTI_SPEAKER_GROUNDED_V1;
  std::optional<std::pair<std::string, long long>> turn;
  if (extractor && !policy.empty()) turn = validated_turn_metadata(raw_text, options.speaker, options.source_timestamp);
  // Under a policy the model is consulted only for a validated turn.
  vesk::extraction::ModelExtractor* rich = (!policy.empty() && !turn) ? nullptr : extractor.get();

  Compilation c(raw_text, options.ns, options.scope);

  MIRLRecord raw = vesk::mirl::make_record(c.raw_id(), RecordKind::RAW);
  raw.ns = c.ns();
  raw.scope = c.scope();
  raw.status = Status::OBSERVED;
  raw.attrs["source_ref"] = options.source_ref;
  raw.attrs["content"] = std::string(raw_text);
  raw.attrs["media_type"] = "text/plain";
  if (turn) {
    Value metadata = Value::object();
    metadata["format"] = "locomo-turn/1";
    metadata["speaker"] = turn->first;
    metadata["timestamp"] = options.source_timestamp.value_or("");
    metadata["prefix_end"] = turn->second;
    raw.ext["source_metadata"] = std::move(metadata);
  }
  c.append(std::move(raw));

  MIRLRecord prov = vesk::mirl::make_record(c.prov_id(), RecordKind::PROV);
  prov.ns = c.ns();
  prov.scope = c.scope();
  prov.status = Status::OBSERVED;
  prov.attrs["entity"] = c.raw_id();
  prov.attrs["activity"] = "compile_nl";
  prov.attrs["agent"] = "system.nl";
  c.append(std::move(prov));

  // A text that opens with a date or a time line names its speaker on the
  // line after it.
  const std::optional<SpeakerMatch> speaker_match = match_speaker(raw_text.substr(opening_line(raw_text)));
  std::optional<std::string> speaker_subject;
  if (speaker_match) speaker_subject = c.entity_id(speaker_match->name, "person");
  // A text of several speakers is read turn by turn: each speaker's entity
  // is made in order of first appearance; each speaker line ends what came
  // before it, and a proposition takes the speaker of the line its own words
  // start on (past any date or time lines heading it), none before the first.
  const std::vector<SpeakerTurn> turns = speaker_turns(raw_text);
  std::vector<std::string> turn_subjects;
  for (const SpeakerTurn& t : turns) turn_subjects.push_back(c.entity_id(t.speaker.name, "person"));

  for (const std::string& run : proper_noun_runs(raw_text)) c.entity_id(run, "entity");

  const std::optional<std::string> explicit_speaker =
      turn ? std::optional<std::string>(turn->first) : std::nullopt;
  const long long body_start = turn ? turn->second : 0;
  std::vector<vesk::sentence_grounded_facts::SentenceGroundedFact> turn_facts;
  if (multi_speaker && rich && explicit_speaker && !explicit_speaker->empty() && rich->has_sentence_facts()) {
    turn_facts = rich->extract_sentence_facts(text::cp_slice(raw_text, body_start), *explicit_speaker);
  }

  long long span_index = 1;
  std::size_t turn_count = 0;  // the turns begun so far
  for (const LineProposition& p : line_propositions(raw_text, !turns.empty())) {
    const std::string body = p.body_start == p.start ? p.text : text::cp_slice(p.text, p.body_start - p.start);
    std::string label = leading_subject(body);
    if (label.empty()) continue;
    // A sentence that opens with a label and a colon ("Next Steps: Anna Lee
    // will review.") is the label's, never a name run on into the words
    // after the colon ("Next Steps Anna Lee"). A header is read on one
    // line, so words before a colon that run over a line break are no such
    // label: the subject label ends at the break, as every subject label does.
    if (const std::optional<SpeakerMatch> header = match_speaker(body)) label = header->name;
    // A sentence cut after a place's short title ("We walked through St.",
    // "James's Park.") goes on naming that place; a title after a name is
    // a street's ("Elm St. Bob lives ..."), and a line break after the
    // title ends it ("Meet at St.\nJames ...").
    if (p.start > 0 && vesk::py::is_name_initial(text::utf8::decode(label).front())) {
      const std::string window = text::cp_slice(raw_text, std::max(0LL, p.start - 40), p.start);
      const std::vector<std::string> before = text::split_whitespace(window);
      if (!before.empty() && before.back().ends_with('.') &&
          !ends_name(std::string_view(window).substr(window.rfind(before.back()) + before.back().size())) &&
          in_set(PLACE_TITLES, std::string_view(before.back()).substr(0, before.back().size() - 1)) &&
          (before.size() == 1 || !vesk::py::is_name_initial(text::utf8::decode(before[before.size() - 2]).front())))
        label = before.back() + " " + label;
    }
    const std::string span_id = "span:" + c.source_hash() + ":" + std::to_string(span_index++);
    MIRLRecord span = vesk::mirl::make_record(span_id, RecordKind::SPAN);
    span.ns = c.ns();
    span.scope = c.scope();
    span.status = Status::OBSERVED;
    span.attrs["raw_id"] = c.raw_id();
    span.attrs["start"] = p.start;
    span.attrs["end"] = p.end;
    c.append(std::move(span));

    // Propositions come in text order, so the turn only moves forward.
    while (turn_count < turns.size() && turns[turn_count].start <= p.body_start) ++turn_count;
    std::optional<SpeakerMatch> turn_speaker = speaker_match;
    if (turn_count > 0) {
      turn_speaker = turns[turn_count - 1].speaker;
      speaker_subject = turn_subjects[turn_count - 1];
    }
    const std::string subject = speaker_subject ? *speaker_subject : c.entity_id(label, "entity");
    c.add_claim("content", p.text, subject, span_id);

    vesk::extraction::ModelSpan window{span_id, p.start, p.end, 0, p.text};
    if (turn && p.start <= turn->second && turn->second <= p.end) {
      window.extraction_offset = turn->second - p.start;
      window.extraction_text = text::cp_slice(p.text, window.extraction_offset);
    }
    if (sentence_fact_policy) {
      if (!rich || !explicit_speaker || explicit_speaker->empty()) continue;
      if (multi_speaker) {
        std::vector<vesk::sentence_grounded_facts::SentenceGroundedFact> facts;
        for (const auto& f : turn_facts) {
          if (p.start <= body_start + f.evidence_start && body_start + f.evidence_start < body_start + f.evidence_end &&
              body_start + f.evidence_end <= p.end) {
            facts.push_back(f);
          }
        }
        vesk::extraction::add_sentence_facts(c, *rich, facts, window, body_start, policy, *explicit_speaker, true);
      } else if (rich->has_sentence_facts()) {
        vesk::extraction::add_sentence_facts(c, *rich,
                                             rich->extract_sentence_facts(window.extraction_text, *explicit_speaker),
                                             window, p.start + window.extraction_offset, policy, *explicit_speaker,
                                             false);
      }
      continue;
    }
    if (rich) {
      const std::optional<vesk::nl_extract::Extraction> answer = rich->extract(window.extraction_text);
      if (answer && !answer->claims.empty()) {
        vesk::extraction::add_model_claims(c, *rich, *answer, window, policy, explicit_speaker);
        continue;
      }
    }
    if (!regex_enrich) continue;
    // A speaker line under a date or time line opens the proposition as a
    // speaker line does: the headings go with the speaker's prefix.
    if (turn_speaker && p.body_start != p.start) {
      const std::string headings = text::cp_slice(p.text, 0, p.body_start - p.start);
      if (text::startswith(text::cp_slice(p.text, p.body_start - p.start), turn_speaker->whole))
        turn_speaker->whole = headings + turn_speaker->whole;
    }
    extract_conversational(p.text, turn_speaker, [&](const std::string& predicate, const std::string& obj, double conf) {
      c.add_claim(predicate, obj, subject, span_id, conf);
    });
  }
  return IRBatch{c.take_records()};
}

// ---- symbol suggestion --------------------------------------------------------

std::vector<MIRLRecord> suggest_symbols(const IRBatch& batch, long long min_frequency) {
  std::vector<std::pair<std::string, long long>> counts;
  std::unordered_map<std::string, std::size_t> position;
  for (const MIRLRecord& r : batch.records) {
    if (!r.attrs.is_object()) continue;
    for (const char* key : {"predicate", "entity_type"}) {
      auto it = r.attrs.find(key);
      if (it == r.attrs.end() || !it->is_string()) continue;
      const std::string& value = it->get_ref<const std::string&>();
      if (text::cp_len(value) <= 8) continue;
      auto [pos, fresh] = position.emplace(value, counts.size());
      if (fresh) counts.emplace_back(value, 0);
      ++counts[pos->second].second;
    }
  }
  std::vector<MIRLRecord> out;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const auto& [value, count] = counts[i];
    if (count < min_frequency) continue;
    const std::string number = std::to_string(i + 1);
    std::string symbol;
    for (const std::string& part : text::split(value, "_"))
      if (!part.empty()) symbol += text::cp_slice(part, 0, 1);
    symbol = text::cp_slice(symbol, 0, 6);
    if (symbol.empty()) symbol = "sym" + number;
    MIRLRecord r = vesk::mirl::make_record("sym:auto:" + number, RecordKind::SYM);
    r.status = Status::INFERRED;
    r.conf = 0.7;
    r.attrs["symbol"] = symbol;
    r.attrs["expansion"] = value;
    r.attrs["frequency"] = count;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vesk::nl

namespace vesk::nl {
namespace {

// The patterns of this file are made at import, each through the function
// that holds it (see vesk_runtime/process/fork_guard.hpp).
[[maybe_unused]] const bool kPatternsMadeAtImport = vesk::fork::make_at_import(+[] {
  (void)word_re();
  (void)proper_noun_run_re();
  (void)speaker_re();
  (void)location_re();
  (void)capitalized_entity_re();
  (void)date_res();
  (void)action_res();
  (void)date_token("Monday");
  (void)leading_subject("Ada");
  std::vector<std::vector<std::string>> runs;
  runs_of_piece("On Monday", runs);
});

}  // namespace
}  // namespace vesk::nl

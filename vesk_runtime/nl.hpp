// The natural-language compiler: one free text (a document, a note or one
// conversation turn) becomes one IRBatch of records: RAW, PROV, the entities
// met, one SPAN and one "content" claim per kept proposition and, when
// switched on by VESK_NL_REGEX_ENRICH, the claims of pattern enrichment.
// Nothing is written or verified here.
//
// All text offsets count code points of the whole input text, end exclusive.
// The word sets and patterns are built once and are read-only afterwards, so
// every function here may be called from several threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vesk_runtime/mirl/model.hpp"
#include "vesk_runtime/nl_extract.hpp"
#include "vesk_runtime/py/name_letters.hpp"
#include "vesk_runtime/py/regex.hpp"
#include "vesk_runtime/py/value.hpp"

namespace vesk::extraction {
class ModelExtractor;
}

namespace vesk::nl {

using vesk::mirl::IRBatch;
using vesk::mirl::MIRLRecord;
using vesk::py::Value;

// ---- vocabulary -----------------------------------------------------------

inline constexpr std::array<std::string_view, 24> STOPWORDS = {
    "a",  "an",   "and",  "are", "as", "at", "be", "by",  "for",  "from", "in",   "into",
    "is", "it",   "of",   "on",  "or", "that", "the", "this", "to",  "we",   "with", "without"};
inline constexpr std::array<std::string_view, 14> LEADING_DETERMINERS = {
    "a", "an", "her", "his", "its", "my", "our", "that", "the", "their", "these", "this", "those", "your"};
inline constexpr std::array<std::string_view, 27> NON_ENTITY_CAPS = {
    "A",    "An",   "And",  "But",   "He",   "Her",   "His",  "I",    "If",
    "It",   "Its",  "My",   "Or",    "Our",  "She",   "So",   "That", "The",
    "Their", "Then", "These", "They", "This", "Those", "We",  "You",  "Your"};
inline constexpr std::array<std::string_view, 6> LOCATION_REJECT = {"a", "an", "i", "me", "my", "the"};
inline constexpr std::array<std::string_view, 8> ENTITY_REJECT = {"a", "an", "i", "me", "my", "that", "the", "this"};

// The name patterns (proper-noun runs, speaker, location, capitalised entity)
// are published as written here and compiled through py::name_pattern, so
// their capitals and letters are those of every alphabet, and a word of a
// name goes on through an apostrophe or hyphen (py::NAME_JOINT: "O'Brien",
// "Jean-Luc", not "Zoë's") and through the particles between its words
// (py::NAME_PARTICLES: "Anneke de Vries", "Omar al-Farouk"); WORD_PATTERN,
// the word of labels and word sets, stays ASCII.
inline constexpr std::string_view WORD_PATTERN = R"([A-Za-z0-9][A-Za-z0-9'-]*)";
inline constexpr std::string_view PROPER_NOUN_RUN_PATTERN =
    R"([A-Z](?:[A-Za-z0-9]|)" NAME_JOINT_TEXT R"([A-Za-z])*(?:\s+)" NAME_PARTICLES_TEXT
    R"([A-Z](?:[A-Za-z0-9]|)" NAME_JOINT_TEXT R"([A-Za-z])*)*)";
// A word of a name as the speaker, location and entity patterns read it: a
// capital and at least one more letter, in parts joined as NAME_JOINT joins them.
#define NL_NAME_WORD_TEXT R"([A-Z](?:[a-z]|)" NAME_JOINT_TEXT R"([A-Za-z])+)"
inline constexpr std::string_view SPEAKER_PATTERN =
    R"(^()" NL_NAME_WORD_TEXT R"((?:\s+)" NAME_PARTICLES_TEXT NL_NAME_WORD_TEXT R"()*)\s*:)";
// Matched ignoring case.
inline constexpr std::string_view LOCATION_PATTERN =
    R"((?:in|at|to)\s+(?:the\s+)?()" NL_NAME_WORD_TEXT R"((?:\s+)" NL_NAME_WORD_TEXT
    R"()*(?:\s+(?:support group|center|office|building|room|hall|park|city|town|street|avenue|lane|road))?))";
inline constexpr std::string_view CAPITALIZED_ENTITY_PATTERN =
    R"((?:^|[.!?]\s+|\b(?:in|at|to|with|from|by|for|on)\s+)()" NL_NAME_WORD_TEXT R"((?:\s+)" NAME_PARTICLES_TEXT
    NL_NAME_WORD_TEXT R"()+))";
#undef NL_NAME_WORD_TEXT
inline constexpr std::array<std::string_view, 3> DATE_PATTERNS = {
    R"(\d{1,2}\s+(?:Jan(?:uary)?|Feb(?:ruary)?|Mar(?:ch)?|Apr(?:il)?|May|Jun(?:e)?|Jul(?:y)?|Aug(?:ust)?|Sep(?:tember)?|Oct(?:ober)?|Nov(?:ember)?|Dec(?:ember)?)\s+\d{4})",
    R"(\d{1,2}/\d{1,2}/\d{4})",
    R"(\d{4}-\d{2}-\d{2})",
};
struct ActionPattern {
  std::string_view pattern;  // matched ignoring case
  std::string_view predicate;
};
inline constexpr std::array<ActionPattern, 5> ACTION_PATTERNS = {{
    {R"((?:I\s+)?(?:went|go|travell?ed)\s+to\s+(.+?)(?:[,.!]|$))", "went_to"},
    {R"((?:I\s+)?(?:saw|visited|attended)\s+(.+?)(?:[,.!]|$))", "attended"},
    {R"((?:I\s+)?(?:met|spoke to|talked to|chatted with)\s+(.+?)(?:[,.!]|$))", "met"},
    {R"((?:I\s+)?(?:learned|discovered|found out)\s+(?:that\s+)?(.+?)(?:[,.!]|$))", "learned"},
    {R"((?:I\s+)?(?:feel|felt|am|was)\s+(.+?)(?:[,.!]|$))", "felt"},
}};

// The compiled patterns (built on first use, shared afterwards). The
// speaker, location and capitalised-entity patterns are compiled so that the
// name they capture stays on one line: the white space between its words
// (and, for a speaker, before its colon) is any but a line break. The
// speaker pattern published to the host keeps SPEAKER_PATTERN as written.
const vesk::py::Regex& word_re();
const vesk::py::Regex& proper_noun_run_re();
const vesk::py::Regex& speaker_re();
const vesk::py::Regex& location_re();
const vesk::py::Regex& capitalized_entity_re();
const std::array<vesk::py::Regex, 3>& date_res();
const std::array<vesk::py::Regex, 5>& action_res();

inline constexpr std::string_view SENTENCE_GROUNDED_CLM_V1 = "sentence-grounded-clm/1";
inline constexpr std::string_view MULTI_SPEAKER_GROUNDED_V1 = "multi-speaker-grounded/1";

// ---- subject and name heuristics -------------------------------------------

// The lower-cased words of the text.
std::set<std::string> content_words(std::string_view text);
// The lower-cased words joined by single blanks.
std::string normalized_label(std::string_view text);
// The subject label of a proposition: its first word (past a leading time
// phrase, "On Wednesday", "In March,", and a leading determiner, when more
// words follow) and the capitalised words after it, up to a comma, a line
// break or a dash set off by blanks ("Timeline - I think": "Timeline"). A word
// that ends in a possessive ("Zoë's", "Rossi’s", "James'") closes the label
// and gives it its owner where what is owned follows: "Marta Rossi's
// birthday" is Marta Rossi's. Where the name goes on after "'s" ("King's
// Cross") or nothing owned follows ("Sainsbury's is shut") the possessive
// stays in the name. "it's", "let's" and the like are no owners and stay as
// written.
std::string leading_subject(std::string_view proposition);
// The distinct capitalised name runs, pronouns and the like removed, in order
// of first appearance; a run folding (py::name_fold) as an earlier one does
// is dropped. No run crosses a line break ("with Rosa\nMonday - rest day":
// "Rosa", "Monday") or a dash set off by blanks; a time phrase
// inside a run is cut out of it ("On Wednesday Malik Jansen": "Wednesday",
// "Malik Jansen"); possessives are read as leading_subject reads them.
std::vector<std::string> proper_noun_runs(std::string_view text);

// ---- record builders --------------------------------------------------------

// Optional parts of a claim; an empty text or map counts as absent.
struct ClaimOptions {
  Value facets;      // a map, or null
  std::string epistemic_basis;
  std::string extraction_method;
  std::string subject_label;
  std::string record_id;
  Value ext_fields;  // a map, or null
};

// The state of one compile call and its three record builders. Records enter
// only through append() (or the builders), which keeps the id index that the
// entity clash test needs.
class Compilation {
 public:
  Compilation(std::string_view raw_text, std::string ns, std::string scope);

  const std::string& source_hash() const noexcept { return source_hash_; }
  const std::string& raw_id() const noexcept { return raw_id_; }
  const std::string& prov_id() const noexcept { return prov_id_; }
  const std::string& ns() const noexcept { return ns_; }
  const std::string& scope() const noexcept { return scope_; }
  const std::vector<MIRLRecord>& records() const noexcept { return records_; }
  std::vector<MIRLRecord> take_records() { return std::move(records_); }
  long long claim_index() const noexcept { return claim_index_; }
  long long rel_index() const noexcept { return rel_index_; }

  void append(MIRLRecord record);

  // Set once a lenient model extractor's metadata request failed in this
  // call, so the rest of the call does not ask again.
  bool extractor_metadata_failed = false;

  std::string entity_id(std::string_view label, std::string_view entity_type = "entity", bool promote_type = false);
  void add_claim(std::string_view predicate, Value obj, std::string_view subject, std::string_view span_id,
                 double confidence = 0.9, const ClaimOptions& options = {});
  void add_relation(std::string_view src, std::string_view predicate, std::string_view dst, std::string_view span_id,
                    double confidence = 0.85);

 private:
  MIRLRecord new_record(std::string id, vesk::mirl::RecordKind kind) const;
  // A claim or relation: the call's provenance, one span as evidence.
  MIRLRecord evidenced_record(std::string id, vesk::mirl::RecordKind kind, double confidence,
                              std::string_view span_id) const;

  std::string source_hash_, raw_id_, prov_id_, ns_, scope_;
  std::vector<MIRLRecord> records_;
  // An entity's id and the position of its ENT record in records_.
  struct EntitySlot {
    std::string id;
    std::size_t position;
  };
  std::unordered_map<std::string, EntitySlot> entity_ids_;
  std::unordered_multiset<std::string> record_ids_;  // the ids beginning "ent:"
  // Per id base, the next suffix worth trying. Ids are never removed, so
  // every suffix below it stays taken and each base's search resumes there.
  std::unordered_map<std::string, long long> next_suffix_;
  long long claim_index_ = 1;
  long long rel_index_ = 1;
};

// The first 12 hex digits of the SHA-256 of the UTF-8 text.
std::string source_hash(std::string_view text);

// Facts of a turn, given by their evidence offsets from the turn body's start:
// the indices of those lying inside [start, end] of the input text, non-empty.
std::vector<std::size_t> proposition_fact_indices(const std::vector<std::pair<long long, long long>>& evidence,
                                                  long long body_start, long long start, long long end);
// Whether some non-empty entity word set lies wholly inside the object's words.
bool object_mentions_entity(const std::vector<std::set<std::string>>& entity_word_sets,
                            const std::set<std::string>& object_words);

// ---- grounded claim ids and turn metadata -----------------------------------

std::string derived_claim_record_id(std::string_view source_hash, std::string_view span_id,
                                    std::string_view relation, std::string_view obj, std::string_view epistemic_basis,
                                    std::string_view subject_label);
std::string sentence_fact_record_id(std::string_view source_hash, std::string_view span_id, std::string_view fact,
                                    std::string_view subject_label, long long evidence_start, long long evidence_end);
// The trimmed speaker and the offset of the turn body when the text opens with
// the turn's canonical prefix; nothing otherwise (also for a blank speaker).
std::optional<std::pair<std::string, long long>> validated_turn_metadata(std::string_view raw_text,
                                                                         const std::optional<std::string>& speaker,
                                                                         const std::optional<std::string>& timestamp);

// A model-extracted claim as the grounding test reads it. A span offset that
// is not an integer is held as nullopt; a span without a field matches none.
struct CandidateSpan {
  std::optional<std::string> field;
  std::string text;
  std::optional<long long> start, end;
};
struct CandidateClaim {
  std::string subject, relation, obj;
  std::string epistemic_basis;  // an absent basis counts as ""
  std::vector<CandidateSpan> source_spans;
};
// Whether the claim is explicit and its subject, relation and object spans
// (the first of each) sit verbatim in `proposition`, carry the claim's words
// and form one coherent clause (inside the clause window when clause_scoped).
bool candidate_claim_is_lossless(std::string_view proposition, const CandidateClaim& claim,
                                 bool clause_scoped = false);
// The claim's spans as maps "field", "text", "start", "end", offsets moved by
// proposition_start.
Value grounded_spans_payload(const std::vector<vesk::nl_extract::GroundedSpan>& spans, long long proposition_start);

// ---- pattern enrichment -----------------------------------------------------

struct SpeakerMatch {
  std::string whole;  // any time stamp before it, the name, any white space and the colon
  std::string name;
};
// The speaker header at the start of the text: the speaker pattern, matched
// at the start or after a date or time stamp as chat exports put it ("[10:42]
// Grace:", "[08/05/2023, 10:42] Grace:", "10:42 Grace:", "08/05/2023, 10:42 -
// Grace:"); the stamp belongs to the header, never to the name. The header,
// its name and colon, is read on the text's first line only: "Standup\nPriya:
// done" opens with no header, and no name holds a line break.
std::optional<SpeakerMatch> match_speaker(std::string_view raw_text);
// A speaker's turn: it starts at a line that begins with a speaker header,
// or at a header after the end of a sentence inside a line, and runs to the
// next.
struct SpeakerTurn {
  long long start = 0;  // code point offset of the header (of its stamp, if any)
  SpeakerMatch speaker;
};
// The turns of a text in which at least two speakers (names compared as
// py::name_fold folds them) open a turn; none for a text of one speaker or
// none, which is read as a whole (a heading above one "Key: value" line
// included: that line is a note's label as much as a speaker's).
// A header inside a line opens a turn when a time stamp stands before it, or
// its name heads a line of the text or another header inside a line. Only a
// name and a colon make a header: a line written "Words - text" ("Lisbon -
// we stayed in Alfama", "Ana - are you coming?") names no speaker, whatever
// the dash, and is plain text.
std::vector<SpeakerTurn> speaker_turns(std::string_view raw_text);

// Whether a line holds only a date or a time ("Monday 8 May 2023", "8 May",
// "2023-05-08", "10:42", "[09:15]", "1:56 pm on 8 May, 2023", "Monday"):
// weekday and month names, day and year numbers, numeric dates, clock times,
// "am"/"pm" and the marks around them, with at least a weekday, a numeric
// date, a clock time, or a month with a number. A month or a number alone is
// no date ("May", "2023"), nor is an abbreviated weekday alone ("Sun"), nor
// a line of more than 96 bytes.
bool is_date_or_time_line(std::string_view line);

// A proposition of a text read line by line. `body_start` is where its own
// words begin: past the date or time lines that head it, else its start.
struct LineProposition {
  std::string text;
  long long start = 0;  // code point offsets in the text, end exclusive
  long long end = 0;
  long long body_start = 0;
};
// A text read as people write a chat or a diary: a line that is only a date
// or a time heads the lines after it (it ends what came before and opens the
// proposition of the next line that has words; one at the end, with no such
// line after it, is a line like any other), and, with `speaker_lines`, a
// line opening with a speaker header ends what came before it. Between those
// cuts the text is segmented into sentences as segment_propositions does, so
// a text without such lines, or one whose lines all end a sentence, gives
// exactly its sentences.
std::vector<LineProposition> line_propositions(std::string_view raw_text, bool speaker_lines);
// The byte offset of the text's first line that is not a date or time
// heading it (0 unless the text opens with such a line): where a speaker
// named at the start of the text stands.
std::size_t opening_line(std::string_view raw_text);

using ClaimSink = std::function<void(const std::string& predicate, const std::string& obj, double confidence)>;
// Finds a speaker, dates, locations, mentioned names and first-person actions
// in one proposition and hands each to `emit`, in a fixed order.
void extract_conversational(std::string_view text, const std::optional<SpeakerMatch>& speaker_match,
                            const ClaimSink& emit);

// ---- the compiler -----------------------------------------------------------

struct CompileOptions {
  std::string source_ref = "local://input";
  std::string ns = "local.default";
  std::string scope = "thread";
  bool extractor_given = false;  // a model extractor passed by the caller
  std::shared_ptr<vesk::extraction::ModelExtractor> extractor;  // the passed extractor
  std::optional<std::string> speaker;
  std::optional<std::string> source_timestamp;
  std::optional<std::string> derived_fact_policy;
  bool allow_env_extractor = true;
};

// With a model extractor (passed, or named by VESK_NL_EXTRACTOR) each kept
// proposition's window is given to it: grounded model claims, or under a
// sentence-fact policy the facts of the validated turn speaker.
// RuntimeError "model extractor is not available in this build" when
// extractor_given is set without an extractor object.
IRBatch compile_nl(std::string_view raw_text, const CompileOptions& options = {});
// Same, with the environment settings given explicitly (nullopt: unset).
IRBatch compile_nl_with_env(std::string_view raw_text, const CompileOptions& options,
                            const std::optional<std::string>& env_extractor,
                            const std::optional<std::string>& env_regex_enrich);

// ---- symbol suggestion --------------------------------------------------------

// SYM records (status inferred, conf 0.7) for predicates and entity types of
// more than 8 characters counted at least min_frequency times.
std::vector<MIRLRecord> suggest_symbols(const IRBatch& batch, long long min_frequency = 2);

}  // namespace vesk::nl

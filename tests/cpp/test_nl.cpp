/*
 * Checks how plain text becomes a batch of records, first through the helpers and then through the
 * whole compiler. The helpers find speakers, subjects and names; a Compilation turns such findings
 * into entities, claims and relations whose ids are built from a hash of the source text. Most
 * compiler tests call compile_nl_with_env, which takes the text, the options and two optional
 * settings, one naming an extractor and one switching enrichment on. Small readers then reduce the
 * batch to subject and content pairs or to entity labels. These readers rely on an entity record
 * standing before the claims that point to it. Expected lists are compared in order, so a change
 * in the order of records fails as surely as a change in their content.
 */
#include "vesk_runtime/nl.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <string>
#include <tuple>
#include <vector>

#include "vesk_runtime/derived_facts/turns.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/name_letters.hpp"
#include "vesk_runtime/py/regex.hpp"

namespace {

using namespace vesk::nl;
using vesk::mirl::RecordKind;
using vesk::mirl::Status;

Value J(const char* text) { return vesk::py::json_loads(text); }
std::string dump(const Value& v) { return vesk::py::canonical_json(v); }
std::set<std::string> S(std::initializer_list<const char*> words) { return {words.begin(), words.end()}; }

// ---------------------------------------------------------------------------
// Vocabulary

TEST(NlVocabulary, WordSetsHaveTheirSizes) {
  // Sizes are compared here and not members. A word added or dropped must come with a new count,
  // while one word swapped for another keeps the size and has to be caught by the tests of the
  // heuristics below.
  EXPECT_EQ(STOPWORDS.size(), 24u);
  EXPECT_EQ(LEADING_DETERMINERS.size(), 14u);
  EXPECT_EQ(NON_ENTITY_CAPS.size(), 27u);
  EXPECT_EQ(LOCATION_REJECT.size(), 6u);
  EXPECT_EQ(ENTITY_REJECT.size(), 8u);
}

TEST(NlVocabulary, SpeakerPattern) {
  // An empty name means that the text must give no speaker at all, which is a different thing from
  // a speaker whose name is wrong.
  struct Case { const char* text; std::optional<std::string> name; };
  const std::vector<Case> cases = {
      {"Mary Smith: hello", "Mary Smith"},
      {"Alice  :hi", "Alice"},
      {"Alice\tBob: x\nCarl: y", "Alice\tBob"},
      {"McDonald: hi", std::nullopt},  // inner capital
      {" Alice: hi", std::nullopt},    // preceded by a blank
      {"A: hi", std::nullopt},         // a single capital letter
      {"alice: hi", std::nullopt},
      // A header is read on one line: no name and no colon across a break
      // of any kind.
      {"Alice\n Bob: x", std::nullopt},
      {"Alice\nBob: x", std::nullopt},
      {"Alice\n: x", std::nullopt},
      {"Alice\r\nBob: x", std::nullopt},
      {"Alice\rBob: x", std::nullopt},
      {"Alice\r: x", std::nullopt},
      {"Ann Lee\u2028Bo: x", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto m = match_speaker(c.text);
    // Presence is compared before the names. ASSERT leaves the test on a mismatch, so the next
    // line reads c.name only when it holds a value.
    ASSERT_EQ(m.has_value(), c.name.has_value()) << c.text;
    if (m) EXPECT_EQ(m->name, *c.name) << c.text;
  }
  // The whole match runs through the colon and takes the blanks before it, while the name does
  // not: here the name is "Alice" and the match is "Alice  :", with "hi" left as the body.
  EXPECT_EQ(match_speaker("Alice  :hi")->whole, "Alice  :");
  // The pattern as published keeps its white space of any kind.
  const auto published = vesk::py::Regex(vesk::py::name_pattern(SPEAKER_PATTERN)).match("Alice\n Bob: x");
  // The same text gives no speaker in the table above, so the rule that a header stays on one line
  // belongs to match_speaker. Tightening SPEAKER_PATTERN itself to get that rule would fail here.
  ASSERT_TRUE(published);
  EXPECT_EQ(published->group_or_empty(1), "Alice\n Bob");
}

// ---------------------------------------------------------------------------
// Subject and name heuristics

TEST(NlHeuristics, LeadingSubject) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"The Eiffel Tower is tall", "Eiffel Tower"},
      {"My Mom said hi", "Mom"},
      {"I went home", "I"},
      {"yesterday Bob came", "yesterday Bob"},
      {"the 3 Musketeers", "3 Musketeers"},
      {"the the cat", "the"},
      {"The", "The"},
      {"a", "a"},
      {"Alice: I went to the store", "Alice I"},
      {"", ""},
      {"...!", ""},
      {"\xC3\x89t\xC3\xA9 Paris", "\xC3\x89t\xC3\xA9 Paris"},  // "Été": a subject's words take every alphabet
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(leading_subject(in), out) << in;
}

TEST(NlHeuristics, ProperNounRuns) {
  using V = std::vector<std::string>;
  // A capitalised "And" or "It" inside a run is left out without ending it, so "Alice And Bob" is
  // one run "Alice Bob", while a lower-case "and" splits "NASA and R2D2" into two. "Paris" and
  // "PARIS" count as one name and the first spelling is kept. "I" alone is no name.
  const std::vector<std::pair<const char*, V>> cases = {
      {"Then Alice And Bob met", {"Alice Bob"}},
      {"It Is What It Is", {"Is What Is"}},
      {"I met Mary Smith in New York City.", {"Mary Smith", "New York City"}},
      {"Paris is big. PARIS is old.", {"Paris"}},
      {"Alice\nBob", {"Alice", "Bob"}},  // a line break ends a name
      {"O'Brien", {"O'Brien"}},  // an apostrophe before a letter joins a name
      {"O'Brien's dog", {"O'Brien"}},
      {"NASA and R2D2", {"NASA", "R2D2"}},
      {"Alice, Bob", {"Alice", "Bob"}},
      {"Mr. Smith", {"Mr", "Smith"}},
      {"I", {}},
      {"", {}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(proper_noun_runs(in), out) << in;
}

TEST(NlHeuristics, ContentWordsAndNormalizedLabel) {
  // Words are put in lower case and keep an inner apostrophe or hyphen, so "stop-me" is one word.
  // The second "Don't" adds nothing because the result is a set.
  EXPECT_EQ(content_words("Don't stop-me now! Don't"), S({"don't", "stop-me", "now"}));
  EXPECT_TRUE(content_words("").empty());
  EXPECT_EQ(normalized_label("  Hello,   WORLD! "), "hello world");
  // This normalisation knows ASCII letters only: the accented letter falls out and "Café" is left
  // as "caf". The heuristics for names accept it, so the two must not be mixed when labels are
  // compared.
  EXPECT_EQ(normalized_label("Caf\xC3\xA9 au lait"), "caf au lait");
  // A word has to begin with a letter or digit but may end with an apostrophe. That is why the
  // hyphen before "Rock" and the first mark of 'n' are lost and the second one stays.
  EXPECT_EQ(normalized_label("-Rock 'n' roll"), "rock n' roll");
  EXPECT_EQ(normalized_label("a A a"), "a a a");  // duplicates kept
  EXPECT_EQ(normalized_label(""), "");
}

// ---------------------------------------------------------------------------
// Record builders

constexpr const char* kEmptyHash = "e3b0c44298fc";  // SHA-256 of ""

TEST(NlBuilders, StateStartsFromTheSourceHash) {
  Compilation c("", "ns1", "user");
  EXPECT_EQ(c.source_hash(), kEmptyHash);
  // The raw id and the provenance id are built from the same source hash. Neither the namespace
  // "ns1" nor the scope "user" takes part, so the same text gives the same two ids in any
  // namespace.
  EXPECT_EQ(c.raw_id(), std::string("raw:") + kEmptyHash);
  EXPECT_EQ(c.prov_id(), std::string("prov:compile:") + kEmptyHash);
  // Both counters hold the next number to give out, not the number of records made, so a fresh
  // Compilation starts at 1.
  EXPECT_EQ(c.claim_index(), 1);
  EXPECT_EQ(c.rel_index(), 1);
}

TEST(NlBuilders, EntityRegistryAndSlugClashes) {
  Compilation c("", "ns1", "user");
  const std::string h = kEmptyHash;
  EXPECT_EQ(c.entity_id("Alice"), "ent:alice:" + h);
  // A label is looked up without regard to case, so "ALICE" returns the id made for "Alice" and
  // adds no record.
  EXPECT_EQ(c.entity_id("ALICE", "person"), "ent:alice:" + h);
  EXPECT_EQ(c.entity_id("New York"), "ent:new_york:" + h);
  // Two different labels can shrink to the same slug: "New York", "new-york" and "NEW_YORK!" all
  // become new_york. They stay separate entities, and the later ones are told apart by ":2" and
  // ":3" at the end of the id.
  EXPECT_EQ(c.entity_id("new-york"), "ent:new_york:" + h + ":2");
  EXPECT_EQ(c.entity_id("NEW_YORK!"), "ent:new_york:" + h + ":3");
  EXPECT_EQ(c.entity_id(" Bob "), "ent:bob:" + h);
  // Blanks are part of the key in the lookup but not of the slug. " Bob " and "Bob" are therefore
  // two entities that clash on the slug bob, and the second one gets ":2".
  EXPECT_EQ(c.entity_id("Bob"), "ent:bob:" + h + ":2");
  EXPECT_EQ(c.entity_id("Caf\xC3\xA9"), "ent:caf:" + h);
  // A label with no ASCII letter or digit leaves an empty slug, and "entity" is used in its place.
  // "!!!", the empty label and the Chinese one all end there, so they clash with each other and
  // are numbered.
  EXPECT_EQ(c.entity_id("!!!"), "ent:entity:" + h);
  EXPECT_EQ(c.entity_id(""), "ent:entity:" + h + ":2");
  EXPECT_EQ(c.entity_id("\xE6\x9D\xB1\xE4\xBA\xAC"), "ent:entity:" + h + ":3");  // "東京"
  // Eleven calls leave ten records, because "ALICE" found the entry of "Alice".
  ASSERT_EQ(c.records().size(), 10u);
  const MIRLRecord& alice = c.records()[0];
  EXPECT_EQ(alice.kind, RecordKind::ENT);
  // The record keeps the spelling and the type of the call that made it. The later call asked for
  // "person", but a type given for a known label changes nothing unless the third argument asks
  // for it.
  EXPECT_EQ(alice.attrs.dump(), R"({"entity_type":"entity","label":"Alice"})");
  EXPECT_EQ(alice.ns, "ns1");
  EXPECT_EQ(alice.scope, "user");
  EXPECT_EQ(alice.prov, std::vector<std::string>{"prov:compile:" + h});
  EXPECT_EQ(alice.status, Status::ASSERTED);
  EXPECT_EQ(alice.conf, 1.0);
  EXPECT_TRUE(alice.evidence.empty());
  EXPECT_EQ(c.records()[4].attrs["label"], " Bob ");  // the label unchanged
}

TEST(NlBuilders, PromotionRewritesTheFirstEntityRecord) {
  Compilation c("x", "n", "s");
  const std::string id = c.entity_id("Alice");
  // Without the third argument the type counts only when the entity is made. With it, the record
  // already in the list is rewritten in place, so its id and position hold and claims that point
  // to it stay valid.
  c.entity_id("alice", "person");
  EXPECT_EQ(c.records()[0].attrs["entity_type"], "entity");
  c.entity_id("Alice", "person", true);
  EXPECT_EQ(c.records()[0].attrs.dump(), R"({"entity_type":"person","label":"Alice"})");
  c.entity_id("ALICE", "entity", true);
  // The rewrite goes in both directions: a person can be turned back into "entity". A caller that
  // must keep a person must not pass true with a weaker type.
  EXPECT_EQ(c.records()[0].attrs["entity_type"], "entity");
  EXPECT_EQ(c.records().size(), 1u);
  EXPECT_EQ(c.entity_id("aLiCe"), id);
}

TEST(NlBuilders, ClashTestSeesRecordsOfEveryKind) {
  Compilation c("", "n", "s");
  // A claim is given the id that "Bob" would get. The search for a free id has to look at all
  // records already appended, whatever their kind; looking at entities alone would put the same id
  // in the batch twice.
  MIRLRecord other = vesk::mirl::make_record(std::string("ent:bob:") + kEmptyHash, RecordKind::CLM);
  c.append(std::move(other));
  EXPECT_EQ(c.entity_id("Bob"), std::string("ent:bob:") + kEmptyHash + ":2");
}

TEST(NlBuilders, ClaimsAreNumberedUnlessGivenAnId) {
  Compilation c("", "n", "s");
  const std::string h = kEmptyHash;
  c.add_claim("p1", "o1", "ent:a", "span:1");
  ClaimOptions own;
  // A claim with an id of its own takes no number. The three claims come out as ":1", "clm:own"
  // and ":2", and the counter stands at 3, ready for the next claim.
  own.record_id = "clm:own";
  c.add_claim("p2", "o2", "ent:a", "span:1", 0.5, own);
  c.add_claim("p3", "o3", "ent:a", "span:2", 0.3);
  ASSERT_EQ(c.records().size(), 3u);
  EXPECT_EQ(c.records()[0].id, "clm:" + h + ":1");
  EXPECT_EQ(c.records()[1].id, "clm:own");
  EXPECT_EQ(c.records()[2].id, "clm:" + h + ":2");
  // The confidence was left out in the first call, so this is the default for a claim; a relation
  // has its own default, 0.85.
  EXPECT_EQ(c.records()[0].conf, 0.9);
  EXPECT_EQ(c.records()[2].conf, 0.3);
  EXPECT_EQ(c.records()[0].attrs.dump(), R"({"subject":"ent:a","predicate":"p1","object":"o1"})");
  EXPECT_EQ(c.records()[0].evidence, std::vector<std::string>{"span:1"});
  EXPECT_EQ(c.records()[0].prov, std::vector<std::string>{"prov:compile:" + h});
  EXPECT_EQ(c.records()[0].ext.dump(), "{}");
  EXPECT_EQ(c.claim_index(), 3);
}

TEST(NlBuilders, ClaimOptionalParts) {
  Compilation c("", "n", "s");
  ClaimOptions empty;
  // An empty facets object counts as no facets: the attributes keep their three basic keys and no
  // empty "facets" is written.
  empty.facets = Value::object();
  empty.ext_fields = J(R"({"k":1})");
  c.add_claim("p", "o", "ent:a", "span:1", 0.9, empty);
  EXPECT_EQ(c.records()[0].attrs.dump(), R"({"subject":"ent:a","predicate":"p","object":"o"})");
  EXPECT_EQ(c.records()[0].ext.dump(), R"({"k":1})");

  ClaimOptions full;
  full.facets = J(R"({"who":"I","what":"x"})");
  full.subject_label = "Alice";
  // The extension fields bring an "extraction_method" that the option below also sets. The option
  // wins and the key keeps its place, so "new" stands first, then "z", and the basis is added at
  // the end. The dump is compared as text, which makes the order of keys part of the test.
  full.ext_fields = J(R"({"extraction_method":"old","z":2})");
  full.extraction_method = "new";
  full.epistemic_basis = "explicit";
  c.add_claim("p", "o", "ent:a", "span:1", 0.85, full);
  EXPECT_EQ(c.records()[1].attrs.dump(),
            R"({"subject":"ent:a","predicate":"p","object":"o","subject_label":"Alice","facets":{"who":"I","what":"x"}})");
  EXPECT_EQ(c.records()[1].ext.dump(), R"({"extraction_method":"new","z":2,"epistemic_basis":"explicit"})");
  // The merge must work on a copy. The options handed in still say "old" afterwards, so a caller
  // can use the same ClaimOptions for several claims.
  EXPECT_EQ(full.ext_fields.dump(), R"({"extraction_method":"old","z":2})");
}

TEST(NlBuilders, Relations) {
  Compilation c("", "n", "s");
  // Relations are counted apart from claims and start at 1 as well. The direction matters: the
  // first argument becomes "src", the third "dst", and the same pair turned round is a second
  // relation.
  c.add_relation("ent:a", "likes", "ent:b", "span:1");
  c.add_relation("ent:b", "likes", "ent:a", "span:2", 0.4);
  const std::string h = kEmptyHash;
  EXPECT_EQ(c.records()[0].id, "rel:" + h + ":1");
  EXPECT_EQ(c.records()[1].id, "rel:" + h + ":2");
  EXPECT_EQ(c.records()[0].kind, RecordKind::REL);
  EXPECT_EQ(c.records()[0].conf, 0.85);
  EXPECT_EQ(c.records()[1].conf, 0.4);
  EXPECT_EQ(c.records()[0].attrs.dump(), R"({"src":"ent:a","predicate":"likes","dst":"ent:b"})");
  EXPECT_EQ(c.records()[0].evidence, std::vector<std::string>{"span:1"});
  EXPECT_EQ(c.rel_index(), 3);
}

TEST(NlBuilders, PropositionFactFilterAndObjectMention) {
  // Facts are given relative to 5 and must fit inside the range from 10 to 40. {5, 35} becomes 10
  // to 40 and fits exactly. {5, 36} ends at 41, {20, 20} is empty, and {4, 10} starts at 9, so
  // only index 0 remains.
  EXPECT_EQ(proposition_fact_indices({{5, 35}, {5, 36}, {20, 20}, {4, 10}}, 5, 10, 40), std::vector<std::size_t>{0});
  EXPECT_TRUE(object_mentions_entity({{}, S({"paris"})}, S({"trip", "to", "paris"})));
  // An entity is mentioned when all its words are among the words of the object. An entity without
  // words would satisfy that for any object, so it has to be passed over; and "york" alone is no
  // mention of "new york".
  EXPECT_FALSE(object_mentions_entity({{}}, S({"trip"})));
  EXPECT_FALSE(object_mentions_entity({}, S({"trip"})));
  EXPECT_FALSE(object_mentions_entity({S({"new", "york"})}, S({"york"})));
}

TEST(NlBuilders, DerivedIds) {
  const std::string a = derived_claim_record_id("abcdefabcdef", "span:x:1", "likes", "tea", "explicit", "Alice");
  // 37 characters are "clm:" (4), the hash (12), ":derived:" (9) and 12 more digits. The sentence
  // form below has the longer ":sentence-derived:" (18), which gives 46.
  EXPECT_EQ(a.size(), 37u);
  EXPECT_EQ(a.rfind("clm:abcdefabcdef:derived:", 0), 0u);
  EXPECT_EQ(a, derived_claim_record_id("abcdefabcdef", "span:x:1", "likes", "tea", "explicit", "Alice"));
  // Swapping relation and object gives another id, so the order of the seed parts counts. The call
  // just above repeats the same arguments and must give the same id, or compiling a text again
  // would make new claims for old facts.
  EXPECT_NE(a, derived_claim_record_id("abcdefabcdef", "span:x:1", "tea", "likes", "explicit", "Alice"));
  const std::string f = sentence_fact_record_id("abcdefabcdef", "span:x:1", "likes tea", "Alice", 5, 12);
  EXPECT_EQ(f.size(), 46u);
  EXPECT_EQ(f.rfind("clm:abcdefabcdef:sentence-derived:", 0), 0u);
  // Only the end offset differs, by one. The offsets are part of the seed, so the same words found
  // at two places in a span give two records.
  EXPECT_NE(f, sentence_fact_record_id("abcdefabcdef", "span:x:1", "likes tea", "Alice", 5, 13));
  // The seed parts are joined by NUL: "a\0bc" and "ab\0c" differ.
  EXPECT_NE(sentence_fact_record_id("h", "a", "bc", "", 0, 0), sentence_fact_record_id("h", "ab", "c", "", 0, 0));
}

TEST(NlBuilders, ValidatedTurnMetadata) {
  const std::string text = "[Alice 1:56 pm on 8 May, 2023] I went home.";
  const auto got = validated_turn_metadata(text, std::string(" Alice "), std::string("1:56 pm on 8 May, 2023"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "Alice");
  // 31 is the offset of the body: "[Alice " takes 7 characters, the timestamp 22, and the closing
  // bracket with its blank 2. The speaker was passed with blanks around it and comes back trimmed.
  EXPECT_EQ(got->second, 31);
  // Speaker and timestamp have to be present together, and the header they form has to stand in
  // the text. The next line gives both for a text without a header and gets nothing as well.
  EXPECT_FALSE(validated_turn_metadata(text, std::nullopt, std::string("1:56 pm on 8 May, 2023")));
  EXPECT_FALSE(validated_turn_metadata("I went home.", std::string("Alice"), std::string("1:56 pm on 8 May, 2023")));
  // A speaker of blanks is refused even though the text opens with a bracketed header.
  EXPECT_FALSE(validated_turn_metadata("[Alice ] x", std::string("  "), std::string("")));
}

// ---------------------------------------------------------------------------
// Grounded claim candidates

CandidateClaim dog_claim() {
  CandidateClaim c{"I", "love", "my dog", "explicit", {}};
  c.source_spans = {{"subject", "I", 0, 1}, {"relation", "love", 2, 6}, {"object", "my dog", 7, 13}};
  return c;
}

TEST(NlCandidates, LosslessClaimPassesEveryTest) {
  EXPECT_TRUE(candidate_claim_is_lossless("I love my dog", dog_claim()));
  EXPECT_TRUE(candidate_claim_is_lossless("I love my dog", dog_claim(), true));
  CandidateClaim spaced = dog_claim();
  // The basis is compared after trimming and without regard to case.
  spaced.epistemic_basis = " Explicit ";
  spaced.source_spans.push_back({"when", "x", 50, 60});  // facet spans are not read
  // A span without a role is passed over before its offsets are looked at, so the negative start
  // does no harm here, while on a subject span it is a reason to refuse.
  spaced.source_spans.push_back({std::nullopt, "?", -1, 0});
  EXPECT_TRUE(candidate_claim_is_lossless("I love my dog", spaced));
}

TEST(NlCandidates, RefusedClaims) {
  struct Case {
    const char* why;
    std::function<void(CandidateClaim&)> change;
  };
  // Each entry damages one thing in a claim that otherwise passes, so a refusal can have one cause
  // only. The text has 13 characters: an end of 14 is past it, and an object from 7 to 7 is empty.
  // "My dog" fails because a span must repeat the text letter for letter, while "my cat" fails
  // because the claim's own words no longer match its span.
  const std::vector<Case> cases = {
      {"hypothetical", [](CandidateClaim& c) { c.epistemic_basis = "hypothetical"; }},
      {"no basis", [](CandidateClaim& c) { c.epistemic_basis = ""; }},
      {"no relation span", [](CandidateClaim& c) { c.source_spans.erase(c.source_spans.begin() + 1); }},
      {"case differs from the text", [](CandidateClaim& c) { c.source_spans[2].text = "My dog"; }},
      {"empty span", [](CandidateClaim& c) { c.source_spans[2].end = 7; }},
      {"negative start", [](CandidateClaim& c) { c.source_spans[0].start = -1; }},
      {"end past the text", [](CandidateClaim& c) { c.source_spans[2] = {"object", "my dog", 7, 14}; }},
      {"offset not an integer", [](CandidateClaim& c) { c.source_spans[1].start = std::nullopt; }},
      {"other words", [](CandidateClaim& c) { c.obj = "my cat"; }},
      {"first subject span wrong", [](CandidateClaim& c) { c.source_spans.insert(c.source_spans.begin(), {"subject", "lo", 2, 4}); }},
  };
  for (const auto& k : cases) {
    // A fresh claim for each case; carrying one over would let an earlier damage hide a later case
    // that no longer refuses.
    CandidateClaim c = dog_claim();
    k.change(c);
    EXPECT_FALSE(candidate_claim_is_lossless("I love my dog", c)) << k.why;
  }
}

TEST(NlCandidates, SecondSpanOfARoleIsNotRead) {
  // Several spans of one role: the first decides.
  CandidateClaim c = dog_claim();
  // This span does not match the text, yet it stands after the good subject span and is ignored.
  // In the table above a wrong span put before the good one refuses the claim: the order of spans
  // decides.
  c.source_spans.push_back({"subject", "wrong", 0, 5});
  EXPECT_TRUE(candidate_claim_is_lossless("I love my dog", c));
}

TEST(NlCandidates, WordsCompareAfterNormalisation) {
  CandidateClaim c{"I", "love", "My Dog", "explicit", {}};
  // Two comparisons with different strictness meet here. The span text, with its two blanks, has
  // to equal characters 7 to 14 of the source exactly. The claim's object "My Dog" only has to
  // equal the span after case and blanks are evened out.
  c.source_spans = {{"subject", "I", 0, 1}, {"relation", "love", 2, 6}, {"object", "my  dog", 7, 14}};
  EXPECT_TRUE(candidate_claim_is_lossless("I love my  dog", c));
}

TEST(NlCandidates, GroundedSpansPayload) {
  const std::vector<vesk::nl_extract::GroundedSpan> spans = {{"subject", "I", 2, 6}, {"when", "today", 0, 5}};
  // The base is added to both offsets: 25 + 2 = 27 and 25 + 6 = 31. The spans keep their order and
  // their text is copied as given; "I" stands over four characters here, so the payload does not
  // check one against the other.
  EXPECT_EQ(grounded_spans_payload(spans, 25).dump(),
            R"([{"field":"subject","text":"I","start":27,"end":31},{"field":"when","text":"today","start":25,"end":30}])");
  EXPECT_EQ(grounded_spans_payload(spans, 0)[0]["start"], 2);
  EXPECT_EQ(grounded_spans_payload({}, 3).dump(), "[]");
}

// ---------------------------------------------------------------------------
// Pattern enrichment

struct Found {
  std::string predicate, object;
  double conf;
  // Confidences are compared exactly, which works because they are passed through as the same
  // literals and never computed.
  bool operator==(const Found&) const = default;
};
// GoogleTest prints a failing comparison through this operator; without it a mismatch in the long
// table would show as raw bytes.
std::ostream& operator<<(std::ostream& os, const Found& f) {
  return os << f.predicate << "=" << f.object << "@" << f.conf;
}

std::vector<Found> enrich(const std::string& text, const std::string& speaker_prefix) {
  std::vector<Found> out;
  // The speaker comes from its own string, not from the text, so a table entry can pair a sentence
  // with a speaker who is not named in it. An empty prefix means no speaker.
  const auto m = speaker_prefix.empty() ? std::nullopt : match_speaker(speaker_prefix);
  // Findings arrive one by one through the callback and are stored in that order, which makes the
  // order of predicates part of what the table below checks.
  extract_conversational(text, m, [&](const std::string& p, const std::string& o, double c) { out.push_back({p, o, c}); });
  return out;
}

TEST(NlEnrichment, FindingsInOrder) {
  struct Case {
    std::string text, speaker;
    std::vector<Found> expected;
  };
  // Findings come out grouped by kind and not by place: person, dates, locations, mentions,
  // actions such as went_to or met, then felt. Within dates the slash form comes before the ISO
  // form, so "12/05/2024" is first although it stands last in its sentence. A finding repeated
  // word for word is reported once; "Paris" and "Paris again" differ and both stay. Month names
  // are taken with a capital and in known forms, so "5 may" and "5 Sept" give nothing. Preposition
  // and verb patterns also match at the end of a word, as in "cabin Paris".
  const std::vector<Case> cases = {
      {"Alice: I went to the store yesterday with a friend.", "Alice:", {{"person", "Alice", 0.92}, {"location", "store yesterday with", 0.85}, {"went_to", "the store yesterday with a friend", 0.85}}},
      {"I went to Paris.", "Alice:", {{"location", "Paris", 0.85}, {"went_to", "Paris", 0.85}}},
      {"We moved in 2023-01-05 and 2023-01-05 again, 12/05/2024.", "", {{"date", "12/05/2024", 0.9}, {"date", "2023-01-05", 0.9}}},
      {"On 3 March 2024 I visited my mom in Boston.", "", {{"date", "3 March 2024", 0.9}, {"location", "Boston", 0.85}, {"attended", "my mom in Boston", 0.85}}},
      {"Due 5 may 2024", "", {}},
      {"Due 5 Sept 2024", "", {}},
      {"Born 31 December 1999 and 1 Dec 1999", "", {{"date", "31 December 1999", 0.9}, {"date", "1 Dec 1999", 0.9}}},
      {"Ref 112/05/2024", "", {{"date", "12/05/2024", 0.9}}},
      {"At 2024-01-05T10:00", "", {{"date", "2024-01-05", 0.9}}},
      {"In the end I was happy", "", {{"location", "end", 0.85}, {"felt", "happy", 0.85}}},
      {"I went to the", "", {{"went_to", "the", 0.85}}},
      {"cabin Paris", "", {{"location", "Paris", 0.85}}},
      {"I went to Paris, then to Paris again.", "", {{"location", "Paris", 0.85}, {"location", "Paris again", 0.85}, {"went_to", "Paris", 0.85}}},
      {"I was at the office, then I went to Main Street!", "", {{"location", "office", 0.85}, {"location", "Main Street", 0.85}, {"mentioned", "Main Street", 0.82}, {"went_to", "Main Street", 0.85}, {"felt", "at the office", 0.85}}},
      {"Mary Smith: I talked to Mary Smith and met John Doe at Central Park.", "Mary Smith:", {{"person", "Mary Smith", 0.92}, {"location", "Mary Smith and met John Doe at Central Park", 0.85}, {"mentioned", "Mary Smith", 0.82}, {"mentioned", "Central Park", 0.82}, {"met", "Mary Smith and met John Doe at Central Park", 0.85}}},
      {"The Eiffel Tower is tall", "", {{"mentioned", "The Eiffel Tower", 0.82}}},
      {"Paris", "", {}},
      {"the program runs daily.", "", {{"felt", "runs daily", 0.85}}},
      {"I went to ...", "", {}},
      {"I went to ,.", "", {}},
      {"I was\nhappy", "", {{"felt", "happy", 0.85}}},
      {"I was happy\nand sad", "", {}},
      {"I was happy?", "", {{"felt", "happy?", 0.85}}},
      {"I am 40 years old? yes.", "", {{"felt", "40 years old? yes", 0.85}}},
      {"nothing here", "", {}},
      {"Then Bob met me.", "Alice:", {{"mentioned", "Then Bob", 0.82}, {"met", "me", 0.85}}},
      {"I was happy\n", "", {{"felt", "happy", 0.85}}},
      {"I met The Beatles. This Is Me in Rome", "", {{"location", "Rome", 0.85}, {"mentioned", "This Is Me", 0.82}, {"met", "The Beatles", 0.85}}},
  };
  for (const auto& c : cases) EXPECT_EQ(enrich(c.text, c.speaker), c.expected) << c.text;
}

TEST(NlEnrichment, ErrorOfTheClaimBuilderEndsThePass) {
  int calls = 0;
  EXPECT_THROW(extract_conversational("On 3 March 2024 I visited my mom in Boston.", std::nullopt,
                                      [&](const std::string&, const std::string&, double) {
                                        // This sentence has three findings: a date, a location and
                                        // a visit. The error is raised at the second, so a count
                                        // of 2 shows both that it is passed on to the caller and
                                        // that the third is never offered.
                                        if (++calls == 2) throw vesk::py::ValueError("stop");
                                      }),
               vesk::py::ValueError);
  EXPECT_EQ(calls, 2);
}

// ---------------------------------------------------------------------------
// The compiler

std::string row(const MIRLRecord& r) {
  // One line of text for each record, its fields parted by "|". Namespace, scope, version and
  // creation time are left out; the tests look at those separately, and a time could not be
  // written into an expected string.
  std::string s = r.id + "|" + std::string(vesk::mirl::kind_value(r.kind)) + "|" +
                  std::string(vesk::mirl::status_value(r.status)) + "|" + vesk::py::float_repr(r.conf) + "|" +
                  r.attrs.dump() + "|" + r.ext.dump() + "|";
  // Each item is followed by a comma, so one source reads "x," and none reads as nothing between
  // the bars.
  for (const auto& p : r.prov) s += p + ",";
  s += "|";
  for (const auto& e : r.evidence) s += e + ",";
  return s;
}
std::vector<std::string> rows(const IRBatch& b) {
  std::vector<std::string> out;
  for (const auto& r : b.records) out.push_back(row(r));
  return out;
}

// Settings are handed in as arguments, so these tests need not change the environment of the
// process. A missing value and a value that is present are different cases, hence the optional.
const std::optional<std::string> kOn = std::string("1");
const std::optional<std::string> kUnset = std::nullopt;

TEST(NlCompile, SpeakerTurnWithEnrichment) {
  const char* text = "Alice: I went to Paris. Then Bob met me.";
  CompileOptions o;
  o.source_ref = "chat://1";
  o.ns = "team";
  const IRBatch b = compile_nl_with_env(text, o, kUnset, kOn);
  // The order is fixed: the raw text, its provenance, the entities of the whole text with the
  // speaker first, and then for each span the span itself, its content claim and what enrichment
  // found. The first sentence runs from 0 to 23, the blank is left out, and the second from 24 to
  // 40. The second names no speaker of its own and stays with Alice. Its mention keeps the words
  // "Then Bob", while the entity is just "Bob".
  const std::vector<std::string> expected = {
      R"(raw:32c804bed389|RAW|observed|1.0|{"source_ref":"chat://1","content":"Alice: I went to Paris. Then Bob met me.","media_type":"text/plain"}|{}||)",
      R"(prov:compile:32c804bed389|PROV|observed|1.0|{"entity":"raw:32c804bed389","activity":"compile_nl","agent":"system.nl"}|{}||)",
      R"(ent:alice:32c804bed389|ENT|asserted|1.0|{"entity_type":"person","label":"Alice"}|{}|prov:compile:32c804bed389,|)",
      R"(ent:paris:32c804bed389|ENT|asserted|1.0|{"entity_type":"entity","label":"Paris"}|{}|prov:compile:32c804bed389,|)",
      R"(ent:bob:32c804bed389|ENT|asserted|1.0|{"entity_type":"entity","label":"Bob"}|{}|prov:compile:32c804bed389,|)",
      R"(span:32c804bed389:1|SPAN|observed|1.0|{"raw_id":"raw:32c804bed389","start":0,"end":23}|{}||)",
      R"(clm:32c804bed389:1|CLM|asserted|0.9|{"subject":"ent:alice:32c804bed389","predicate":"content","object":"Alice: I went to Paris."}|{}|prov:compile:32c804bed389,|span:32c804bed389:1,)",
      R"(clm:32c804bed389:2|CLM|asserted|0.92|{"subject":"ent:alice:32c804bed389","predicate":"person","object":"Alice"}|{}|prov:compile:32c804bed389,|span:32c804bed389:1,)",
      R"(clm:32c804bed389:3|CLM|asserted|0.85|{"subject":"ent:alice:32c804bed389","predicate":"location","object":"Paris"}|{}|prov:compile:32c804bed389,|span:32c804bed389:1,)",
      R"(clm:32c804bed389:4|CLM|asserted|0.85|{"subject":"ent:alice:32c804bed389","predicate":"went_to","object":"Paris"}|{}|prov:compile:32c804bed389,|span:32c804bed389:1,)",
      R"(span:32c804bed389:2|SPAN|observed|1.0|{"raw_id":"raw:32c804bed389","start":24,"end":40}|{}||)",
      R"(clm:32c804bed389:5|CLM|asserted|0.9|{"subject":"ent:alice:32c804bed389","predicate":"content","object":"Then Bob met me."}|{}|prov:compile:32c804bed389,|span:32c804bed389:2,)",
      R"(clm:32c804bed389:6|CLM|asserted|0.82|{"subject":"ent:alice:32c804bed389","predicate":"mentioned","object":"Then Bob"}|{}|prov:compile:32c804bed389,|span:32c804bed389:2,)",
      R"(clm:32c804bed389:7|CLM|asserted|0.85|{"subject":"ent:alice:32c804bed389","predicate":"met","object":"me"}|{}|prov:compile:32c804bed389,|span:32c804bed389:2,)",
  };
  EXPECT_EQ(rows(b), expected);
  // This loop covers all records, the raw and provenance ones too. For the creation time only its
  // presence can be tested, as its value changes from run to run.
  for (const auto& r : b.records) {
    EXPECT_EQ(r.ns, "team");
    EXPECT_EQ(r.scope, "thread");
    EXPECT_EQ(r.ver, "mirl/0.1");
    EXPECT_TRUE(r.created_at.has_value());
  }

  // Enrichment off (the default): one claim per span, numbered without gaps.
  const IRBatch plain = compile_nl_with_env(text, o, kUnset, std::string(""));
  ASSERT_EQ(plain.records.size(), 9u);
  EXPECT_EQ(row(plain.records[8]),
            R"(clm:32c804bed389:2|CLM|asserted|0.9|{"subject":"ent:alice:32c804bed389","predicate":"content","object":"Then Bob met me."}|{}|prov:compile:32c804bed389,|span:32c804bed389:2,)");
}

TEST(NlCompile, PropositionsWithoutSubjectLeaveNoSpan) {
  // "東京." has no ASCII word: no span, and the next span takes number 1.
  const IRBatch b = compile_nl_with_env("\xE6\x9D\xB1\xE4\xBA\xAC. Bob runs. ... Bob sleeps!", {}, kUnset, kUnset);
  // Offsets count characters, not bytes. The two Chinese characters, the full stop and the blank
  // make 4, where "Bob" begins; in UTF-8 bytes it would be 8. "Bob runs." ends at 13, the lone
  // "..." is passed over, and "Bob sleeps!" runs from 18 to 29. A proposition dropped for want of
  // a subject uses up no number, so spans and claims go on without a gap.
  const std::vector<std::string> expected = {
      R"(raw:731c1b58fbfd|RAW|observed|1.0|{"source_ref":"local://input","content":"東京. Bob runs. ... Bob sleeps!","media_type":"text/plain"}|{}||)",
      R"(prov:compile:731c1b58fbfd|PROV|observed|1.0|{"entity":"raw:731c1b58fbfd","activity":"compile_nl","agent":"system.nl"}|{}||)",
      R"(ent:bob:731c1b58fbfd|ENT|asserted|1.0|{"entity_type":"entity","label":"Bob"}|{}|prov:compile:731c1b58fbfd,|)",
      R"(span:731c1b58fbfd:1|SPAN|observed|1.0|{"raw_id":"raw:731c1b58fbfd","start":4,"end":13}|{}||)",
      R"(clm:731c1b58fbfd:1|CLM|asserted|0.9|{"subject":"ent:bob:731c1b58fbfd","predicate":"content","object":"Bob runs."}|{}|prov:compile:731c1b58fbfd,|span:731c1b58fbfd:1,)",
      R"(span:731c1b58fbfd:2|SPAN|observed|1.0|{"raw_id":"raw:731c1b58fbfd","start":18,"end":29}|{}||)",
      R"(clm:731c1b58fbfd:2|CLM|asserted|0.9|{"subject":"ent:bob:731c1b58fbfd","predicate":"content","object":"Bob sleeps!"}|{}|prov:compile:731c1b58fbfd,|span:731c1b58fbfd:2,)",
  };
  EXPECT_EQ(rows(b), expected);
  EXPECT_EQ(b.records[0].scope, "thread");
  EXPECT_EQ(b.records[0].ns, "local.default");
}

TEST(NlCompile, EmptyTextGivesRawAndProvOnly) {
  // Enrichment is switched on here and still adds nothing: there is no span in an empty text for a
  // claim to rest on.
  const IRBatch b = compile_nl_with_env("", {}, kUnset, kOn);
  ASSERT_EQ(b.records.size(), 2u);
  EXPECT_EQ(b.records[0].id, std::string("raw:") + kEmptyHash);
  EXPECT_EQ(b.records[1].id, std::string("prov:compile:") + kEmptyHash);
}

TEST(NlCompile, IdsFollowTheText) {
  const IRBatch a = compile_nl_with_env("Alice: I went to Paris. Then Bob met me.", {}, kUnset, kUnset);
  const IRBatch again = compile_nl_with_env("Alice: I went to Paris. Then Bob met me.", {}, kUnset, kUnset);
  // Changing one full stop into an exclamation mark leaves the same number of records, so they can
  // be compared pair by pair. All ids carry the source hash and therefore all of them change,
  // though the words and subjects are alike.
  const IRBatch other = compile_nl_with_env("Alice: I went to Paris! Then Bob met me.", {}, kUnset, kUnset);
  ASSERT_EQ(a.records.size(), again.records.size());
  ASSERT_EQ(a.records.size(), other.records.size());
  for (std::size_t i = 0; i < a.records.size(); ++i) {
    EXPECT_EQ(a.records[i].id, again.records[i].id);
    EXPECT_NE(a.records[i].id, other.records[i].id);
    EXPECT_NE(other.records[i].id.find("70fcb272f4db"), std::string::npos) << other.records[i].id;
  }
}

TEST(NlCompile, SpanSubjectsShareEntitiesAcrossCase) {
  const IRBatch b = compile_nl_with_env("the cat sat. The Cat ran.", {}, kUnset, kUnset);
  std::vector<std::string> subjects, ents;
  for (const auto& r : b.records) {
    if (r.kind == RecordKind::CLM) subjects.push_back(r.attrs["subject"]);
    if (r.kind == RecordKind::ENT) ents.push_back(r.attrs.dump());
  }
  ASSERT_EQ(subjects.size(), 2u);
  // The sentences give "cat" and "Cat" as subjects, and both claims must point to one entity. Its
  // label is the capitalised "Cat" because names found in the text are entered before the
  // subjects, so the lower-case form finds it already there.
  EXPECT_EQ(subjects[0], subjects[1]);
  EXPECT_EQ(ents, std::vector<std::string>{R"({"entity_type":"entity","label":"Cat"})"});
}

TEST(NlCompile, SpeakerNamedLaterStaysAPerson) {
  const IRBatch b = compile_nl_with_env("Mary Smith: Mary Smith likes tea.", {}, kUnset, kUnset);
  std::vector<std::string> ents;
  for (const auto& r : b.records)
    if (r.kind == RecordKind::ENT) ents.push_back(r.attrs.dump());
  // The name stands twice, as the header and as a name in the sentence. The second must find the
  // person made for the header, without adding an entity and without turning its type back into
  // "entity".
  EXPECT_EQ(ents, std::vector<std::string>{R"({"entity_type":"person","label":"Mary Smith"})"});
}

// ---------------------------------------------------------------------------
// Conversations read line by line, and possessive subjects

// (subject label, content) of each content claim of a plain compile.
std::vector<std::pair<std::string, std::string>> content_subjects(const std::string& text) {
  const IRBatch b = compile_nl_with_env(text, {}, kUnset, kUnset);
  // Claims point to entities by id, and this table gives the label back. It is filled while the
  // batch is read, and at() throws on an unknown id, so a claim placed before its entity ends the
  // test with an error and not with a wrong label.
  std::map<std::string, std::string> labels;
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : b.records) {
    if (r.kind == RecordKind::ENT) labels[r.id] = r.attrs["label"].get<std::string>();
    if (r.kind == RecordKind::CLM && r.attrs["predicate"] == "content")
      out.emplace_back(labels.at(r.attrs["subject"].get<std::string>()), r.attrs["object"].get<std::string>());
  }
  return out;
}

using Subjects = std::vector<std::pair<std::string, std::string>>;

TEST(NlConversation, EachLineTakesTheSpeakerItStandsOn) {
  // Each pair is the subject and the full content of a claim. The header and any date line stay in
  // the content, and only the subject shows who speaks. In the first text "Monday 8 May 2023"
  // joins Noémie's line below it, and "ok" becomes a claim of its own though no full stop ends it.
  // A line with no header, like "shop today", goes on with the turn above it.
  const std::vector<std::pair<std::string, Subjects>> cases = {
      // A date line and short replies without a full stop.
      {"Monday 8 May 2023\nNo\u00e9mie: My sister lives in Lisbon now.\nTuesday 9 May 2023\nBj\u00f6rn: I sold my "
       "boat.\nNo\u00e9mie: ok\nBj\u00f6rn: sounds good\nD\u2019Arcy: I adopted a cat.",
       {{"No\u00e9mie", "Monday 8 May 2023\nNo\u00e9mie: My sister lives in Lisbon now."},
        {"Bj\u00f6rn", "Tuesday 9 May 2023\nBj\u00f6rn: I sold my boat."},
        {"No\u00e9mie", "No\u00e9mie: ok"},
        {"Bj\u00f6rn", "Bj\u00f6rn: sounds good"},
        {"D\u2019Arcy", "D\u2019Arcy: I adopted a cat."}}},
      {"8 May 2023\nAlice: I went home.\nBob: I ate.\n9 May 2023\nCarol: I slept.",
       {{"Alice", "8 May 2023\nAlice: I went home."},
        {"Bob", "Bob: I ate."},
        {"Carol", "9 May 2023\nCarol: I slept."}}},
      // Time-only lines, bracketed or bare.
      {"[09:15]\nAlice: hi\n[09:16]\nBob: hey there\n10:42\nAlice: lol",
       {{"Alice", "[09:15]\nAlice: hi"}, {"Bob", "[09:16]\nBob: hey there"}, {"Alice", "10:42\nAlice: lol"}}},
      // An ISO date, a weekday alone, names of other alphabets, an emoji reply.
      {"2023-05-08\nZo\u00eb: I moved to Krak\u00f3w\nJean-Luc: ok!\nFriday\nS\u00f8ren: \U0001F44D see you",
       {{"Zo\u00eb", "2023-05-08\nZo\u00eb: I moved to Krak\u00f3w"},
        {"Jean-Luc", "Jean-Luc: ok!"},
        {"S\u00f8ren", "Friday\nS\u00f8ren: \U0001F44D see you"}}},
      // Several headings in a row; a speaker's line going on over two lines.
      {"Monday\n10:42\nAnn: I went to the\nshop today\nBob: did you buy milk\nAnn: yes",
       {{"Ann", "Monday\n10:42\nAnn: I went to the\nshop today"},
        {"Bob", "Bob: did you buy milk"},
        {"Ann", "Ann: yes"}}},
      {"Ann: lol\nBob: \U0001F44D\nAnn: ok!\nBob: I moved to Oslo.",
       {{"Ann", "Ann: lol"}, {"Bob", "Bob: \U0001F44D"}, {"Ann", "Ann: ok!"}, {"Bob", "Bob: I moved to Oslo."}}},
      {"\u03a3\u03bf\u03c6\u03af\u03b1: hi\n\u0418\u0432\u0430\u043d: I sold my car\n"
       "\u03a3\u03bf\u03c6\u03af\u03b1: nice one",
       {{"\u03a3\u03bf\u03c6\u03af\u03b1", "\u03a3\u03bf\u03c6\u03af\u03b1: hi"},
        {"\u0418\u0432\u0430\u043d", "\u0418\u0432\u0430\u043d: I sold my car"},
        {"\u03a3\u03bf\u03c6\u03af\u03b1", "\u03a3\u03bf\u03c6\u03af\u03b1: nice one"}}},
      // Speakers named like a month or a verb stay speakers.
      {"8 May\nMay: I moved to Rome\nWill: nice\nRose: sounds good",
       {{"May", "8 May\nMay: I moved to Rome"}, {"Will", "Will: nice"}, {"Rose", "Rose: sounds good"}}},
      {"Will: I sold the boat\nMay: why\nHope: lol\nGrace: ok. Will: because",
       {{"Will", "Will: I sold the boat"}, {"May", "May: why"}, {"Hope", "Hope: lol"}, {"Grace", "Grace: ok."},
        {"Will", "Will: because"}}},
      // A text of one speaker that opens with a date names that speaker.
      {"Monday 8 May 2023\nAnn: I moved to Oslo.\nAnn: It rained", {{"Ann", "Monday 8 May 2023\nAnn: I moved to Oslo."},
                                                                 {"Ann", "Ann: It rained"}}},
      // No speaker: the date heads the next line, never the subject.
      {"8 May 2023\nMy sister lives in Lisbon.", {{"sister", "8 May 2023\nMy sister lives in Lisbon."}}},
      {"I slept badly\nTuesday\nI went to work", {{"I", "I slept badly"}, {"I", "Tuesday\nI went to work"}}},
      // A punctuated date line joins the line it heads.
      {"Monday 8 May 2023.\nAnn: I moved.\nBob: ok",
       {{"Ann", "Monday 8 May 2023.\nAnn: I moved."}, {"Bob", "Bob: ok"}}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(content_subjects(text), expected) << text;
}

TEST(NlConversation, ASpeakerLineUnderADateIsEnrichedAsItsSpeakers) {
  const IRBatch b = compile_nl_with_env("8 May 2023\nAlice: I went to Paris\nBob: I went to Rome\nMonday\nAlice: nice",
                                        {}, kUnset, kOn);
  std::map<std::string, std::string> labels;
  std::vector<std::string> got;
  for (const auto& r : b.records) {
    if (r.kind == RecordKind::ENT) labels[r.id] = r.attrs["label"].get<std::string>();
    // Content and mentions are left out to keep the list to findings that depend on who speaks.
    // Each row is put together from the label, the predicate and the object.
    if (r.kind == RecordKind::CLM && r.attrs["predicate"] != "content" && r.attrs["predicate"] != "mentioned")
      got.push_back(labels.at(r.attrs["subject"].get<std::string>()) + " " + r.attrs["predicate"].get<std::string>() +
                    " " + r.attrs["object"].get<std::string>());
  }
  // The date goes to Alice because its line heads her turn. "Monday" over her last turn gives no
  // date finding, since a weekday alone is none to the date patterns. The person claim comes once
  // for each turn, so Alice has it twice. Bob's place stays his own although his line directly
  // follows hers.
  const std::vector<std::string> expected = {"Alice person Alice", "Alice date 8 May 2023", "Alice location Paris",
                                             "Alice went_to Paris", "Bob person Bob", "Bob location Rome",
                                             "Bob went_to Rome", "Alice person Alice"};
  EXPECT_EQ(got, expected);
}

TEST(NlConversation, TextsWithoutSuchLinesReadAsBefore) {
  // Unchanged: text without speaker or date lines, a date that heads nothing,
  // one speaker's lines, and lines that all end a sentence.
  const std::vector<std::pair<std::string, Subjects>> cases = {
      {"I went to the\nshop and then\nhome", {{"I", "I went to the\nshop and then\nhome"}}},
      {"Meeting notes\n- call Bob\n- email Ann", {{"Meeting", "Meeting notes\n- call Bob\n- email Ann"}}},
      {"8 May 2023", {{"8 May", "8 May 2023"}}},
      {"Monday", {{"Monday", "Monday"}}},
      {"I went home\n9 May 2023", {{"I", "I went home\n9 May 2023"}}},
      {"May\nI went home", {{"May", "May\nI went home"}}},
      {"Ann: hi\nAnn: I went home\nok", {{"Ann", "Ann: hi\nAnn: I went home\nok"}}},
      {"Hello all.\nAnn: I moved.", {{"Hello", "Hello all."}, {"Ann", "Ann: I moved."}}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(content_subjects(text), expected) << text;
  // These texts have speakers or dates in them, but each line that matters already ends a
  // sentence, or the date is only part of one. Reading by lines must then give the very
  // propositions that the sentence splitter gives, with the speaker flag off or on.
  for (const char* text : {"Ann: I moved.\nBob: I stayed.\nAnn: Why?", "Ann: I moved. It rained.\nJean-Luc: I stayed.",
                           "  Ann: I moved!\r\nBob: I stayed...\n\nAnn: Why?  ", "Dear Bob,\nI moved.\nYours, Ann.",
                           "Noon.\nAnn: I moved.\n8 May 2023 was fine.\nBob: ok."}) {
    const auto sentences = vesk::derived_fact_context::segment_propositions(text);
    for (bool speaker_lines : {false, true}) {
      const auto got = line_propositions(text, speaker_lines);
      // ASSERT and not EXPECT: the loop below uses one index for both lists, and a shorter second
      // list would be read past its end.
      ASSERT_EQ(got.size(), sentences.size()) << text;
      for (std::size_t i = 0; i < got.size(); ++i) {
        // Text and offsets must agree with the sentence. A sentence has no body_start, so it is
        // held against the sentence's start: in these texts no heading comes before the body.
        EXPECT_EQ(std::tie(got[i].text, got[i].start, got[i].end, got[i].body_start),
                  std::tie(sentences[i].text, sentences[i].start, sentences[i].end, sentences[i].start))
            << text;
      }
    }
  }
}

TEST(NlConversation, DateOrTimeLines) {
  // What counts is that the whole line is made of date and time parts. Brackets, dashes at the
  // edges, blanks around the line and a closing full stop do not matter, nor does the case of a
  // weekday.
  for (const char* line : {"Monday 8 May 2023", "8 May 2023", "10:42", "[09:15]", "2023-05-08", "Monday",
                           "  Tuesday, 9 May  ", "1:56 pm on 8 May, 2023", "\u2014 8 May \u2014", "May 2023",
                           "2023-05-08T10:42:00Z", "10am", "08/05/2023", "Mon 8 May", "(Friday)", "9th of May",
                           "10:42 a.m.", "Monday 8 May 2023.", "SUNDAY"})
    EXPECT_TRUE(is_date_or_time_line(line)) << line;
  // A word that is also a name or a plain word is not enough alone: "May", "Sun" and a bare "2023"
  // are refused, while "May 2023" and "Mon 8 May" pass above. One foreign word, as in "Monday
  // morning" or "10:42 Alice", spoils the line, or a short turn would be swallowed as a heading.
  for (const char* line : {"May", "2023", "Sun", "Will", "ok", "lol", "\U0001F44D", "", "   ", "Monday morning",
                           "8 May 2023 I went home", "Mai 2023", "Montag",
                           "\u0421\u0435\u0433\u043e\u0434\u043d\u044f 10:42",
                           "10:42 Alice", "Call 555-1234", "1.5", "Ann: 10:42", "at the"})
    EXPECT_FALSE(is_date_or_time_line(line)) << line;
  // The loop stops after 13 repeats of "Monday ", at 91 characters, and that line still passes.
  // One more "Monday" is refused although each word fits, so there is a limit on how much a line
  // may hold.
  std::string long_line;
  while (long_line.size() < 90) long_line += "Monday ";
  EXPECT_TRUE(is_date_or_time_line(long_line));
  EXPECT_FALSE(is_date_or_time_line(long_line + "Monday"));
}

TEST(NlHeuristics, PossessiveSubjectNamesItsOwner) {
  // The owner is the subject when a possessive ending follows the name, in any apostrophe form,
  // also after a final s as in "James' car". It ends the subject even before a capital: "Zoë's
  // Mum" gives "Zoë". In "O'Brien's" the first apostrophe belongs to the name and only the last
  // ending is cut. "It's", "Let's" and "He's" own nothing and stay whole, and in "Ann-'s" the mark
  // does not follow a letter.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"Zo\u00eb's sister lives in Lyon.", "Zo\u00eb"},
      {"Zo\u00eb\u2019s sister lives in Lyon.", "Zo\u00eb"},
      {"Zo\u00eb\u02bcs sister lives in Lyon.", "Zo\u00eb"},
      {"Marta Rossi's birthday is on Monday.", "Marta Rossi"},
      {"O'Brien's dog barks.", "O'Brien"},
      {"O\u2019Brien\u2019s dog barks.", "O\u2019Brien"},
      {"Tom's car is red.", "Tom"},
      {"TOM'S car is red.", "TOM"},
      {"James' car is red.", "James"},
      {"Charles\u2019 car is red.", "Charles"},
      {"Jean-Luc's bike", "Jean-Luc"},
      {"Anne-Marie O'Brien's cat", "Anne-Marie O'Brien"},
      {"\u0141ukasz's bike", "\u0141ukasz"},
      {"\u03a3\u03bf\u03c6\u03af\u03b1's cat", "\u03a3\u03bf\u03c6\u03af\u03b1"},
      {"Zo\u00eb's Mum lives in Lyon", "Zo\u00eb"},
      {"My sister's dog barks", "sister"},
      // No owner: contractions of pronouns, and names without a possessive.
      {"It's raining", "It's"},
      {"it's late", "it's"},
      {"Let's go", "Let's"},
      {"Its roof leaks", "roof"},
      {"That's fine", "That's"},
      {"He's here", "He's"},
      {"O'Brien went home", "O'Brien"},
      {"D'Arcy left", "D'Arcy"},
      {"Jean-Luc left", "Jean-Luc"},
      {"James went home", "James"},
      {"Ann-'s car", "Ann-'s"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(leading_subject(in), out) << in;
}

TEST(NlCompile, PossessiveSubjectIsTheOwnersEntity) {
  // The lists hold the entities in the order they are made. What is owned, such as the sister or
  // the car, makes no entity of its own here, and the owner appears once although it is found both
  // as a name and as the subject.
  const std::vector<std::tuple<const char*, const char*, std::vector<std::string>>> cases = {
      {"Zo\u00eb's sister lives in Lyon.", "Zo\u00eb", {"Zo\u00eb", "Lyon"}},
      {"Marta Rossi's birthday is on Monday.", "Marta Rossi", {"Marta Rossi", "Monday"}},
      {"O'Brien's dog barks.", "O'Brien", {"O'Brien"}},
      {"Tom's car is red.", "Tom", {"Tom"}},
      {"James' car is red. Charles\u2019 is blue.", "James", {"James", "Charles"}},
      {"Kraków's old town is busy.", "Kraków", {"Kraków"}},
  };
  for (const auto& [text, owner, entities] : cases) {
    const IRBatch b = compile_nl_with_env(text, {}, kUnset, kUnset);
    std::vector<std::string> labels;
    for (const auto& r : b.records)
      if (r.kind == RecordKind::ENT) labels.push_back(r.attrs["label"].get<std::string>());
    EXPECT_EQ(labels, entities) << text;
    // Only the first claim is looked at, because one of the texts has two sentences and the second
    // has another owner.
    EXPECT_EQ(content_subjects(text).front().first, owner) << text;
  }
}

TEST(NlCompile, PoliciesWithoutAnExtractor) {
  const char* text = "[Alice 2023-05-08] I went to Paris.";
  CompileOptions o;
  // Speaker and timestamp match the header of the text, so the turn metadata has everything it
  // could need. The raw record's extension must be empty all the same, which shows that the
  // missing extractor is what decides.
  o.speaker = "Alice";
  o.source_timestamp = "2023-05-08";
  // No extractor: no turn metadata whatever the policy.
  for (const char* policy : {"", "grounded-clm/1", "grounded-clm/2", "sentence-grounded-clm/1",
                             "multi-speaker-grounded/1"}) {
    o.derived_fact_policy = policy;
    const IRBatch b = compile_nl_with_env(text, o, kUnset, kOn);
    EXPECT_EQ(b.records[0].ext.dump(), "{}") << policy;
    std::size_t claims = 0;
    for (const auto& r : b.records) claims += r.kind == RecordKind::CLM ? 1 : 0;
    const std::string p = policy;
    // The sentence-fact policies take the place of enrichment; the others fall back on it.
    const bool sentence = p == "sentence-grounded-clm/1" || p == "multi-speaker-grounded/1";
    // Enrichment is switched on for all five policies, yet the two sentence policies leave the
    // content claim alone. For the other three the header's date, the place and the journey are
    // added, which makes four.
    EXPECT_EQ(claims, sentence ? 1u : 4u) << policy;  // content, date, location, went_to
  }
}

TEST(NlCompile, ModelExtractorIsRefused) {
  CompileOptions o;
  o.extractor_given = true;
  // Saying that an extractor is given is an error at once, before any record is returned.
  EXPECT_THROW(compile_nl_with_env("x y.", o, kUnset, kUnset), vesk::py::RuntimeError);
  CompileOptions env;
  // The environment's lenient local-model extractor, no server listening:
  // every window answers nothing and the plain records remain.
  ::setenv("VESK_OLLAMA_HOST", "http://127.0.0.1:9", 1);
  // Five is the plain result for "x y.": raw, provenance, one entity, one span and one claim. All
  // calls after this one expect the same number, so neither a silent server, an unknown name nor a
  // disallowed extractor may cost a record or add one.
  EXPECT_EQ(compile_nl_with_env("x y.", env, std::string("Ollama"), kUnset).records.size(), 5u);
  ::unsetenv("VESK_OLLAMA_HOST");
  // Other names give no extractor; a disallowed environment extractor is ignored.
  EXPECT_EQ(compile_nl_with_env("x y.", env, std::string("other"), kUnset).records.size(), 5u);
  env.allow_env_extractor = false;
  EXPECT_EQ(compile_nl_with_env("x y.", env, std::string("ollama"), kUnset).records.size(), 5u);
}

TEST(NlCompile, LongLineAndOddCharacters) {
  // Builds a line of at least one mebibyte without a single full stop, with control characters and
  // loose accents between the names. It is there to show that the patterns get through such a line
  // at all.
  std::string line;
  while (line.size() < (1u << 20)) line += "Alice Bob was happy and went to Rome with Mary Smith \x01\xCC\x81 ";
  const IRBatch b = compile_nl_with_env(line, {}, kUnset, kOn);
  std::size_t spans = 0, claims = 0;
  for (const auto& r : b.records) {
    spans += r.kind == RecordKind::SPAN ? 1 : 0;
    claims += r.kind == RecordKind::CLM ? 1 : 0;
  }
  // No sentence ends and no line breaks, so the whole text is one span. The claims are only given
  // a lower bound, as their exact number is not what matters.
  EXPECT_EQ(spans, 1u);
  EXPECT_GT(claims, 3u);
  // A lone combining mark and control characters are no words: no span at all.
  EXPECT_EQ(compile_nl_with_env(std::string("\xCC\x81\x07\x00\x1b", 5), {}, kUnset, kOn).records.size(), 2u);
}

// ---------------------------------------------------------------------------
// Symbol suggestion

MIRLRecord with_attrs(const char* attrs) {
  // The id and kind are the same for all of these records and play no part; the attributes alone
  // carry the data for the count.
  MIRLRecord r = vesk::mirl::make_record("x", RecordKind::CLM);
  r.attrs = J(attrs);
  return r;
}

TEST(NlSymbols, CountsNumbersAndShortForms) {
  // Values of "predicate" and "entity_type" are counted together, so "Has_Employer_Name" reaches 2
  // inside a single record. "works_for" comes once and falls below the default threshold. A
  // number, a list and attributes that are no object at all must be passed over without an error.
  IRBatch b{{with_attrs(R"({"predicate":"works_at_company"})"), with_attrs(R"({"predicate":"works_at_company"})"),
             with_attrs(R"({"entity_type":"organization"})"), with_attrs(R"({"entity_type":"organization"})"),
             with_attrs(R"({"predicate":"lives_in"})"), with_attrs(R"({"predicate":"lives_in"})"),
             with_attrs(R"({"predicate":"works_for"})"), with_attrs(R"({"predicate":"Has_Employer_Name","entity_type":"Has_Employer_Name"})"),
             with_attrs(R"({"predicate":"_________"})"), with_attrs(R"({"predicate":"_________"})"),
             with_attrs(R"({"predicate":"a_b_c_d_e_f_g_h","entity_type":"a_b_c_d_e_f_g_h"})"),
             with_attrs(R"({"predicate":7,"entity_type":["x"]})"), with_attrs("[]")}};
  const auto syms = suggest_symbols(b);
  std::vector<std::string> got;
  for (const auto& r : syms) {
    EXPECT_EQ(r.kind, RecordKind::SYM);
    EXPECT_EQ(r.status, Status::INFERRED);
    EXPECT_EQ(r.conf, 0.7);
    EXPECT_EQ(r.ns, "local.default");
    EXPECT_EQ(r.scope, "project");
    got.push_back(r.id + " " + r.attrs.dump());
  }
  // A symbol takes the first letter of each part between underscores, in its own case, and at most
  // six of them: eight parts give "abcdef". A value of underscores only has no letters and is
  // named after its number, "sym5". Number 3 is missing because "lives_in" is counted twice but
  // yields no symbol, and the numbers after it do not close up.
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"(sym:auto:1 {"symbol":"wac","expansion":"works_at_company","frequency":2})",
                     R"(sym:auto:2 {"symbol":"o","expansion":"organization","frequency":2})",
                     R"(sym:auto:4 {"symbol":"HEN","expansion":"Has_Employer_Name","frequency":2})",
                     R"(sym:auto:5 {"symbol":"sym5","expansion":"_________","frequency":2})",
                     R"(sym:auto:6 {"symbol":"abcdef","expansion":"a_b_c_d_e_f_g_h","frequency":2})",
                 }));
  // A threshold of 0 or below lets in everything counted at least once. That adds "works_for" to
  // the five above, while "lives_in" still gives no symbol.
  EXPECT_EQ(suggest_symbols(b, 0).size(), 6u);
  EXPECT_EQ(suggest_symbols(b, -1).size(), 6u);
  EXPECT_TRUE(suggest_symbols(b, 3).empty());
  EXPECT_TRUE(suggest_symbols(IRBatch{}).empty());
  // The empty part before the first underscore is skipped, so the letters are l, x and y.
  EXPECT_EQ(suggest_symbols(IRBatch{{with_attrs(R"({"predicate":"_leading_x_y"})")}}, 1)[0].attrs["symbol"], "lxy");
}

}  // namespace

// ---------------------------------------------------------------------------
// Chat exports and names as people paste them

namespace {

// Labels come in the order of the records, and enrichment is off, so these are the entities of
// names, speakers and subjects alone.
std::vector<std::string> entity_labels(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& r : compile_nl_with_env(text, {}, kUnset, kUnset).records)
    if (r.kind == RecordKind::ENT) out.push_back(r.attrs["label"].get<std::string>());
  return out;
}

}  // namespace

TEST(NlChatExports, AStampBeforeASpeakerBelongsToThatTurn) {
  // The stamp stays in the content and is kept out of the subject. These chats have no full stops,
  // so the stamped headers themselves must cut the lines into turns; a stamp taken for plain text
  // would leave one long claim or name a number as its subject.
  const std::vector<std::pair<std::string, Subjects>> cases = {
      {"[10:42] Grace: I moved to Lisbon\n[10:43] Will: nice\n[10:44] Grace: Lisbon again",
       {{"Grace", "[10:42] Grace: I moved to Lisbon"},
        {"Will", "[10:43] Will: nice"},
        {"Grace", "[10:44] Grace: Lisbon again"}}},
      {"[08/05/2023, 10:42] Grace: I moved to Lisbon\n[08/05/2023, 10:43] Will: nice",
       {{"Grace", "[08/05/2023, 10:42] Grace: I moved to Lisbon"}, {"Will", "[08/05/2023, 10:43] Will: nice"}}},
      {"10:42 Grace: I moved to Lisbon\n10:43 Will: nice",
       {{"Grace", "10:42 Grace: I moved to Lisbon"}, {"Will", "10:43 Will: nice"}}},
      {"[2023-05-08 10:42] Grace: I moved to Lisbon\n[2023-05-08 10:43] Will: nice",
       {{"Grace", "[2023-05-08 10:42] Grace: I moved to Lisbon"}, {"Will", "[2023-05-08 10:43] Will: nice"}}},
      // Neighbours: the export with a dash, parentheses, a clock in pm, a
      // weekday and a date before the time, a stamped speaker of two words.
      {"08/05/2023, 10:42 - Ann Lee: I sold my car\n08/05/2023, 10:44 - Bob: why",
       {{"Ann Lee", "08/05/2023, 10:42 - Ann Lee: I sold my car"}, {"Bob", "08/05/2023, 10:44 - Bob: why"}}},
      {"(1:56 pm) Zo\u00eb: I adopted a cat\n(1:58 pm) S\u00f8ren: \U0001F44D",
       {{"Zo\u00eb", "(1:56 pm) Zo\u00eb: I adopted a cat"}, {"S\u00f8ren", "(1:58 pm) S\u00f8ren: \U0001F44D"}}},
      {"Mon 8 May 10:42 Ann: hi\nMon 8 May 10:45 Bob: hey there",
       {{"Ann", "Mon 8 May 10:42 Ann: hi"}, {"Bob", "Mon 8 May 10:45 Bob: hey there"}}},
      // One stamped speaker: the stamp never names the subject.
      {"[10:42] Grace: I moved to Lisbon", {{"Grace", "[10:42] Grace: I moved to Lisbon"}}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(content_subjects(text), expected) << text;
    // A second look at the same texts: no entity label may begin with a digit, which would mean
    // that part of a stamp had become a name.
    for (const std::string& label : entity_labels(text))
      EXPECT_TRUE(label.front() < '0' || label.front() > '9') << text << ": " << label;
  }
  // What is no stamp stays as it read: a header that holds a name, a number
  // that is no time, a line that is only a time.
  EXPECT_FALSE(match_speaker("[Alice 2023-05-08] I went to Paris."));
  // A bare number is no time, so nothing is taken off before "Grace" and the header does not begin
  // with a name. In "May Grace" the month is taken as part of the name, as no day or year stands
  // beside it.
  EXPECT_FALSE(match_speaker("42 Grace: hi"));
  EXPECT_FALSE(match_speaker("[10:42]"));
  EXPECT_EQ(match_speaker("May Grace: hi")->name, "May Grace");
  // The stamp belongs to the whole match though not to the name, so cutting the match off the text
  // leaves the body alone.
  EXPECT_EQ(match_speaker("[10:42] Grace: hi")->whole, "[10:42] Grace:");
}

TEST(NlChatExports, ASpeakerAfterTheEndOfASentenceBeginsATurn) {
  // A header in the middle of a line starts a turn when a sentence has just ended and the name is
  // known from elsewhere: "Marta Rossi" also heads the second line. Names that come back within
  // one line serve as well, as Ann and Bob do. A stamp before the header, as in "[10:43] Bob", is
  // enough by itself. D'Arcy is written with two kinds of apostrophe but is one speaker, shown in
  // the spelling met first.
  const std::vector<std::pair<std::string, Subjects>> cases = {
      {"Bj\u00f6rn Eriksen: Are we still on for Saturday? Marta Rossi: Yes, I bought two tickets this morning.\n"
       "Marta Rossi: see you there",
       {{"Bj\u00f6rn Eriksen", "Bj\u00f6rn Eriksen: Are we still on for Saturday?"},
        {"Marta Rossi", "Marta Rossi: Yes, I bought two tickets this morning."},
        {"Marta Rossi", "Marta Rossi: see you there"}}},
      {"Will: Is the router back up? Grace: Yes, I restarted it.\nGrace: all good now",
       {{"Will", "Will: Is the router back up?"},
        {"Grace", "Grace: Yes, I restarted it."},
        {"Grace", "Grace: all good now"}}},
      {"Ann: I moved. Bob: Where to?\nAnn: Oslo.\nBob: nice",
       {{"Ann", "Ann: I moved."}, {"Bob", "Bob: Where to?"}, {"Ann", "Ann: Oslo."}, {"Bob", "Bob: nice"}}},
      {"Ann: hi. Bob: yo. Ann: ok. Bob: bye.",
       {{"Ann", "Ann: hi."}, {"Bob", "Bob: yo."}, {"Ann", "Ann: ok."}, {"Bob", "Bob: bye."}}},
      {"Zo\u00eb: ok! D\u2019Arcy: fine.\nD'Arcy: see you",
       {{"Zo\u00eb", "Zo\u00eb: ok!"}, {"D\u2019Arcy", "D\u2019Arcy: fine."}, {"D\u2019Arcy", "D'Arcy: see you"}}},
      {"[10:42] Ann: hi. [10:43] Bob: hey", {{"Ann", "[10:42] Ann: hi."}, {"Bob", "[10:43] Bob: hey"}}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(content_subjects(text), expected) << text;
  // A colon inside a sentence begins nothing, nor does a word that labels
  // what follows it.
  EXPECT_EQ(content_subjects("Ann: I said it plainly: Bob was late."),
            (Subjects{{"Ann", "Ann: I said it plainly: Bob was late."}}));
  // The sentence is still cut after "news.", so there are two claims, but both stay Ann's:
  // "Update" heads no line and does not come back.
  EXPECT_EQ(content_subjects("Ann: Big news. Update: I got the job."),
            (Subjects{{"Ann", "Ann: Big news."}, {"Ann", "Update: I got the job."}}));
}

TEST(NlChatExports, ALabelThatHeadsNoLineOfTheTextBeginsNoTurn) {
  // Meeting notes pasted into a chat: a capitalised label after the end of a
  // sentence stays in its speaker's turn unless it is a speaker of the text.
  const std::vector<std::pair<std::string, Subjects>> cases = {
      {"Ann: We met at noon. Project Phoenix: the launch slipped again.",
       {{"Ann", "Ann: We met at noon."}, {"Ann", "Project Phoenix: the launch slipped again."}}},
      {"Ann: We met. Action Items: call the printer.\nBob: ok",
       {{"Ann", "Ann: We met."}, {"Ann", "Action Items: call the printer."}, {"Bob", "Bob: ok"}}},
      {"Ann: I rang them. Customer Service: no answer.\nBob: typical",
       {{"Ann", "Ann: I rang them."}, {"Ann", "Customer Service: no answer."}, {"Bob", "Bob: typical"}}},
      {"Ann: Big news. Update: I got the job.\nBob: congrats",
       {{"Ann", "Ann: Big news."}, {"Ann", "Update: I got the job."}, {"Bob", "Bob: congrats"}}},
      // Neighbours: a one-line exchange of two names that head no line, a
      // label of three words, a label after a stamped speaker.
      {"Will: Is the router back up? Grace: Yes, I restarted it.",
       {{"Will", "Will: Is the router back up?"}, {"Will", "Grace: Yes, I restarted it."}}},
      {"Ann: Done. Open Questions Remaining: none.\nBob: good",
       {{"Ann", "Ann: Done."}, {"Ann", "Open Questions Remaining: none."}, {"Bob", "Bob: good"}}},
      {"[10:42] Ann: We met. Key Decisions: none.\n[10:43] Bob: ok",
       {{"Ann", "[10:42] Ann: We met."}, {"Ann", "Key Decisions: none."}, {"Bob", "[10:43] Bob: ok"}}},
  };
  // Compare the exchange of Will and Grace with the one in the test above. There Grace also heads
  // a line and gets her turn; here she does not, and her words are kept as Will's. Text alone
  // cannot tell such a name from a label like "Action Items", so both are treated alike.
  for (const auto& [text, expected] : cases) EXPECT_EQ(content_subjects(text), expected) << text;
  // A label that opens a line of notes is no part of the name after it.
  for (const char* text : {"Next Steps: Anna Lee will review.", "We met.\nNext Steps: Anna Lee will review.",
                           "Owner: Omar Haddad will call."}) {
    const std::vector<std::string> labels = entity_labels(text);
    // Two joined forms are looked for because they are what running on over the colon would give:
    // the end of the label with the first name after it.
    for (const std::string& label : labels)
      EXPECT_TRUE(label.find("Steps Anna") == std::string::npos && label.find("Owner Omar") == std::string::npos)
          << text << ": " << label;
    // Each text holds one of the two names, so either will do. This makes sure that the name after
    // the colon is really found, and not merely that the wrong label is absent.
    EXPECT_TRUE(std::find(labels.begin(), labels.end(), "Anna Lee") != labels.end() ||
                std::find(labels.begin(), labels.end(), "Omar Haddad") != labels.end())
        << text;
  }
}

TEST(NlChatExports, SpeakersNamedWithParticlesHeadTheirTurns) {
  // A header with "de", "van der" or "al-" has a lower-case part inside the name. If the particle
  // ended the name, the line would have no header and would fall to the speaker above it, so both
  // the subjects and the number of claims are checked.
  const std::vector<std::pair<std::string, Subjects>> cases = {
      {"Sean O'Brien: the nets are torn\nAnneke de Vries: I'll mend them",
       {{"Sean O'Brien", "Sean O'Brien: the nets are torn"}, {"Anneke de Vries", "Anneke de Vries: I'll mend them"}}},
      {"[09:01] Anneke de Vries: the nets are torn\n[09:02] Sean O\u2019Brien: I'll mend them",
       {{"Anneke de Vries", "[09:01] Anneke de Vries: the nets are torn"},
        {"Sean O\u2019Brien", "[09:02] Sean O\u2019Brien: I'll mend them"}}},
      {"08/05/2023, 10:42 - Piet van Dam: I sold the boat\n08/05/2023, 10:44 - Ludwig von Bergen: why",
       {{"Piet van Dam", "08/05/2023, 10:42 - Piet van Dam: I sold the boat"},
        {"Ludwig von Bergen", "08/05/2023, 10:44 - Ludwig von Bergen: why"}}},
      // Neighbours: other particles, two particles in a row, "al-", and the
      // other stamp styles.
      {"10:42 Jan van der Berg: hi\n10:43 Maria dos Santos: hey",
       {{"Jan van der Berg", "10:42 Jan van der Berg: hi"}, {"Maria dos Santos", "10:43 Maria dos Santos: hey"}}},
      {"[2023-05-08 10:42] Omar al-Farouk: I moved\n[2023-05-08 10:43] Leonardo da Vinci: nice",
       {{"Omar al-Farouk", "[2023-05-08 10:42] Omar al-Farouk: I moved"},
        {"Leonardo da Vinci", "[2023-05-08 10:43] Leonardo da Vinci: nice"}}},
      {"[08/05/2023, 10:42] Musa ibn Said: hi\n[08/05/2023, 10:43] Kees ten Cate: ok\n"
       "[08/05/2023, 10:44] Anne le Roux: \U0001F44D",
       {{"Musa ibn Said", "[08/05/2023, 10:42] Musa ibn Said: hi"},
        {"Kees ten Cate", "[08/05/2023, 10:43] Kees ten Cate: ok"},
        {"Anne le Roux", "[08/05/2023, 10:44] Anne le Roux: \U0001F44D"}}},
      {"(1:56 pm) Lucia di Marco: I adopted a cat\n(1:58 pm) Hamid bin Zayed: lol",
       {{"Lucia di Marco", "(1:56 pm) Lucia di Marco: I adopted a cat"},
        {"Hamid bin Zayed", "(1:58 pm) Hamid bin Zayed: lol"}}},
      {"Mon 8 May 10:42 Jean du Pont: hi\nMon 8 May 10:45 Marie la Fontaine: hey there",
       {{"Jean du Pont", "Mon 8 May 10:42 Jean du Pont: hi"},
        {"Marie la Fontaine", "Mon 8 May 10:45 Marie la Fontaine: hey there"}}},
      {"Monday 8 May 2023\nAnneke de Vries: I moved to Lisbon.\nSean O'Brien: ok",
       {{"Anneke de Vries", "Monday 8 May 2023\nAnneke de Vries: I moved to Lisbon."},
        {"Sean O'Brien", "Sean O'Brien: ok"}}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(content_subjects(text), expected) << text;
    // The stamp is never a subject nor an entity.
    for (const std::string& label : entity_labels(text))
      EXPECT_TRUE(label.front() < '0' || label.front() > '9') << text << ": " << label;
  }
  // A stamped line with no speaker has its subject after the stamp.
  EXPECT_EQ(leading_subject("[09:01] the nets are torn"), "nets");
  // The dash here belongs to the stamp. It is taken off together with the date and time, so the
  // subject begins after it.
  EXPECT_EQ(leading_subject("08/05/2023, 10:42 - Piet van Dam joined"), "Piet van Dam");
  // With nothing behind the stamp there is no other subject to take, and the first word of the
  // line is used as it is.
  EXPECT_EQ(leading_subject("[09:01]"), "09");
  // (sentence, subject, runs): a name runs through its particles, and only
  // between two of its words.
  using V = std::vector<std::string>;
  // A particle needs a name on both sides. "the van to Leeds" has no name before "van", "Ann de
  // la" has none after it, and in "Ann, de Vries" the comma parts the two, which leaves "Vries" as
  // a run of its own. The particles are never a name by themselves.
  const std::vector<std::tuple<const char*, const char*, V>> names = {
      {"Piet van Dam joined.", "Piet van Dam", {"Piet van Dam"}},
      {"Anneke de Vries met Jan van der Berg.", "Anneke de Vries", {"Anneke de Vries", "Jan van der Berg"}},
      {"Omar al-Farouk called Ann.", "Omar al-Farouk", {"Omar al-Farouk", "Ann"}},
      {"We drove the van to Leeds.", "We", {"Leeds"}},
      {"Ann de la", "Ann", {"Ann"}},
      {"Ann, de Vries and Bo left.", "Ann", {"Ann", "Vries", "Bo"}},
  };
  for (const auto& [text, subject, runs] : names) {
    EXPECT_EQ(leading_subject(text), subject) << text;
    EXPECT_EQ(proper_noun_runs(text), runs) << text;
  }
}

namespace {

// The labels of the persons a compile with enrichment on makes, in order.
std::vector<std::string> person_labels(const std::string& text) {
  std::vector<std::string> out;
  // Enrichment is on, unlike in content_subjects and entity_labels, so persons made on that path
  // would show up here as well.
  for (const auto& r : compile_nl_with_env(text, {}, kUnset, kOn).records)
    if (r.kind == RecordKind::ENT && r.attrs["entity_type"] == "person")
      out.push_back(r.attrs["label"].get<std::string>());
  return out;
}

std::vector<std::string> turn_names(const std::string& text) {
  std::vector<std::string> out;
  // One name for each turn in text order, repeats included. person_labels lists an entity once, so
  // the two lists differ as soon as a speaker comes back.
  for (const SpeakerTurn& t : speaker_turns(text)) out.push_back(t.speaker.name);
  return out;
}

// Whether `label` is written as it stands inside one part of a line of
// `text`: the words of a label never come from both sides of a line break
// or of a dash set off by blanks ("Timeline I", "Deadline Friday Owner").
bool written_in_one_part(const std::string& text, const std::string& label) {
  // Adds a line break so that the last line is closed and a cut can be found in each round. The
  // nearest of the break and the dashes ends the part; find gives npos for an absent dash, which
  // is the largest value and never wins. "Deadline - Friday\nOwner - me" is read as "Deadline", "-
  // Friday", "Owner" and "- me". At least one character is erased each time, so the loop ends.
  for (std::string rest = text + "\n"; !rest.empty();) {
    std::size_t cut = rest.find('\n');
    for (const char* dash : {" - ", " \u2013 ", " \u2014 ", " -- "}) cut = std::min(cut, rest.find(dash));
    if (rest.substr(0, cut).find(label) != std::string::npos) return true;
    rest.erase(0, cut + 1);
  }
  return false;
}

}  // namespace

TEST(NlChatExports, HeadingDashTextLinesNameNoSpeaker) {
  // A line written "Words - text" (a hyphen, an en dash or an em dash set
  // off by blanks) is plain text: travel notes, workout logs, shopping,
  // pros and cons, checklists whose headings come back, lists of short
  // values and reply words, and exchanges written so too. None names a
  // speaker: no turn, no person, and the lines read as one writer's.
  const std::vector<std::string> notes = {
      "Lisbon - we landed and stayed in Alfama.\nPorto - we loved the food.\nLisbon - we flew home from here.",
      "Squat - 3x5 at 100kg\nBench - 3x5 at 70kg\nSquat - 1x3 at 110kg",
      "Tesco - milk and eggs\nBoots - shampoo\nTesco - bread",
      "Pros - cheap rent\nCons - far from work\nPros - quiet street",
      "Hotel - booked\nFlights - yes\nVisa - nope",
      "Passport - found it\nKeys - nope\nCharger - yep",
      "Ana - are you coming tonight?\nBram - I'll be there at 8",
      "Ana - did you book the table?\nBram - yes\nAna - great, thanks",
      "Tom - are we still on for Friday?\nSara - yes, 7pm at mine\nTom - ok\nSara - bring wine",
      "Ana - I moved to Porto\nBram - nice\nCarla - wow",
      "Will - I sold the boat\nMay - why\nHope - lol\nGrace - ok",
      "Grace - The boat is fixed.\nWill - Great, see you.",
      "Grace - I moved to Lisbon\nWill - nice\nGrace - thanks",
      "Ana Lima - I sold the flat\nBram de Wit - really?\nAna Lima - yes, last week",
      "Sam - lunch at noon\nAlex - yep\nSam - see you there",
      "Lisbon - we stayed three nights in Alfama.\nPorto - we loved the food and the river.",
      "Budget - we are 2k over.\nTimeline - I think we slip a week.\nRisks - none that we know of.",
      "Q3 Goals - we hit two of three\nHiring - I interviewed four people\nNext Steps - our team plans the offsite",
      "Sprint Review - we demoed the new search\nBlockers - I am still waiting on access\n"
      "Action Items - our lead books the room",
      "Trip notes\nLisbon - we stayed in Alfama\nPorto - I loved the river",
      "Tests - failing\nBuild - ok\nDocs - ok",
      "Monday 8 May 2023\nGym - I did legs\nWork - we shipped the release\nEvening - my sister came over",
      "Monday - I swim\nTuesday - we rest",
      "Packing list\nSocks - three pairs\nBoots - the old ones",
      // Dashes of each width, and a run of hyphens.
      "Lisbon \u2013 we took the tram up to the castle\nSintra \u2014 our day trip, very foggy\nLisbon \u2013 home",
      "8 May 2023\nAnn \u2013 I sold my car\nPiet van Dam \u2014 why\nAnn \u2014 no space",
      "Hotel -- booked\nFlights -- yes\nHotel -- paid",
      "Keys\t-\tnope\nWallet\t\u2013\tyep\nKeys \u2014 found",
  };
  for (const std::string& text : notes) {
    // Two separate roads could make a speaker of a heading, the reading of turns and the entity
    // types, so both must come back empty. The second runs with enrichment on.
    EXPECT_EQ(turn_names(text), std::vector<std::string>{}) << text;
    EXPECT_EQ(person_labels(text), std::vector<std::string>{}) << text;
    // No line is cut off as a turn of its own.
    const auto texts = [&](bool speaker_lines) {
      std::vector<std::string> out;
      for (const LineProposition& p : line_propositions(text, speaker_lines)) out.push_back(p.text);
      return out;
    };
    // Reading with and without speaker lines must cut the text at the same places. A dash line
    // taken for a turn would show as an extra proposition even if no name came of it.
    EXPECT_EQ(texts(true), texts(false)) << text;
    for (const std::string& label : entity_labels(text)) EXPECT_TRUE(written_in_one_part(text, label)) << label;
  }
  // The subjects are the headings, each as written: an entity, never a
  // person, and never run on into the words after its dash.
  EXPECT_EQ(content_subjects("Ana - are you coming tonight?\nBram - I'll be there at 8"),
            (Subjects{{"Ana", "Ana - are you coming tonight?"}, {"Bram", "Bram - I'll be there at 8"}}));
  // "I" is capitalised and follows the heading at once, and without the stop at the dash the
  // subject would be "Timeline I".
  EXPECT_EQ(content_subjects("Timeline - I think we slip a week."),
            (Subjects{{"Timeline", "Timeline - I think we slip a week."}}));
  // Both lines end in a full stop, so they are separate claims by the ordinary rule for sentences.
  // That each has its own subject does not make it a turn.
  EXPECT_EQ(content_subjects("Grace - The boat is fixed.\nWill - Great, see you."),
            (Subjects{{"Grace", "Grace - The boat is fixed."}, {"Will", "Will - Great, see you."}}));
  // A colon chat keeps its one speaker's lines whole beside dash lines.
  EXPECT_EQ(content_subjects("Ann: hi\nBob - ok\nCarl - yes"), (Subjects{{"Ann", "Ann: hi\nBob - ok\nCarl - yes"}}));
}

TEST(NlChatExports, ColonAndStampedExchangesKeepTheirSpeakers) {
  // Lines written "Name: text", bare or after a messaging export's stamp
  // (which may hold a dash of its own before the name): each line is its
  // speaker's turn, and each speaker a person.
  using V = std::vector<std::string>;
  // The names are listed turn by turn with repeats. In the last text the line about socks has no
  // colon: it stays inside Ana's turn and adds neither a turn nor a person.
  const std::vector<std::pair<std::string, V>> exchanges = {
      {"Ana: are you coming tonight?\nBram: I'll be there at 8", {"Ana", "Bram"}},
      {"Ana: did you book the table?\nBram: yes\nAna: great, thanks", {"Ana", "Bram", "Ana"}},
      {"Will: I sold the boat\nMay: why\nHope: lol\nGrace: ok", {"Will", "May", "Hope", "Grace"}},
      {"Ana Lima: I sold the flat\nBram de Wit: really?\nAna Lima: yes, last week",
       {"Ana Lima", "Bram de Wit", "Ana Lima"}},
      {"[10:42] Grace: I moved to Lisbon\n[10:43] Will: nice\n[10:44] Grace: thanks", {"Grace", "Will", "Grace"}},
      {"08/05/2023, 10:42 - Grace: I moved to Lisbon\n08/05/2023, 10:44 - Will: nice", {"Grace", "Will"}},
      {"08/05/2023, 10:42 \u2013 Grace: I moved\n08/05/2023, 10:44 \u2014 Will: why", {"Grace", "Will"}},
      {"[08/05/2023, 10:42] Piet van Dam: hi\n10:43 Omar al-Farouk: hey", {"Piet van Dam", "Omar al-Farouk"}},
      // Dash lines between colon lines go with the turn they stand in.
      {"Ana: packing now\nSocks - three pairs\nBram: ok", {"Ana", "Bram"}},
  };
  for (const auto& [text, names] : exchanges) {
    EXPECT_EQ(turn_names(text), names) << text;
    // The speakers without repeats, in the order they first speak, which is the order in which
    // their entities are made. Exact equality also rules out any further person from the words of
    // the chat.
    V persons;
    for (const std::string& name : names)
      if (std::find(persons.begin(), persons.end(), name) == persons.end()) persons.push_back(name);
    EXPECT_EQ(person_labels(text), persons) << text;
    // Each of these turns is a single proposition, so the subjects of the content claims must
    // match the turns one to one. A line joined to its neighbour would make this list shorter.
    V subjects;
    for (const auto& [subject, content] : content_subjects(text)) subjects.push_back(subject);
    EXPECT_EQ(subjects, names) << text;
  }
}

TEST(NlChatExports, ATitleAboveAChatIsPlainText) {
  // A title line above a colon or stamped chat of two or more speakers is
  // read as any line without a speaker (its subject is its own first
  // words); the chat's lines are each their speaker's, and the speakers are
  // exactly the persons.
  struct Case {
    std::string text;
    // The pairs in full, so a case states where the text is cut as well as who owns each part.
    Subjects subjects;
    std::vector<std::string> persons;
  };
  // Two different speakers below the title are what makes these texts a chat. The title then
  // becomes a claim of its own, although no full stop ends it and it would otherwise run on into
  // the first speaker's line. "Weekly sync" gives the subject "Weekly", since "sync" is in lower
  // case. A date line belongs to the turn under it and not to the title.
  const std::vector<Case> titled = {
      {"Standup\nPriya: done the slides\nTom: blocked on review",
       {{"Standup", "Standup"}, {"Priya", "Priya: done the slides"}, {"Tom", "Tom: blocked on review"}},
       {"Priya", "Tom"}},
      {"Notes\n\nGrace: it shipped\nWill: great",
       {{"Notes", "Notes"}, {"Grace", "Grace: it shipped"}, {"Will", "Will: great"}}, {"Grace", "Will"}},
      {"Book Club\nPriya: loved it\nTom: too long",
       {{"Book Club", "Book Club"}, {"Priya", "Priya: loved it"}, {"Tom", "Tom: too long"}}, {"Priya", "Tom"}},
      // A title with a lower-case word.
      {"Weekly sync\nPriya: done\nTom: blocked",
       {{"Weekly", "Weekly sync"}, {"Priya", "Priya: done"}, {"Tom", "Tom: blocked"}}, {"Priya", "Tom"}},
      // Stamped chats under a title, and a date line between title and chat.
      {"Standup\n[10:42] Priya: done\n[10:43] Tom: blocked",
       {{"Standup", "Standup"}, {"Priya", "[10:42] Priya: done"}, {"Tom", "[10:43] Tom: blocked"}}, {"Priya", "Tom"}},
      {"Book Club\n\n08/05/2023, 10:42 - Priya: loved it\n08/05/2023, 10:44 - Tom: too long",
       {{"Book Club", "Book Club"},
        {"Priya", "08/05/2023, 10:42 - Priya: loved it"},
        {"Tom", "08/05/2023, 10:44 - Tom: too long"}},
       {"Priya", "Tom"}},
      // Lines ended by a carriage return and a line feed.
      {"Standup\r\nPriya: done\r\nTom: ok", {{"Standup", "Standup"}, {"Priya", "Priya: done"}, {"Tom", "Tom: ok"}},
       {"Priya", "Tom"}},
      {"Standup\nMonday 8 May 2023\nPriya: done\nTom: blocked",
       {{"Standup", "Standup"}, {"Priya", "Monday 8 May 2023\nPriya: done"}, {"Tom", "Tom: blocked"}},
       {"Priya", "Tom"}},
  };
  // One colon line under a heading, a greeting, a sentence or a title with
  // a date: a note's "Key: value" as much as a speaker's line, so no chat.
  // The text is one plain memory, its subject its own first word, and the
  // key names no person.
  const std::vector<Case> headed_notes = {
      {"Shopping list\nMilk: 2 litres", {{"Shopping", "Shopping list\nMilk: 2 litres"}}, {}},
      {"Wifi at the cabin\nPassword: pinecone77", {{"Wifi", "Wifi at the cabin\nPassword: pinecone77"}}, {}},
      {"Flight to Rome\nGate: B12", {{"Flight", "Flight to Rome\nGate: B12"}}, {}},
      {"Dear diary,\nMood: low", {{"Dear", "Dear diary,\nMood: low"}}, {}},
      {"Minutes\nPriya: budget on track", {{"Minutes", "Minutes\nPriya: budget on track"}}, {}},
      {"Grace\nWill: hi", {{"Grace", "Grace\nWill: hi"}}, {}},
      {"Trip Notes\n\nAnneke de Vries: we landed", {{"Trip Notes", "Trip Notes\n\nAnneke de Vries: we landed"}}, {}},
      {"Minutes\n[10:42] Priya: budget on track", {{"Minutes", "Minutes\n[10:42] Priya: budget on track"}}, {}},
      // A date line under the heading starts a sentence of its own there, as
      // in any text; its label names no person.
      {"Standup\nMonday 8 May 2023\nPriya: done", {{"Standup", "Standup"}, {"Priya", "Monday 8 May 2023\nPriya: done"}},
       {}},
      {"Garage door\r\nCode: 4471", {{"Garage", "Garage door\r\nCode: 4471"}}, {}},
      // Sentences keep their own subjects, as any text of sentences does.
      {"We met at noon.\nNext: the retro on Friday", {{"We", "We met at noon."}, {"Next", "Next: the retro on Friday"}},
       {}},
      {"Hi team,\nNote: the office is closed Friday.\nThanks,\nRosa",
       {{"Hi", "Hi team,\nNote: the office is closed Friday."}, {"Thanks", "Thanks,\nRosa"}}, {}},
      {"Weekly sync\nPriya: done the slides. Then I left.",
       {{"Weekly", "Weekly sync\nPriya: done the slides."}, {"Then I", "Then I left."}}, {}},
  };
  // Beside them, texts of one speaker at their start, read as before: the
  // speaker is the subject of every claim; and colon-form notes.
  const std::vector<Case> unchanged = {
      {"Priya: budget on track", {{"Priya", "Priya: budget on track"}}, {"Priya"}},
      {"[10:42] Grace: I moved to Lisbon", {{"Grace", "[10:42] Grace: I moved to Lisbon"}}, {"Grace"}},
      {"Monday 8 May 2023\nAnn: I moved to Oslo.\nAnn: It rained",
       {{"Ann", "Monday 8 May 2023\nAnn: I moved to Oslo."}, {"Ann", "Ann: It rained"}}, {"Ann"}},
      {"Ann: hi\nAnn: I went home\nok", {{"Ann", "Ann: hi\nAnn: I went home\nok"}}, {"Ann"}},
      {"Will: Is the router up? Grace: Yes.", {{"Will", "Will: Is the router up?"}, {"Will", "Grace: Yes."}}, {"Will"}},
      {"Ann: hi\nBob - ok\nCarl - yes", {{"Ann", "Ann: hi\nBob - ok\nCarl - yes"}}, {"Ann"}},
      {"Budget: on track\nRisks: none", {{"Budget", "Budget: on track"}, {"Risks", "Risks: none"}},
       {"Budget", "Risks"}},
      {"Weekly sync\nLisbon - we landed\nPorto - nice", {{"Weekly", "Weekly sync\nLisbon - we landed\nPorto - nice"}},
       {}},
      // A diary or notes whose one colon line comes after more than a
      // title: no speaker, the colon line its label's.
      {"Dear diary,\nToday was rough.\nMood: low", {{"Dear", "Dear diary,\nToday was rough."}, {"Mood", "Mood: low"}},
       {}},
      {"We met at noon.\nIt went well.\nNext: the retro on Friday",
       {{"We", "We met at noon."}, {"It", "It went well."}, {"Next", "Next: the retro on Friday"}}, {}},
      {"Standup\nnotes from today\nPriya: done", {{"Standup", "Standup\nnotes from today\nPriya: done"}}, {}},
  };
  // The three tables go through the same checks. They sit close to each other on purpose:
  // "Minutes" over one colon line is a note, "Standup" over two speakers is a chat, and a text
  // that opens with its only speaker keeps that speaker. A rule changed for one table can easily
  // tip a case in another.
  for (const std::vector<Case>* table : {&titled, &headed_notes, &unchanged}) {
    for (const Case& c : *table) {
      EXPECT_EQ(content_subjects(c.text), c.subjects) << c.text;
      EXPECT_EQ(person_labels(c.text), c.persons) << c.text;
      // Labels come from names and subjects that often stand at the end of a line here, some lines
      // ending in two characters. Neither may get into a label.
      for (const std::string& label : entity_labels(c.text))
        EXPECT_EQ(label.find_first_of("\r\n"), std::string::npos) << c.text << ": " << label;
    }
  }
}

TEST(NlNames, ASpacedDashOrALineBreakEndsASubjectLabel) {
  // A dash cuts when it has blanks on both sides. "Ann -Bob" has a blank on one side only and
  // stays one label, with the hyphen dropped. A dash before the first word has nothing to cut off,
  // and the one after a stamp goes with the stamp.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"Timeline - I think we slip a week.", "Timeline"},
      {"Timeline \u2013 I think we slip a week.", "Timeline"},
      {"Timeline \u2014 I think we slip a week.", "Timeline"},
      {"Timeline -- I think we slip a week.", "Timeline"},
      {"Deadline - Friday\nOwner - me", "Deadline"},
      {"Bram - I'll be there at 8", "Bram"},
      {"Project Phoenix - Anna Lee leads it", "Project Phoenix"},
      {"May\nI went home", "May"},
      {"Ann Lee\r\nBo Chen", "Ann Lee"},
      {"Ann Lee\u2028Bo Chen", "Ann Lee"},
      // Neighbours that stay one label: a hyphen inside a word or beside
      // one blank only, blanks of any width, a dash before the first word.
      {"Jean-Luc Picard left", "Jean-Luc Picard"},
      {"Ann -Bob left", "Ann Bob"},
      {"Ann  \t Lee left", "Ann Lee"},
      {"- Ann Lee left", "Ann Lee"},
      {"08/05/2023, 10:42 - Piet van Dam joined", "Piet van Dam"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(leading_subject(in), out) << in;
  // Compiled: neither the subjects nor the runs cross such a cut.
  EXPECT_EQ(content_subjects("Deadline - Friday\nOwner - me"), (Subjects{{"Deadline", "Deadline - Friday\nOwner - me"}}));
  // One claim covers both lines, so the subject is "Deadline" alone. The names are still looked
  // for in the whole text, which is how "Friday" and "Owner" become entities.
  EXPECT_EQ(entity_labels("Deadline - Friday\nOwner - me"), (std::vector<std::string>{"Deadline", "Friday", "Owner"}));
  // "we" comes last although it opens the text: names found in the text are entered first, then
  // the subjects of the sentences.
  EXPECT_EQ(entity_labels("we cooked pasta with Rosa\nMonday - rest day"),
            (std::vector<std::string>{"Rosa", "Monday", "we"}));
  EXPECT_EQ(entity_labels("Timeline - I think we slip a week."), std::vector<std::string>{"Timeline"});
  // A label before a colon on its own line is the label; one whose words
  // run over a line break is cut there.
  EXPECT_EQ(content_subjects("We met.\nNext Steps: Anna Lee will review."),
            (Subjects{{"We", "We met."}, {"Next Steps", "Next Steps: Anna Lee will review."}}));
  // Here the break falls inside the label. The sentence begins with "Next", the subject stops at
  // the end of that line, and "Steps" is not joined to it, although the content keeps both lines.
  EXPECT_EQ(content_subjects("We met. Next\nSteps: Anna Lee will review."),
            (Subjects{{"We", "We met."}, {"Next", "Next\nSteps: Anna Lee will review."}}));
  // A place's short title ends its sentence's name at a line break.
  EXPECT_EQ(content_subjects("We walked through St. James's Park."),
            (Subjects{{"We", "We walked through St."}, {"St. James's Park", "James's Park."}}));
  // The same short title as in the case above, but now the line ends after it. "James" is then a
  // person of the next line, whereas "St. James's Park" on one line was put together again over
  // the cut after "St.".
  EXPECT_EQ(content_subjects("We walked through St.\nJames came too."),
            (Subjects{{"We", "We walked through St."}, {"James", "James came too."}}));
}

TEST(NlNames, EnrichedNamesAndPlacesEndAtALineBreak) {
  // Collects the objects of one predicate and ignores the rest, so a case says nothing about other
  // findings in its text.
  const auto found = [](const char* text, const char* predicate) {
    std::vector<std::string> out;
    extract_conversational(text, std::nullopt, [&](const std::string& p, const std::string& o, double) {
      if (p == predicate) out.push_back(o);
    });
    return out;
  };
  using V = std::vector<std::string>;
  // The words on both sides of the break are capitalised and would match as one long name. Only
  // what stands on the first line is reported.
  EXPECT_EQ(found("We ate with Rosa Lee\nMonday Team - rest day", "mentioned"), V{"Rosa Lee"});
  // With the break respected only "Rosa" is left, and a single word makes no mention. "Monday
  // Team" is not reported in its place.
  EXPECT_EQ(found("We ate with Rosa\nMonday Team - rest day", "mentioned"), V{});
  EXPECT_EQ(found("We ate with\nRosa Lee and Bo Chen", "mentioned"), (V{"Rosa Lee"}));
  EXPECT_EQ(found("I went to Porto\nMonday - rest day", "location"), V{"Porto"});
  // The place ends where the line does, though "City Hall" goes on with capitals.
  EXPECT_EQ(found("We met at Central Park\nCity Hall after", "location"), V{"Central Park"});
  // Without a break the patterns read as they always did.
  EXPECT_EQ(found("We ate with Rosa Lee Monday", "mentioned"), V{"Rosa Lee Monday"});
  EXPECT_EQ(found("I went to Porto Alegre", "location"), V{"Porto Alegre"});
}

TEST(NlChatExports, NoNameRunsIntoASpeakerOrADateLine) {
  using V = std::vector<std::string>;
  // Names are searched for over the whole text, so a name at the end of one line can meet a
  // speaker, a key or a date at the start of the next. "Porto" and "May" must stay two runs. In "8
  // May 2023" the month is a run of its own, joined neither to "Rome" above nor to "Ann" below,
  // and the digits give none. A colon parts a key from its value in the same way.
  const std::vector<std::pair<const char*, V>> cases = {
      {"Grace: we fly in August\nWill: nice", {"Grace", "August", "Will"}},
      {"Ann: I was in Athens\n\u039d\u03af\u03ba\u03bf\u03c2: nice", {"Ann", "Athens", "\u039d\u03af\u03ba\u03bf\u03c2"}},
      {"Ann: I went to Porto\nMay: cool", {"Ann", "Porto", "May"}},
      {"we met in Lisbon\nTuesday\nAnn: hi", {"Lisbon", "Tuesday", "Ann"}},
      {"Name: Grace Okafor\nCity: Lisbon", {"Name", "Grace Okafor", "City", "Lisbon"}},
      // Neighbours: a date line between two names, a stamped speaker line,
      // a key line after a value of two words.
      {"Bob: off to Rome\n8 May 2023\nAnn: ok", {"Bob", "Rome", "May", "Ann"}},
      {"Ann: back in Kyoto\n10:42 Bob: ok", {"Ann", "Kyoto", "Bob"}},
      {"Owner: Liam O'Brien\nPet: Rex", {"Owner", "Liam O'Brien", "Pet", "Rex"}},
      // A line break of any kind ends a name; blanks between its words do not.
      {"Alice\nBob", {"Alice", "Bob"}},
      {"we cooked pasta with Rosa\nMonday - rest day", {"Rosa", "Monday"}},
      {"Ann Lee\r\nBo Chen", {"Ann Lee", "Bo Chen"}},
      {"Ann Lee\u2028Bo Chen\rCy Dow", {"Ann Lee", "Bo Chen", "Cy Dow"}},
      {"Ann  Lee \t Chen", {"Ann Lee Chen"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(proper_noun_runs(in), out) << in;
}

TEST(NlNames, ATimePhraseOrACommaIsNoPartOfAName) {
  // (sentence, subject, runs)
  using V = std::vector<std::string>;
  // The time phrase is kept out of the subject, while a capitalised part of it stays a run of its
  // own: the first case has the subject "Malik Jansen" and the runs "Wednesday", "Malik Jansen"
  // and "Bob". "May" is read by what stands before it: after "the 8th of" it is the month, but
  // after "In August", "By 2006" or "June 25," the time is complete and May is a first name. "In
  // Paris Ana" shows that a place is not cut off. When nothing else can be the subject, the time
  // word is kept, as in "On Wednesday." and "Today is sunny."
  const std::vector<std::tuple<const char*, const char*, V>> cases = {
      {"On Wednesday Malik Jansen met Bob.", "Malik Jansen", {"Wednesday", "Malik Jansen", "Bob"}},
      {"In March, Uma Sokolov and Ivo Lee went home.", "Uma Sokolov", {"March", "Uma Sokolov", "Ivo Lee"}},
      {"Last Tuesday Aaron Abbott called.", "Aaron Abbott", {"Tuesday", "Aaron Abbott"}},
      {"By Friday Ana Ruiz will know.", "Ana Ruiz", {"Friday", "Ana Ruiz"}},
      // Neighbours.
      {"On the 8th of May Kim Lee moved.", "Kim Lee", {"May", "Kim Lee"}},
      {"In 2023 Rui Costa retired.", "Rui Costa", {"Rui Costa"}},
      {"This morning Lena Park ran.", "Lena Park", {"Lena Park"}},
      {"During Easter, Omar Haddad sang.", "Omar Haddad", {"Easter", "Omar Haddad"}},
      {"on Sunday Jo Bell cooked.", "Jo Bell", {"Sunday", "Jo Bell"}},
      {"Bruno, my oldest friend, called.", "Bruno", {"Bruno"}},
      {"Anna, Ben and Carl left.", "Anna", {"Anna", "Ben", "Carl"}},
      {"In August May Jansen moved.", "May Jansen", {"August", "May Jansen"}},
      {"On Wednesday morning Malik Jansen met Bob.", "Malik Jansen", {"Wednesday", "Malik Jansen", "Bob"}},
      {"On Monday May 8 Kim Lee moved.", "Kim Lee", {"Monday May", "Kim Lee"}},
      {"By 2006 May Lee lived in Doha.", "May Lee", {"May Lee", "Doha"}},
      {"On June 25, May Ruiz sold a car.", "May Ruiz", {"June", "May Ruiz"}},
      {"On Wednesday, 8 May 2023 Ivo Lee left.", "Ivo Lee", {"Wednesday", "May", "Ivo Lee"}},
      {"At 10 am Bob Cole called.", "Bob Cole", {"Bob Cole"}},
      {"Since last year Ann Lee has lived in Rome.", "Ann Lee", {"Ann Lee", "Rome"}},
      {"From Monday to Friday Ann Lee works.", "Ann Lee", {"Monday", "Friday", "Ann Lee"}},
      // A place after a preposition stays; a sentence that is only a time keeps it.
      {"In Paris Ana met Bob.", "In Paris Ana", {"In Paris Ana", "Bob"}},
      {"On Wednesday.", "Wednesday", {"Wednesday"}},
      // A word that says when on its own, and a feast, before a name.
      {"Yesterday Anna Schmidt flew to Berlin.", "Anna Schmidt", {"Anna Schmidt", "Berlin"}},
      {"yesterday Bob came", "yesterday Bob", {"Bob"}},
      {"Today Omar Haddad cooked.", "Omar Haddad", {"Omar Haddad"}},
      {"Tonight Lena Park sings.", "Lena Park", {"Lena Park"}},
      {"Tomorrow Kim Lee leaves.", "Kim Lee", {"Kim Lee"}},
      {"Earlier Bo Chen called Ann.", "Bo Chen", {"Bo Chen", "Ann"}},
      {"Later Ivo Lee left.", "Ivo Lee", {"Ivo Lee"}},
      {"Recently Ana Ruiz moved to Porto.", "Ana Ruiz", {"Ana Ruiz", "Porto"}},
      {"Afterwards Jo Bell slept.", "Jo Bell", {"Jo Bell"}},
      {"Meanwhile Sam Ito waited.", "Sam Ito", {"Sam Ito"}},
      {"On New Year's Eve Anna Lee sang.", "Anna Lee", {"New Year's Eve", "Anna Lee"}},
      {"During Ramadan Omar Haddad fasted.", "Omar Haddad", {"Ramadan", "Omar Haddad"}},
      {"After lunch Maya Okafor went home.", "Maya Okafor", {"Maya Okafor"}},
      // Neighbours: a comma after the adverb, other feasts and meals, another apostrophe.
      {"Yesterday, Anna Schmidt flew.", "Anna Schmidt", {"Anna Schmidt"}},
      {"Lately Mia Roth sleeps in.", "Mia Roth", {"Mia Roth"}},
      {"On Christmas Eve Ivo Lee cooked.", "Ivo Lee", {"Christmas Eve", "Ivo Lee"}},
      {"On Boxing Day Kim Lee ran.", "Kim Lee", {"Boxing Day", "Kim Lee"}},
      {"During Diwali Priya Nair visited Delhi.", "Priya Nair", {"Diwali", "Priya Nair", "Delhi"}},
      {"At Thanksgiving Joe Ross carved.", "Joe Ross", {"Thanksgiving", "Joe Ross"}},
      {"On New Year\u2019s Day Ana Ruiz swam.", "Ana Ruiz", {"New Year\u2019s Day", "Ana Ruiz"}},
      {"Before breakfast Leo Park runs.", "Leo Park", {"Leo Park"}},
      {"After dinner, Kim Lee sang.", "Kim Lee", {"Kim Lee"}},
      {"Today is sunny.", "Today", {}},
      {"Yesterday I went home.", "I", {}},
  };
  for (const auto& [text, subject, runs] : cases) {
    // Subject and runs are checked on the same sentence because they can fail apart: a subject may
    // be right while the name in the runs still has the weekday in front of it.
    EXPECT_EQ(leading_subject(text), subject) << text;
    EXPECT_EQ(proper_noun_runs(text), runs) << text;
  }
}

TEST(NlNames, APossessiveThatNamesAPlaceOrAShopStaysInTheName) {
  // (sentence, subject, runs)
  using V = std::vector<std::string>;
  // What follows the ending decides. A place word such as "Cross", "Park" or "Court" makes the
  // possessive part of the name. A lower-case thing owned makes it an owner, even after a
  // preposition, so "to Tom's house" gives "Tom". A shop stands with nothing owned behind it, as
  // in "at McDonald's with Sam". "Zoë's Dad" is capitalised but no place: "Zoë" and "Dad" are two
  // runs. In shouted text "DON'T" may open the subject but is no part of a name.
  const std::vector<std::tuple<const char*, const char*, V>> cases = {
      {"King's Cross is busy.", "King's Cross", {"King's Cross"}},
      {"St Mary's College is old.", "St Mary's College", {"St Mary's College"}},
      {"Martha's Vineyard is lovely.", "Martha's Vineyard", {"Martha's Vineyard"}},
      {"Earl's Court was loud.", "Earl's Court", {"Earl's Court"}},
      {"St. James's Park is green.", "St. James's Park", {"St. James's Park"}},
      {"Sainsbury's is shut.", "Sainsbury's", {"Sainsbury's"}},
      {"McDonald's was busy.", "McDonald's", {"McDonald's"}},
      {"ZO\u00cb'S SISTER LIVES IN LYON.", "ZO\u00cb", {"ZO\u00cb", "SISTER LIVES IN LYON"}},
      // Neighbours: another apostrophe form, a place with three words, a
      // shop at the end of a sentence, a shouted contraction.
      {"King\u2019s Cross is busy.", "King\u2019s Cross", {"King\u2019s Cross"}},
      {"Hell's Kitchen Market opens late.", "Hell's Kitchen Market", {"Hell's Kitchen Market"}},
      {"We ate at Nando's.", "We", {"Nando's"}},
      {"DON'T STOP NOW", "DON'T STOP NOW", {"STOP NOW"}},
      {"Don\u2019t worry, Ann.", "Don\u2019t", {"Ann"}},
      // A shop or a place after "at", "to", "through" stays whole wherever it stands.
      {"I had lunch at McDonald's with Sam.", "I", {"McDonald's", "Sam"}},
      {"I shop at Sainsbury's every week.", "I", {"Sainsbury's"}},
      {"We walked through St. James's Park.", "We", {"St. James's Park"}},
      {"We met at Nando\u2019s and then went home.", "We", {"Nando\u2019s"}},
      {"I work at Tesco's on Saturdays.", "I", {"Tesco's", "Saturdays"}},
      {"We climbed Mt. Fuji in May.", "We", {"Mt. Fuji", "May"}},
      {"I met James's brother at Sainsbury's.", "I", {"James", "Sainsbury's"}},
      {"We stayed at Zo\u00eb's sister's flat.", "We", {"Zo\u00eb"}},
      {"James's car is red.", "James", {"James"}},
      {"I saw the Smiths' house.", "I", {"Smiths"}},
      {"We met at the Sainsbury's on Elm Road.", "We", {"Sainsbury's", "Elm Road"}},
      {"At McDonald's with Sam we ate.", "At McDonald's", {"At McDonald's", "Sam"}},
      {"Tom's in the kitchen with Ann.", "Tom", {"Tom", "Ann"}},
      {"I went to Tom's house.", "I", {"Tom"}},
      // An owner where what is owned follows, capitalised or not.
      {"Zo\u00eb's sister lives in Lyon.", "Zo\u00eb", {"Zo\u00eb", "Lyon"}},
      {"Zo\u00eb's Dad lives in Lyon.", "Zo\u00eb", {"Zo\u00eb", "Dad", "Lyon"}},
      {"Tom's car is red.", "Tom", {"Tom"}},
      {"Marta Rossi\u2019s birthday is soon.", "Marta Rossi", {"Marta Rossi"}},
  };
  for (const auto& [text, subject, runs] : cases) {
    // Several of these sentences differ in the subject only or in the runs only: "We ate at
    // Nando's." has the subject "We" whatever happens to the shop's name, so the runs are what
    // tests it.
    EXPECT_EQ(leading_subject(text), subject) << text;
    EXPECT_EQ(proper_noun_runs(text), runs) << text;
  }
  // The subject and the name found in the text are the same words and must meet in one entity.
  // Cutting the possessive in only one of the two would give a second one, "King".
  EXPECT_EQ(entity_labels("King's Cross is busy."), std::vector<std::string>{"King's Cross"});
  // The sentence cut after "St." goes on naming the park.
  EXPECT_EQ(entity_labels("We walked through St. James's Park."), (std::vector<std::string>{"St. James's Park", "We"}));
  // "St." is followed by a name, so its full stop does not part them. The name is entered before
  // the subject "We".
  EXPECT_EQ(entity_labels("We took the train to St. Ives."), (std::vector<std::string>{"St. Ives", "We"}));
  // A street's short title after its name joins no name after it.
  EXPECT_EQ(entity_labels("I live on Elm St. Bob lives next door."),
            (std::vector<std::string>{"Elm St", "Bob", "I"}));
  // The whole way through the compiler: the shop keeps its ending, "Sam" is not drawn into it, and
  // "I" is added last as the subject.
  EXPECT_EQ(entity_labels("I had lunch at McDonald's with Sam."), (std::vector<std::string>{"McDonald's", "Sam", "I"}));
}

TEST(NlNames, OneNameInEveryApostropheFormIsOneEntity) {
  // Apostrophe forms are treated as equal when a label is looked up, and so are an accented letter
  // and the same letter with a combining accent. The label shown is the spelling met first, so the
  // second text keeps the curly mark. Nothing is dropped, though: "Zoë" and "Zoe" differ, and so
  // do "D'Arcy" and "Darcy".
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"D'Arcy Fenn met D\u2019Arcy Fenn.", {"D'Arcy Fenn"}},
      {"Liam O\u2019Brien and Liam O'Brien left.", {"Liam O\u2019Brien"}},
      {"Jos\u00e9 Ruiz met Jose\u0301 Ruiz.", {"Jos\u00e9 Ruiz"}},
      {"Zo\u00eb met Zoe. D'Arcy met Darcy.", {"Zo\u00eb", "Zoe", "D'Arcy", "Darcy"}},
  };
  // Comparing the full list checks both sides at once: a missing fold would add an entity, and one
  // that goes too far would lose one of the four in the last text.
  for (const auto& [text, expected] : cases) EXPECT_EQ(entity_labels(text), expected) << text;
}

// The fifteen texts of the answer-method directive, word for word, numbered
// 1 to 15 in the order the directive joins them.
#pragma once

#include <array>
#include <string>

namespace directive_texts {

// Serves as the expected side of the directive checks: the suites pick entries by number and
// append them with no separator. That is why texts 3 to 15 begin with a blank while 1 and 2, the
// two possible openings, do not. Slot 0 is an empty filler, so text n sits at index n and the
// array needs one slot more than there are texts. Each entry is several adjacent literals that end
// at a comma; a comma lost between two entries would fuse them, move the later texts down one
// number and leave the last slot empty without a compile error.
inline const std::array<std::string, 16> kText = {
    "",  // the texts are numbered from 1
    // 1
    "Use the retrieved context as evidence.",
    // 2
    "Scan every EVIDENCE row before answering. Collect all candidate facts across turns, resolve "
    "aliases and pronouns, preserve temporal scope, deduplicate equivalent facts, and validate "
    "requested counts or dimensions before synthesizing the answer.",
    // 3
    " Return the complete supported set; do not stop after the first match.",
    // 4
    " This question asks for a complete set. Sweep every EVIDENCE row and collect each distinct "
    "supported item; related items are often mentioned in separate turns far apart, so do not stop "
    "after the first rows that mention the topic. Before answering, re-check the evidence for items "
    "your draft answer is missing. An answer that omits a supported item is incomplete; return "
    "the full deduplicated set.",
    // 5
    " This question asks for a set. Sweep every EVIDENCE row and include each item that DIRECTLY "
    "answers the specific question asked; such items are often in separate turns far apart, so "
    "do not stop after the first match. But match the question's scope exactly: do NOT add items "
    "that are merely related, adjacent, or mentioned nearby without themselves answering the question. "
    "Answer with precisely the responsive items \u2014 neither omitting a responsive one nor padding "
    "the set with extra ones.",
    // 6
    " Output contract: after reasoning, state only the answer itself. For a set, give every supported "
    "item on one line, separated by commas, with no numbering, no headers, and no per-item commentary. "
    "Never restate the question, never narrate where evidence came from, and never append additional "
    "context beyond what was asked.",
    // 7
    " Each context line's bracketed prefix is the timestamp of that message, and speakers describe "
    "events relative to it. Resolve relative time expressions such as 'yesterday', 'last Friday', "
    "'last week', 'last year', or 'a few months ago' into the absolute date or period they denote "
    "using that message's timestamp. When asked when something happened, give the resolved event "
    "time, not the time of the message that mentions it; when asked how long something took or "
    "how much time passed, compute the duration from the resolved event times.",
    // 8
    " If several dated mentions could match the question, first list each candidate event with "
    "its resolved date, then choose deliberately: for past-tense questions pick the instance consistent "
    "with the question's time reference; for future or planning questions pick the earliest planned "
    "occurrence. Never default to the first or most prominent mention.",
    // 9
    " You may combine the evidence with stable, widely known world knowledge only when it supports "
    "one high-confidence interpretation. If multiple plausible interpretations remain, answer 'unknown' "
    "rather than guess.",
    // 10
    " Do not add facts that are not supported by the context.",
    // 11
    " Do not answer 'unknown' when the context clearly supports one specific answer; reserve 'unknown' "
    "for questions the evidence genuinely does not address. For a 'how many' or 'how much' question, "
    "first list every distinct qualifying item or occurrence found in the evidence, then report "
    "the count of that list rather than estimating.",
    // 12
    " When the retrieved context describes a specific real-world named entity \u2014 a person, place, "
    "creative work, product, team, or game \u2014 through distinctive attributes or clues, and stable "
    "widely-known world knowledge identifies exactly one well-known entity matching those clues, "
    "NAME that entity rather than only describing it or answering 'unknown'. If the clues could "
    "plausibly fit more than one well-known entity, do not guess \u2014 name none and answer with what "
    "the context supports.",
    // 13
    " Before giving your final answer, verify your draft against the retrieved context in one pass.",
    // 14
    " Coverage: this question asks for a set, so re-scan every part of the retrieved context and "
    "ADD any qualifying item your draft left out \u2014 supported items are frequently stated in separate "
    "turns far apart.",
    // 15
    " Precision: REMOVE anything in your draft that the question did not ask for \u2014 extra facts, "
    "adjacent details, restated question text, or explanation \u2014 and keep only the exact information "
    "requested. Anchoring: confirm every part of the answer comes from the specific person, event, "
    "and time the question refers to, not a similar-looking but different one elsewhere in the "
    "context; when the question fixes a date or occasion, use only evidence matching it. Then output "
    "only the corrected answer.",
};

}  // namespace directive_texts

// The one owner of what a name's letters are. A name starts with a capital
// letter of any alphabet (Unicode upper-case or title-case letter) and goes on
// through letters, combining marks and digits of any alphabet, so "Kraków",
// "Łódź", "Émile", "Σοφία" and "Ёлка" are read whole and never cut inside a
// word. Scripts without letter case (CJK and the like) have no capitals, so no
// name starts in them; their letters do continue a name that has started.
//
// A name also goes on through an apostrophe or a hyphen when a letter follows
// ("O'Brien", "D'Arcy", "Jean-Luc", "Anne-Marie"), but a possessive or a
// contraction ends it ("Zoë's" is "Zoë", "Don't" is "Don"): the name patterns
// spell this joint as NAME_JOINT, in ASCII.
//
// ASCII stays exactly as every name pattern writes it: the widening only adds
// code points beyond ASCII, so an ASCII text gives the same matches as before.
//
// A name has one form: names are compared, keyed and counted in NFC
// (name_form), so a decomposed "José" is the composed one. Text itself is
// stored as written.
#pragma once

#include <string>
#include <string_view>

namespace vesk::py {

// Where a name goes on past an apostrophe or a hyphen: the mark, unless it is
// an apostrophe before a possessive or contraction ending ('s, 't, 'm, 'd,
// 'll, 're, 've) that closes the word. Each name pattern writes it before the
// letter that must follow ("(?:[a-z]|JOINT[A-Za-z])"). Written in ASCII;
// name_pattern widens the apostrophe to every form of APOSTROPHE_FORMS.
#define NAME_JOINT_TEXT R"((?:-|['](?!(?:[sStTmMdD]|[lL][lL]|[rR][eE]|[vV][eE])\b)))"
inline constexpr std::string_view NAME_JOINT = NAME_JOINT_TEXT;

// The small words that stand between the words of one name, written in lower
// case ("Anneke de Vries", "Piet van Dam", "Jan van der Berg", "Ibn Battuta"'s
// "Muhammad ibn Musa", "Omar al-Farouk"): the name patterns write them before
// a word of a name that follows, so a name goes on through them, never ends
// or starts with one. "al-" joins the word after it without a blank.
#define NAME_PARTICLES_TEXT \
  R"((?:(?:de|del|della|der|den|da|das|dos|di|du|van|von|le|la|bin|ibn|ter|ten)\s+)*(?:al-)?)"
inline constexpr std::string_view NAME_PARTICLES = NAME_PARTICLES_TEXT;
// Whether `word` is one of the particles of NAME_PARTICLES that stand alone
// ("de", "van"), as written there (lower case).
bool is_name_particle(std::string_view word) noexcept;
// The byte length of the "al-" that opens `word` before a name's capital
// ("al-Farouk"), or 0.
std::size_t name_prefix_particle(std::string_view word) noexcept;

// A name's first letter: A-Z, or an upper-case or title-case letter beyond ASCII.
bool is_name_initial(char32_t cp) noexcept;
// A letter, combining mark or digit beyond ASCII: what continues a name (and a
// word of a name) there where its pattern spells ASCII letters. The modifier
// letters of APOSTROPHE_FORMS are apostrophes, not letters.
bool is_name_letter_beyond_ascii(char32_t cp) noexcept;

// A name pattern written with ASCII letter classes, widened to every
// alphabet: "[A-Z]" takes any capital letter (is_name_initial), and every class
// that spells "a-z" (such as "[a-z]", "[A-Za-z0-9]", "[A-Za-z'-]") also takes
// the letters, marks and digits beyond ASCII (is_name_letter_beyond_ascii).
// Every "'" inside a class also takes the other apostrophe forms
// (APOSTROPHE_FORMS), so "O’Brien" and "Oʼ Brien" read as "O'Brien" does.
// Everything else in the pattern is kept as written.
std::string name_pattern(std::string_view pattern);

// The one form in which names are compared, keyed and counted: NFC. Text that
// is already NFC (ASCII included) comes back byte-equal.
std::string name_form(std::string_view name);
// The one form in which a text is searched for a name, or for any words a
// user types: every apostrophe form of APOSTROPHE_FORMS as "'", the case
// folded in every alphabet (full mappings, save that the dotted capital I
// folds to a plain "i": "İlkay" is "ilkay"), and NFC, so "D’Arcy" and
// "d'arcy" are one text and a decomposed "José" the composed one, while an
// accent stays a letter of its own ("Jose" is not "José"). Search the folded
// text for the folded query. Bytes that are not UTF-8 raise as casefold does.
std::string name_fold(std::string_view text);
// The code point offset in `text` of the code point offset `offset` in
// name_form(text), for an offset where a character starts that no combining
// mark joins (a sentence's start or end); the offset past the end maps to
// the end.
long long offset_as_written(std::string_view text, long long offset);

// Whether the "'" at byte `at` of `word` (its apostrophes folded by
// fold_apostrophes) joins two parts of a name, as NAME_JOINT reads it: a
// letter before and after, and no possessive or contraction ending after it.
bool apostrophe_joins_name(std::string_view word, std::size_t at);

}  // namespace vesk::py

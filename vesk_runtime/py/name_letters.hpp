// The one owner of what a name's letters are. A name starts with a capital
// letter of any alphabet (Unicode upper-case or title-case letter) and goes on
// through letters, combining marks and digits of any alphabet, so "Kraków",
// "Łódź", "Émile", "Σοφία" and "Ёлка" are read whole and never cut inside a
// word. Scripts without letter case (CJK and the like) have no capitals, so no
// name starts in them; their letters do continue a name that has started.
//
// ASCII stays exactly as every name pattern writes it: the widening only adds
// code points beyond ASCII, so an ASCII text gives the same matches as before.
#pragma once

#include <string>
#include <string_view>

namespace vesk::py {

// A name's first letter: A-Z, or an upper-case or title-case letter beyond ASCII.
bool is_name_initial(char32_t cp) noexcept;
// A letter, combining mark or digit beyond ASCII: what continues a name (and a
// word of a name) there where its pattern spells ASCII letters.
bool is_name_letter_beyond_ascii(char32_t cp) noexcept;

// A name pattern written with ASCII letter classes, widened to every
// alphabet: "[A-Z]" takes any capital letter (is_name_initial), and every class
// that spells "a-z" (such as "[a-z]", "[A-Za-z0-9]", "[A-Za-z'-]") also takes
// the letters, marks and digits beyond ASCII (is_name_letter_beyond_ascii).
// Everything else in the pattern is kept as written.
std::string name_pattern(std::string_view pattern);

}  // namespace vesk::py

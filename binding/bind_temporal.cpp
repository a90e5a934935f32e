// vesk_runtime.temporal: detection and resolution of temporal expressions,
// timestamp parsing and the distance score, over host datetime objects. A
// shift of an anchor is done with the host's own datetime arithmetic, so the
// anchor's tzinfo object is kept as it is.
#include "binding/bind_temporal.hpp"

#include <pybind11/stl.h>

#include <memory>

#include "binding/convert.hpp"
#include "binding/registry.hpp"
#include "binding/lazy.hpp"
#include "vesk_runtime/py/errors.hpp"

namespace vesk::binding::temporal {

namespace t = vesk::temporal;

namespace {

// Connects the core's temporal functions with Python's datetime objects. Texts and date-times are
// checked and converted on the way in, and dates found by the core come back as new datetime
// objects. Both conversion directions and the anchor shift share one set of datetime classes,
// fetched through classes(). The two converters at the end are also declared in the header for
// other binding code.
struct Classes {
  py::object datetime, timedelta, timezone, utc;
};

// The host's datetime classes, imported on first use. Callers hold the GIL,
// which the import may let go: another thread may then import them too, and
// the first set kept is the one every caller gets. (Not a function-local
// static initialiser: a thread waiting on its guard would hold the GIL that
// the importing thread needs.)
Classes& classes() {
  static Classes* kept = nullptr;
  if (kept != nullptr) return *kept;
  // The set is filled in a local owner first. If the import or an attribute lookup throws, kept
  // stays null and the next call tries again, so no caller sees a half-filled set.
  auto out = std::make_unique<Classes>();
  py::module_ dt = py::module_::import("datetime");
  out->datetime = dt.attr("datetime");
  out->timedelta = dt.attr("timedelta");
  out->timezone = dt.attr("timezone");
  out->utc = out->timezone.attr("utc");
  // The second test is needed because another thread may have stored its set during the import. In
  // that case this set is freed on return, while the GIL is still held.
  if (kept == nullptr) kept = out.release();  // never destroyed, like the module it came from
  return *kept;
}

int int_attr(py::handle obj, const char* name) { return py::cast<int>(obj.attr(name)); }

// Subclasses of str pass the check. Everything else, None and bytes included, raises a TypeError
// that names the argument.
std::string text_arg(const char* name, py::handle obj) {
  if (!PyUnicode_Check(obj.ptr())) {
    throw vesk::py::TypeError(std::string(name) + " must be a string, not " + py_type_name(obj));
  }
  return str_to_utf8(obj);
}

// None is let through before the type check, so it means "no date-time" here, while any other
// object that is not a datetime raises TypeError.
std::optional<t::DateTime> optional_datetime(py::handle obj, const char* what) {
  if (obj.is_none()) return std::nullopt;
  return datetime_from_python(obj, what);
}

py::object optional_to_python(const std::optional<t::DateTime>& v) {
  return v ? datetime_to_python(*v) : py::object(py::none());
}

void bind(py::module_& root) {
  py::module_ mod = submodule(root, "temporal");

  // The groups are non-capturing, so the text can be placed inside a larger pattern without
  // shifting its group numbers. Each month matches short or in full, as in "jan" and "january".
  mod.attr("_MONTH") = py::str(
      "(?:jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|jun(?:e)?|jul(?:y)?|aug(?:ust)?|sep(?:tember)?"
      "|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?)");
  py::dict numbers;
  const char* words[] = {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve"};
  // Position i holds the word for i + 1: "one" at 0 gives 1 and "twelve" at 11 gives 12. The loop
  // bound must follow the length of the word list.
  for (int i = 0; i < 12; ++i) numbers[words[i]] = i + 1;
  mod.attr("_NUMBER_WORDS") = numbers;
  // The pattern texts are themselves built on first use.
  lazy_attr(mod, "_TEMPORAL_RE", []() { return compile_pattern(vesk::temporal::_TEMPORAL_RE_pattern(), true); });
  lazy_attr(mod, "_RELATIVE_RE", []() { return compile_pattern(vesk::temporal::_RELATIVE_RE_pattern(), true); });
  py::dict offsets;
  // The offsets are whole days with a month taken as 30 and a year as 365, whatever the calendar
  // says. "last month" is therefore -30 even after a month of 31 days.
  const std::pair<const char*, int> named[] = {{"yesterday", -1}, {"today", 0},        {"tomorrow", 1},
                                               {"last week", -7}, {"this week", 0},    {"next week", 7},
                                               {"last month", -30}, {"this month", 0}, {"next month", 30},
                                               {"last year", -365}, {"this year", 0},  {"next year", 365}};
  for (const auto& [phrase, days] : named) offsets[phrase] = days;
  mod.attr("_NAMED_RELATIVE_OFFSETS") = offsets;

  mod.def(
      "detect_temporal_tokens",
      [](py::handle question) {
        const std::string q = text_arg("question", question);
        std::vector<std::string> tokens;
        {
          py::gil_scoped_release release;
          tokens = t::detect_temporal_tokens(q);
        }
        py::list out;
        for (const auto& s : tokens) out.append(utf8_to_str(s));
        return out;
      },
      py::arg("question"), "Every temporal expression of the question, in text order.");
  mod.def(
      "parse_iso",
      [](py::handle ts) -> py::object {
        // None gives None, but any other object that is not a string raises TypeError with the
        // wording of Python's own strptime. Text that cannot be parsed gives None instead of an
        // error.
        if (ts.is_none()) return py::none();
        if (!PyUnicode_Check(ts.ptr())) {
          throw vesk::py::TypeError("strptime() argument 1 must be str, not " + py_type_name(ts));
        }
        return optional_to_python(t::parse_iso(str_to_utf8(ts)));
      },
      py::arg("ts"),
      "A stored timestamp as a datetime (YYYY-MM-DD HH:MM, YYYY-MM-DDTHH:MM:SS with optional fraction and UTC "
      "offset, YYYY-MM-DD), or None.");
  mod.def(
      "parse_temporal_reference",
      [](py::handle question, py::handle anchor) -> py::object {
        const std::string q = text_arg("question", question);
        // The converted value is dropped on purpose: the call is made for its type check. Done
        // this early, it rejects a wrong anchor even when the question names a full date and the
        // anchor would not be used.
        if (!anchor.is_none()) datetime_from_python(anchor, "anchor");
        // The core learns only whether an anchor exists, not its value. It answers with a date or
        // a number of days, and the shift itself is done below.
        const t::TemporalResolution r = t::resolve_temporal_reference(q, !anchor.is_none());
        switch (r.kind) {
          case t::TemporalResolution::Kind::Date: return datetime_to_python(r.date);
          case t::TemporalResolution::Kind::Shift: {
            // Adding a timedelta moves the wall-clock date and keeps the time of day and tzinfo.
            // With r.days = -7 an anchor on the 15th at 09:00 becomes the 8th at 09:00. A result
            // outside Python's year range raises OverflowError.
            py::object delta = classes().timedelta(py::arg("days") = r.days);
            return py::reinterpret_borrow<py::object>(anchor).attr("__add__")(delta);
          }
          case t::TemporalResolution::Kind::None: break;
        }
        return py::none();
      },
      py::arg("question"), py::kw_only(), py::arg("anchor") = py::none(),
      "The one date-time the question refers to (an ISO date it names, or a shift of the anchor), or None.");
  mod.def(
      "temporal_distance_score",
      [](py::handle ref, py::handle candidate, double decay) {
        // With the default decay of 30, date-times 30 days apart score exp(-1), about 0.368, and
        // equal ones score 1.
        return t::temporal_distance_score(optional_datetime(ref, "question_date_ref"),
                                          optional_datetime(candidate, "candidate_timestamp"), decay);
      },
      py::arg("question_date_ref"), py::arg("candidate_timestamp"), py::arg("decay_constant") = 30.0,
      "exp(-days apart / decay_constant), or 0.0 when either date-time is None.");
  mod.def(
      "_parse_count", [](py::handle value) { return t::_parse_count(text_arg("value", value)); }, py::arg("value"));
  mod.def(
      "_unit_days", [](py::handle unit) { return t::_unit_days(text_arg("unit", unit)); }, py::arg("unit"));
}

}  // namespace

t::DateTime datetime_from_python(py::handle obj, const char* what) {
  Classes& c = classes();
  // Subclasses of datetime are accepted. A plain date is not, since date is the base class and has
  // no time or offset.
  if (!py::isinstance(obj, c.datetime)) {
    throw vesk::py::TypeError(std::string(what) + " must be a datetime, not " + py_type_name(obj));
  }
  py::object offset = obj.attr("utcoffset")();
  std::optional<std::int64_t> off;
  if (!offset.is_none()) {
    // A timedelta keeps negative values as negative days plus positive seconds. For UTC-5 that is
    // days = -1 and seconds = 68400, so (-86400 + 68400) * 1000000 gives -18000000000
    // microseconds. The widening cast keeps the product, which does not fit in 32 bits, from
    // overflowing.
    off = (static_cast<std::int64_t>(int_attr(offset, "days")) * 86400 + int_attr(offset, "seconds")) * 1000000 +
          int_attr(offset, "microseconds");
  }
  // Only the offset in force at that moment is carried over. The zone's name and rules are lost,
  // which is why a shift must be applied to the original anchor and not to this value.
  return t::DateTime::from_fields(int_attr(obj, "year"), int_attr(obj, "month"), int_attr(obj, "day"),
                                  int_attr(obj, "hour"), int_attr(obj, "minute"), int_attr(obj, "second"),
                                  int_attr(obj, "microsecond"), off);
}

py::object datetime_to_python(const t::DateTime& v) {
  Classes& c = classes();
  const t::DateTime::Fields f = v.fields();
  py::object tz = py::none();
  // An absent offset and an offset of 0 are different: the first gives a naive datetime, the
  // second one in UTC. Python's timezone takes only offsets of less than 24 hours either way and
  // raises ValueError for others.
  if (v.offset_micros) {
    tz = *v.offset_micros == 0 ? c.utc : c.timezone(c.timedelta(py::arg("microseconds") = *v.offset_micros));
  }
  return c.datetime(f.year, f.month, f.day, f.hour, f.minute, f.second, f.microsecond, py::arg("tzinfo") = tz);
}

VESK_BINDING("temporal", bind);

}  // namespace vesk::binding::temporal

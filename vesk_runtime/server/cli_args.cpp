// Command-line parsing for the native front ends. See cli_args.hpp.
#include "vesk_runtime/server/cli_args.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/settings.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::cli {

namespace {

// An argument that starts with "-" is an option unless it reads as a negative number.
bool looks_like_option(const std::string& a) {
  // An empty argument and a lone "-" are not options, so either can serve as an option's value.
  if (a.size() < 2 || a[0] != '-') return false;
  bool digit = false, dot = false;
  for (std::size_t i = 1; i < a.size(); ++i) {
    if (a[i] >= '0' && a[i] <= '9') digit = true;
    else if (a[i] == '.' && !dot) dot = true;
    else return true;
  }
  // "-5" and "-1.5" have a digit and at most one dot, so they count as values. "-1.2.3" already
  // returned true at its second dot, and "-." has no digit and is an option.
  return !digit;
}

}  // namespace

// The name is given without dashes; parse cuts the "--" off again for its result keys. An empty
// convert leaves the value as typed.
void ArgParser::add_option(std::string name, std::string help,
                           std::function<std::string(const std::string&)> convert) {
  options_.push_back({"--" + std::move(name), std::move(help), std::move(convert)});
}

void ArgParser::add_flag(std::string name, std::string help) {
  options_.push_back({"--" + std::move(name), std::move(help), {}, true});
}

std::string ArgParser::metavar(const Option& o) const {
  std::string m = o.name.substr(2);
  // "db-path" becomes "DB_PATH". The cast to unsigned char is needed because toupper is undefined
  // for negative char values.
  for (char& c : m) c = (c == '-') ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return m;
}

std::string ArgParser::usage() const {
  std::string u = "usage: " + prog_ + " [-h]";
  for (const auto& o : options_) u += " [" + o.name + (o.flag ? "" : " " + metavar(o)) + "]";
  return u + "\n";
}

std::string ArgParser::help() const {
  std::string h = usage() + "\n" + description_ + "\n\noptions:\n";
  std::vector<std::pair<std::string, std::string>> rows{{"-h, --help", "show this help message and exit"}};
  for (const auto& o : options_) rows.emplace_back(o.name + (o.flag ? "" : " " + metavar(o)), o.help);
  std::size_t width = 0;
  // The width must cover every row, the help row included: the padding below subtracts unsigned
  // sizes and would wrap around for a longer row. The two extra spaces separate even the widest
  // name from its text.
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& r : rows) h += "  " + r.first + std::string(width - r.first.size() + 2, ' ') + r.second + "\n";
  return h;
}

void ArgParser::fail(const std::string& message) const {
  // Nothing is printed here; the text travels in the exception and run_with_error_line writes it.
  // parse relies on this call not returning.
  throw ParserExit{2, "", usage() + prog_ + ": error: " + message + "\n"};
}

std::map<std::string, std::optional<std::string>> ArgParser::parse(
    const std::vector<std::string>& argv) const {
  std::map<std::string, std::optional<std::string>> values;
  // Every option has a key in the result from the start, so callers can tell an option not given
  // (no value) from one given as empty text.
  for (const auto& o : options_) values[o.name.substr(2)] = std::nullopt;
  // Unknown arguments are gathered and reported together after the loop, so a help request or a
  // faulty known option further along is acted on first.
  std::vector<std::string> unknown;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "-h" || arg == "--help") throw ParserExit{0, help(), ""};
    if (arg.size() < 2 || arg[0] != '-' || arg == "--" ) {
      unknown.push_back(arg);
      continue;
    }
    std::string name = arg, inline_value;
    bool has_inline = false;
    // Only the first "=" splits: "--db=a=b" gives the name "--db" and the value "a=b". "--db="
    // counts as an explicit empty value.
    if (const auto eq = arg.find('='); eq != std::string::npos && arg.starts_with("--")) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
      has_inline = true;
    }
    const Option* match = nullptr;
    std::vector<const Option*> prefixed;
    for (const auto& o : options_) {
      if (o.name == name) match = &o;
      else if (name.size() > 2 && o.name.starts_with(name)) prefixed.push_back(&o);
    }
    if (!match && prefixed.size() == 1) match = prefixed[0];
    if (!match && prefixed.size() > 1) {
      std::string names;
      for (const auto* o : prefixed) names += (names.empty() ? "" : ", ") + o->name;
      fail("ambiguous option: " + name + " could match " + names);
    }
    if (!match) {
      // The word after an unknown option is not consumed; it is looked at on its own in the next
      // pass.
      unknown.push_back(arg);
      continue;
    }
    std::string value;
    if (match->flag) {
      if (has_inline) fail("argument " + match->name + ": ignored explicit argument '" + inline_value + "'");
      values[match->name.substr(2)] = "1";
      continue;
    }
    if (has_inline) {
      value = inline_value;
    } else {
      // The next argument may be a negative number but not another option. A value such as "-x"
      // can still be given as "--name=-x", since the inline form skips this test.
      if (i + 1 >= argv.size() || looks_like_option(argv[i + 1]))
        fail("argument " + match->name + ": expected one argument");
      value = argv[++i];
    }
    if (match->convert) {
      try {
        value = match->convert(value);
      } catch (const ArgumentTypeError& e) {
        // Only ArgumentTypeError becomes a usage error; other exceptions from a converter leave
        // parse unchanged.
        fail("argument " + match->name + ": " + e.what());
      }
    }
    // When an option is repeated, the last value wins.
    values[match->name.substr(2)] = value;
  }
  if (!unknown.empty()) {
    std::string list;
    for (const auto& u : unknown) list += (list.empty() ? "" : " ") + u;
    fail("unrecognized arguments: " + list);
  }
  return values;
}

std::optional<std::string> db_path_from_env() {
  // The order sets the priority: VESK_SERVER_DB wins, and one that is unset or blank after
  // trimming falls through to VESK_DB_PATH.
  for (const char* name : {"VESK_SERVER_DB", "VESK_DB_PATH"}) {
    const char* v = std::getenv(name);
    std::string t = v ? py::strip(v) : std::string();
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

bool debug_enabled() {
  const char* v = std::getenv("VESK_DEBUG");
  return py::is_true_word(v ? v : "");
}

int error_line(const std::exception& e) {
  // The bare throw passes on the exception being handled with its full type, so this function may
  // be called only from inside a catch block; elsewhere it would end the program.
  if (debug_enabled()) throw;
  std::fprintf(stderr, "error: %s\n", e.what());
  return 2;
}

// Returns the body's status, the status of a parser exit, or 2 for the three error types caught
// below. Any other exception goes on to the caller.
int run_with_error_line(const std::function<int()>& body) {
  try {
    return body();
  } catch (const ParserExit& e) {
    std::fputs(e.out.c_str(), stdout);
    std::fputs(e.err.c_str(), stderr);
    std::fflush(stdout);
    return e.status;
  } catch (const py::OSError& e) {
    return error_line(e);
  } catch (const py::RuntimeError& e) {
    return error_line(e);
  } catch (const py::ValueError& e) {
    return error_line(e);
  }
}

}  // namespace vesk::cli

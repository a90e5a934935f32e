// Module loggers and the process-wide sink.
#include "vesk_runtime/py/log.hpp"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/process/fork_guard.hpp"
#include "vesk_runtime/py/json.hpp"
#include "vesk_runtime/py/text.hpp"

namespace vesk::py {
namespace {

// One line at a time on stderr.
std::mutex g_stderr_mutex;
// After a fork the child keeps only the forking thread, so a mutex that another thread held at
// that moment would stay locked there forever. The call is made during static initialization,
// before main runs.
[[maybe_unused]] const bool kStderrMutexRenewed = vesk::fork::renew_in_child(g_stderr_mutex);

// Python's last-resort handler: WARNING and above, the bare message, to stderr.
class StderrSink : public LogSink {
 public:
  bool enabled(const std::string&, LogLevel level) override { return level >= LogLevel::WARNING; }
  // Without arguments the format is written as it stands, so "100%" passes and "%%" keeps both
  // signs. The text is built before the mutex is taken, so the lock covers only the write.
  void emit(const std::string&, LogLevel level, const std::string& format,
            const std::vector<Value>& args) override {
    std::string line;
    try {
      line = args.empty() ? format : percent_format(format, args);
    } catch (const Exception&) {
      // A bad format or argument list must not make a log call raise, so the raw format is written
      // instead.
      line = format;
    }
    std::lock_guard<std::mutex> lock(g_stderr_mutex);
    std::cerr << line << '\n';
  }
};

std::mutex g_sink_mutex;
[[maybe_unused]] const bool kSinkMutexRenewed = vesk::fork::renew_in_child(g_sink_mutex);
// Returns a reference to the shared slot itself, so set_log_sink and log_sink hold g_sink_mutex
// while they use it.
std::shared_ptr<LogSink>& sink_slot() {
  static std::shared_ptr<LogSink> sink = std::make_shared<StderrSink>();
  return sink;
}
[[maybe_unused]] const bool kSinkSlotMade = vesk::fork::make_at_import<&sink_slot>();

// `conv_spec` holds flags, width and precision without the percent sign or the letter. Finite
// values are handed to snprintf through a rebuilt C format.
std::string number_text(const Value& v, char conv, const std::string& conv_spec) {
  char buf[512];
  std::string fmt = "%" + conv_spec;
  if (conv == 'd' || conv == 'i' || conv == 'x' || conv == 'X' || conv == 'o') {
    long long n;
    if (v.is_boolean()) n = v.get<bool>() ? 1 : 0;
    else if (v.is_number_integer()) n = v.get<long long>();
    else if (v.is_number_float()) {
      if (conv != 'd' && conv != 'i') throw TypeError(std::string("%") + conv + " format: an integer is required, not float");
      double d = v.get<double>();
      if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
      // The bound lies just under 2^63 (about 9.223e18), so the cast below stays within the range
      // of long long.
      if (std::fabs(d) >= 9.2e18) {
        // Beyond 64 bits Python prints the whole integer; %.0f of the
        // truncated value gives the same digits.
        std::snprintf(buf, sizeof buf, "%.0f", std::trunc(d));
        return buf;
      }
      // The cast drops the fraction toward zero, as Python does: 2.9 gives 2 and -2.9 gives -2.
      n = static_cast<long long>(d);
    } else {
      throw TypeError(std::string("%") + conv + " format: a real number is required, not " + type_name(v));
    }
    // The argument is a long long, so the length modifier must stand before the letter: "05" with
    // 'd' becomes "%05lld".
    fmt += "ll";
    fmt += conv;
    std::snprintf(buf, sizeof buf, fmt.c_str(), n);
    return buf;
  }
  double d;
  if (v.is_boolean()) d = v.get<bool>() ? 1.0 : 0.0;
  else if (v.is_number()) d = v.get<double>();
  else throw TypeError(std::string("must be real number, not ") + type_name(v));
  if (std::isnan(d) || std::isinf(d)) {
    // C's printf pads non-finite values differently from Python; pad by hand.
    std::string word = std::isnan(d) ? "nan" : "inf";
    if (std::isupper(static_cast<unsigned char>(conv))) word = upper(word);
    // NaN never takes a minus, whatever its sign bit; '+' wins over a space when both flags are
    // given.
    if (std::signbit(d) && !std::isnan(d)) word = "-" + word;
    else if (conv_spec.find('+') != std::string::npos) word = "+" + word;
    else if (conv_spec.find(' ') != std::string::npos) word = " " + word;
    // Leading zeros are skipped as flags, and reading stops at the dot, so precision plays no part
    // here.
    std::size_t width = 0, k = 0;
    while (k < conv_spec.size() && std::string_view("-+ #0").find(conv_spec[k]) != std::string_view::npos) ++k;
    while (k < conv_spec.size() && std::isdigit(static_cast<unsigned char>(conv_spec[k]))) width = width * 10 + (conv_spec[k++] - '0');
    if (word.size() < width) {
      const std::size_t pad = width - word.size();
      if (conv_spec.find('-') != std::string::npos) word += std::string(pad, ' ');
      else if (conv_spec.find('0') != std::string::npos && conv_spec.find('0') < conv_spec.find_first_of("123456789.") ) word = std::string(pad, '0') + word;
      else word = std::string(pad, ' ') + word;
    }
    return word;
  }
  fmt += conv;
  std::snprintf(buf, sizeof buf, fmt.c_str(), d);
  return buf;
}

}  // namespace

// The old sink's reference is dropped while the mutex is held, so a sink's destructor must not log
// or call log_sink.
void set_log_sink(std::shared_ptr<LogSink> sink) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  sink_slot() = sink ? std::move(sink) : std::make_shared<StderrSink>();
}

// The returned copy keeps the sink alive for a caller still using it when another thread installs
// a new one.
std::shared_ptr<LogSink> log_sink() {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  return sink_slot();
}

// Reads the format once, each conversion taking the next argument: "%05d|%-4s" with 42 and "ab"
// gives "00042|ab  ".
std::string percent_format(const std::string& format, const std::vector<Value>& args) {
  std::string out;
  std::size_t argi = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (++i >= format.size()) throw ValueError("incomplete format");
    if (format[i] == '%') {
      out.push_back('%');
      continue;
    }
    // flags, width, precision
    std::string conv_spec;
    while (i < format.size() && std::string_view("-+ #0").find(format[i]) != std::string_view::npos) conv_spec.push_back(format[i++]);
    while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) conv_spec.push_back(format[i++]);
    if (i < format.size() && format[i] == '.') {
      conv_spec.push_back(format[i++]);
      while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) conv_spec.push_back(format[i++]);
    }
    // Reached when the text ends inside a conversion, as in "%5".
    if (i >= format.size()) throw ValueError("incomplete format");
    const char conv = format[i];
    if (argi >= args.size()) throw TypeError("not enough arguments for format string");
    const Value& v = args[argi++];
    std::string piece;
    switch (conv) {
      case 's': piece = py_str(v); break;
      case 'r': piece = py_repr(v); break;
      case 'd': case 'i': case 'x': case 'X': case 'o':
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
        piece = number_text(v, conv, conv == 's' ? "" : conv_spec);
        out += piece;
        // Goes on with the outer loop, because number_text has already applied width and
        // precision.
        continue;
      default: {
        char buf[80];
        std::snprintf(buf, sizeof buf, "unsupported format character '%c' (0x%x) at index %zu", conv,
                      static_cast<unsigned>(static_cast<unsigned char>(conv)), i);
        throw ValueError(buf);
      }
    }
    // %s / %r honour width, precision and '-' on the text (code points).
    std::size_t dot = conv_spec.find('.');
    bool left = conv_spec.find('-') != std::string::npos;
    std::string width_s, prec_s;
    // Leading zeros are dropped as flags, so "010" means width 10, and text is padded with spaces
    // only.
    for (std::size_t k = 0; k < (dot == std::string::npos ? conv_spec.size() : dot); ++k)
      if (std::isdigit(static_cast<unsigned char>(conv_spec[k])) && !(width_s.empty() && conv_spec[k] == '0')) width_s.push_back(conv_spec[k]);
    if (dot != std::string::npos) prec_s = conv_spec.substr(dot + 1);
    // Cutting comes before padding: "%6.2s" with "abc" gives four spaces and "ab". A dot without
    // digits means precision 0, which leaves no text.
    if (dot != std::string::npos) piece = cp_slice(piece, 0, prec_s.empty() ? 0 : std::stoll(prec_s));
    if (!width_s.empty()) {
      std::size_t w = std::stoul(width_s), n = cp_len(piece);
      if (n < w) piece = left ? piece + std::string(w - n, ' ') : std::string(w - n, ' ') + piece;
    }
    out += piece;
  }
  if (argi < args.size()) throw TypeError("not all arguments converted during string formatting");
  return out;
}

bool Logger::enabled(LogLevel level) const { return log_sink()->enabled(name_, level); }

// Does not test the level; the debug to error helpers do so first, and a direct call reaches the
// sink at any level.
void Logger::log(LogLevel level, const std::string& format, std::vector<Value> args) const {
  log_sink()->emit(name_, level, format, args);
}

}  // namespace vesk::py

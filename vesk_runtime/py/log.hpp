// Module loggers. Each module owns one `Logger` named "vesk_runtime.<module>".
// Messages are %-style formats with their arguments kept apart, formatted only
// when a record is emitted (as Python logging does). Inside the host the
// binding installs a sink that forwards to Python `logging`; native programs
// keep the default sink, which writes WARNING and above to standard error,
// like Python's last-resort handler. The system sets no handler or level.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vesk_runtime/py/value.hpp"

namespace vesk::py {

enum class LogLevel : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// Receives every record. Implementations must be thread-safe.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual bool enabled(const std::string& logger, LogLevel level) = 0;
  virtual void emit(const std::string& logger, LogLevel level, const std::string& format,
                    const std::vector<Value>& args) = 0;
};

// Replaces the process-wide sink (nullptr restores the standard-error sink).
void set_log_sink(std::shared_ptr<LogSink> sink);
std::shared_ptr<LogSink> log_sink();

// Python's `format % args` for the conversions the system uses: %s %r %d %i
// %f %.Nf %e %g %x %%, with widths and flags. Raises TypeError on a mismatch,
// as Python does.
std::string percent_format(const std::string& format, const std::vector<Value>& args);

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const noexcept { return name_; }

  bool enabled(LogLevel level) const;
  void log(LogLevel level, const std::string& format, std::vector<Value> args = {}) const;

  template <class... A> void debug(const std::string& f, A&&... a) const { emit(LogLevel::DEBUG, f, std::forward<A>(a)...); }
  template <class... A> void info(const std::string& f, A&&... a) const { emit(LogLevel::INFO, f, std::forward<A>(a)...); }
  template <class... A> void warning(const std::string& f, A&&... a) const { emit(LogLevel::WARNING, f, std::forward<A>(a)...); }
  template <class... A> void error(const std::string& f, A&&... a) const { emit(LogLevel::ERROR, f, std::forward<A>(a)...); }

 private:
  template <class... A> void emit(LogLevel level, const std::string& f, A&&... a) const {
    if (!enabled(level)) return;  // arguments are not even converted when nobody listens
    log(level, f, std::vector<Value>{Value(std::forward<A>(a))...});
  }
  std::string name_;
};

}  // namespace vesk::py

// Python's `format % args` as the loggers format their records, and the
// logger/sink contract. Expected texts are what CPython 3.12 prints.
#include "vesk_runtime/py/log.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "vesk_runtime/py/errors.hpp"

namespace vesk::py {
namespace {

using Args = std::vector<Value>;

// Numbers follow Python's rules: %d cuts 3.7 toward zero to 3, and %.0f rounds the tie 2.5 to the
// even 2. %r picks double quotes for it's because the text holds a single quote, and strings
// inside a list are shown quoted even under %s.
TEST(PercentFormat, Conversions) {
  struct Case { const char* format; Args args; const char* want; };
  const Case cases[] = {
      {"%s and %r", {"it's", "it's"}, "it's and \"it's\""},
      {"%d items", {3.7}, "3 items"},
      {"%i", {-7}, "-7"},
      {"%d", {true}, "1"},
      {"%.3f", {2.0005}, "2.001"},
      {"%.3f", {1}, "1.000"},
      {"%.0f", {2.5}, "2"},
      {"[%5s|%-5s]", {"ab", "cd"}, "[   ab|cd   ]"},
      {"%3s|", {"\u00e9"}, "  \u00e9|"},      // width counts code points
      {"%-4r|", {"\u00e9"}, "'\u00e9' |"},
      {"%.2s", {"abcdef"}, "ab"},
      {"100%%", {}, "100%"},
      {"%s", {Value::parse(R"([1, "a", null, true, 1.0])")}, "[1, 'a', None, True, 1.0]"},
      {"%r", {Value::parse(R"({"k": 1.5, "n": null})")}, "{'k': 1.5, 'n': None}"},
      {"%s", {1e16}, "1e+16"},
      {"%s", {1e-5}, "1e-05"},
      {"%s", {""}, ""},
      {"%x", {255}, "ff"},
      {"%5.1f", {3.14159}, "  3.1"},
      {"%05d", {42}, "00042"},
      {"%+d", {5}, "+5"},
      {"%e", {12345.678}, "1.234568e+04"},
      {"%g", {0.0001}, "0.0001"},
      {"%f", {std::numeric_limits<double>::quiet_NaN()}, "nan"},
      {"retry %d/%d for %s: %s", {1, 3, "db", "locked"}, "retry 1/3 for db: locked"},
  };
  for (const auto& c : cases) {
    // The format is printed on a mismatch, since the loop gives no other sign of which row failed.
    EXPECT_EQ(percent_format(c.format, c.args), c.want) << c.format;
  }
}

// Precision means nothing for infinity, but width still applies: three letters padded to five.
TEST(PercentFormat, NonFiniteHonoursWidth) {
  EXPECT_EQ(percent_format("%5.1f|", {std::numeric_limits<double>::infinity()}), "  inf|");
}

struct ErrorCase { const char* format; Args args; const char* message; };

// E is the exception type that all the given cases must raise. Another type is not caught here, so
// it ends the test as a failure and the remaining cases do not run.
template <class E>
void expect_raises(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    try {
      percent_format(c.format, c.args);
      ADD_FAILURE() << c.format << " did not raise";
    } catch (const E& e) {
      // Compares the characters, as both sides are C strings and == would compare pointers.
      EXPECT_STREQ(e.what(), c.message) << c.format;
    }
  }
}

TEST(PercentFormat, MismatchesRaiseAsPython) {
  expect_raises<TypeError>({
      {"%s %s", {"a"}, "not enough arguments for format string"},
      {"%s", {"a", "b"}, "not all arguments converted during string formatting"},
      {"no conversions", {1}, "not all arguments converted during string formatting"},
      {"%d", {"x"}, "%d format: a real number is required, not str"},
      {"%f", {"x"}, "must be real number, not str"},
      {"%x", {1.5}, "%x format: an integer is required, not float"},
  });
  // The index counts from zero and points at the conversion character, not the %, so q in "%q" is
  // at 1.
  expect_raises<ValueError>({
      {"abc %", {}, "incomplete format"},
      {"%q", {1}, "unsupported format character 'q' (0x71) at index 1"},
      {"%d", {std::numeric_limits<double>::quiet_NaN()}, "cannot convert float NaN to integer"},
  });
  // Infinity raises a different type from NaN, so it cannot share the ValueError table.
  EXPECT_THROW(percent_format("%d", {std::numeric_limits<double>::infinity()}), OverflowError);
}

// Records what a logger hands to the sink, keeping format and arguments apart.
class RecordingSink : public LogSink {
 public:
  explicit RecordingSink(LogLevel threshold) : threshold_(threshold) {}
  bool enabled(const std::string&, LogLevel level) override { return level >= threshold_; }
  // Does not test the level itself, so a record below the threshold stays out only if enabled() is
  // asked first. The record holds copies and stays readable after the call.
  void emit(const std::string& logger, LogLevel level, const std::string& format, const Args& args) override {
    std::lock_guard<std::mutex> lock(m_);
    records.push_back({logger, level, format, args});
  }
  struct Record { std::string logger; LogLevel level; std::string format; Args args; };
  std::vector<Record> records;

 private:
  LogLevel threshold_;
  std::mutex m_;
};

TEST(Logger, SinkReceivesUnformattedRecordsAboveItsLevel) {
  auto sink = std::make_shared<RecordingSink>(LogLevel::INFO);
  set_log_sink(sink);
  const Logger log("vesk_runtime.test");
  log.debug("hidden %s", "x");
  log.warning("retry %d/%d for %s", 2, 5, "job");
  log.info("plain");
  // Done before the assertions because a failing ASSERT_EQ returns at once and would leave this
  // sink installed for later tests.
  set_log_sink(nullptr);  // back to standard error
  // Fatal on purpose, as the lines below index both records. Debug falls below INFO, which leaves
  // the warning and then the info.
  ASSERT_EQ(sink->records.size(), 2u);
  EXPECT_EQ(sink->records[0].logger, "vesk_runtime.test");
  EXPECT_EQ(sink->records[0].level, LogLevel::WARNING);
  EXPECT_EQ(sink->records[0].format, "retry %d/%d for %s");
  EXPECT_EQ(percent_format(sink->records[0].format, sink->records[0].args), "retry 2/5 for job");
  EXPECT_EQ(sink->records[1].args.size(), 0u);
  EXPECT_NE(log_sink(), sink);
}

}  // namespace
}  // namespace vesk::py

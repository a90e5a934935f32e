// Out-of-line parts of the exception hierarchy.
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/py/error_text.hpp"

#include <atomic>
#include <cerrno>
#include <new>
#include <cstring>
#include <string_view>

#include "vesk_runtime/py/text.hpp"

namespace vesk::py {

JSONDecodeError::JSONDecodeError(const std::string& msg, std::size_t pos, std::size_t lineno,
                                 std::size_t colno)
    : ValueError(msg + ": line " + std::to_string(lineno) + " column " + std::to_string(colno) +
                 " (char " + std::to_string(pos) + ")"),
      msg_(msg),
      pos_(pos),
      lineno_(lineno),
      colno_(colno) {}

void raise_os_error(int err, const std::string& filename) {
  // Copied into a string at once, because strerror may reuse its buffer on a later call.
  const std::string text = std::strerror(err);
  switch (err) {
    case ENOENT: throw FileNotFoundError(text, err, filename);
    case EEXIST: throw FileExistsError(text, err, filename);
    case EACCES:
    case EPERM: throw PermissionError(text, err, filename);
    case EISDIR: throw IsADirectoryError(text, err, filename);
    case ENOTDIR: throw NotADirectoryError(text, err, filename);
    case ETIMEDOUT: throw TimeoutError(text, err, filename);
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE: throw ConnectionError(text, err, filename);
    // Any other number, such as ENOSPC, stays a plain OSError. Its errno is still kept, and
    // is_out_of_space depends on that.
    default: throw OSError(text, err, filename);
  }
}

// Each dynamic_cast also matches subclasses, so a class must be tested before its bases. A class
// without a line of its own gets the name of its nearest listed base: RecordConflictError and
// InvalidRecordsError give "ValueError", WriteStepError gives "RuntimeError". Only string literals
// are returned, so the caller frees nothing.
const char* exception_class_name(const std::exception& e) noexcept {
  // Most derived first.
  if (dynamic_cast<const PublicAPIInputError*>(&e)) return "PublicAPIInputError";
  if (dynamic_cast<const IdentityMergeError*>(&e)) return "IdentityMergeError";
  if (dynamic_cast<const JSONDecodeError*>(&e)) return "JSONDecodeError";
  if (dynamic_cast<const UnicodeDecodeError*>(&e)) return "UnicodeDecodeError";
  if (dynamic_cast<const ValueError*>(&e)) return "ValueError";
  if (dynamic_cast<const TypeError*>(&e)) return "TypeError";
  if (dynamic_cast<const IndexError*>(&e)) return "IndexError";
  if (dynamic_cast<const KeyError*>(&e)) return "KeyError";
  if (dynamic_cast<const NotImplementedError*>(&e)) return "NotImplementedError";
  if (dynamic_cast<const JLensUnavailable*>(&e)) return "JLensUnavailable";
  if (dynamic_cast<const RuntimeError*>(&e)) return "RuntimeError";
  if (dynamic_cast<const OverflowError*>(&e)) return "OverflowError";
  if (dynamic_cast<const ZeroDivisionError*>(&e)) return "ZeroDivisionError";
  if (dynamic_cast<const ArithmeticError*>(&e)) return "ArithmeticError";
  if (dynamic_cast<const FileNotFoundError*>(&e)) return "FileNotFoundError";
  if (dynamic_cast<const FileExistsError*>(&e)) return "FileExistsError";
  if (dynamic_cast<const PermissionError*>(&e)) return "PermissionError";
  if (dynamic_cast<const IsADirectoryError*>(&e)) return "IsADirectoryError";
  if (dynamic_cast<const NotADirectoryError*>(&e)) return "NotADirectoryError";
  if (dynamic_cast<const TimeoutError*>(&e)) return "TimeoutError";
  if (dynamic_cast<const ConnectionError*>(&e)) return "ConnectionError";
  if (dynamic_cast<const OSError*>(&e)) return "OSError";
  // The sqlite classes answer with the bare names they have inside Python's sqlite3 module, hence
  // no "Sqlite" prefix.
  if (dynamic_cast<const SqliteIntegrityError*>(&e)) return "IntegrityError";
  if (dynamic_cast<const SqliteOperationalError*>(&e)) return "OperationalError";
  if (dynamic_cast<const SqliteProgrammingError*>(&e)) return "ProgrammingError";
  if (dynamic_cast<const SqliteDatabaseError*>(&e)) return "DatabaseError";
  if (dynamic_cast<const SqliteError*>(&e)) return "Error";
  if (dynamic_cast<const JsonRpcError*>(&e)) return "JsonRpcError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  return "Exception";
}

namespace {
// Atomic, so that the describer can be installed while other threads are building reprs. Null
// means none is installed.
std::atomic<ForeignExceptionRepr> g_foreign_repr{nullptr};
}  // namespace

void set_foreign_exception_repr(ForeignExceptionRepr describer) noexcept { g_foreign_repr.store(describer); }

std::string exception_str(const std::exception& e) {
  if (const auto* k = dynamic_cast<const KeyError*>(&e)) return repr_str(k->what());
  if (const auto* o = dynamic_cast<const OSError*>(&e)) {
    // An errno of 0 means that none applies, so the message stands alone and the filename is not
    // shown.
    if (o->error_number() == 0) return o->what();
    // With errno 2 and the filename a.txt this builds "[Errno 2] No such file or directory:
    // 'a.txt'".
    std::string text = "[Errno " + std::to_string(o->error_number()) + "] " + o->what();
    if (!o->filename().empty()) text += ": " + repr_str(o->filename());
    return text;
  }
  return e.what();
}

// An exception_ptr reveals its type only by being rethrown, so the handlers below do the sorting,
// and they must run from OSError to Exception to std::exception. The core's own errors never reach
// the describer. When the describer does answer, its text is used whole and `class_name` is
// ignored.
std::string exception_repr(const std::exception_ptr& error, const char* class_name) {
  if (!error) return "None";
  auto foreign = [&]() -> std::optional<std::string> {
    // Loaded once, so the null test and the call see the same pointer.
    const ForeignExceptionRepr describer = g_foreign_repr.load();
    return describer ? describer(error) : std::nullopt;
  };
  try {
    std::rethrow_exception(error);
  } catch (const OSError& e) {
    // OSError(errno, strerror) keeps only those two as its arguments.
    const std::string name = class_name ? class_name : exception_class_name(e);
    if (e.error_number() != 0) return name + "(" + std::to_string(e.error_number()) + ", " + repr_str(e.what()) + ")";
    return name + "(" + repr_str(e.what()) + ")";
  } catch (const Exception& e) {
    return std::string(class_name ? class_name : exception_class_name(e)) + "(" + repr_str(e.what()) + ")";
  } catch (const std::exception& e) {
    if (std::optional<std::string> text = foreign()) return *text;
    return std::string(class_name ? class_name : exception_class_name(e)) + "(" + repr_str(e.what()) + ")";
  } catch (...) {
    if (std::optional<std::string> text = foreign()) return *text;
    // What was thrown here is not a std::exception and has no what(), so the argument list stays
    // empty.
    return class_name ? std::string(class_name) + "()" : std::string("Exception()");
  }
}

bool is_out_of_space(const std::exception& failure) noexcept {
  // For an OSError the errno alone decides; its text is not searched.
  if (const auto* os = dynamic_cast<const OSError*>(&failure)) return os->error_number() == ENOSPC;
  if (!dynamic_cast<const SqliteOperationalError*>(&failure)) return false;
  // A substring search, so the message still counts with other text around it. The string_view
  // avoids an allocation in this noexcept function.
  return std::string_view(failure.what()).find("database or disk is full") != std::string_view::npos;
}

bool undone_because(const std::exception& failure, bool (*test)(const std::exception&) noexcept) noexcept {
  const auto* step = dynamic_cast<const WriteStepError*>(&failure);
  // The null cause has to be ruled out here, because rethrowing a null exception_ptr is undefined.
  if (step == nullptr || !step->undone() || !step->cause()) return false;
  try {
    std::rethrow_exception(step->cause());
  } catch (const std::exception& cause) {
    // `test` sees the failure of the step, not the WriteStepError around it. With is_out_of_space
    // as `test`, an undone write whose cause is an OSError with ENOSPC gives true.
    return test(cause);
  } catch (...) {
  }
  // Reached only when the cause is not a std::exception, which `test` could not take.
  return false;
}

}  // namespace vesk::py

// The exception hierarchy of the core. Each class is named after the Python
// exception the host raises for it; the binding maps every class to the real
// Python class (sqlite3.OperationalError, ValueError, ...). Subclass order
// mirrors Python's, so catching `ValueError` also catches `PublicAPIInputError`.
#pragma once

#include <nlohmann/json.hpp>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace vesk::py {

// Base of every error the core raises on purpose. what() is the message the
// host would show (str(exc)).
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

class ValueError : public Exception { using Exception::Exception; };
class TypeError : public Exception { using Exception::Exception; };
class IndexError : public Exception { using Exception::Exception; };
// KeyError keeps the bare key text; the binding passes it as the single
// argument, so str() shows it quoted as Python does.
class KeyError : public Exception { using Exception::Exception; };
class RuntimeError : public Exception { using Exception::Exception; };
class NotImplementedError : public RuntimeError { using RuntimeError::RuntimeError; };
class ArithmeticError : public Exception { using Exception::Exception; };
class OverflowError : public ArithmeticError { using ArithmeticError::ArithmeticError; };
class ZeroDivisionError : public ArithmeticError { using ArithmeticError::ArithmeticError; };

// OSError carries an errno (0 when none applies) and, optionally, a filename.
class OSError : public Exception {
 public:
  explicit OSError(const std::string& message, int err = 0, std::string filename = {})
      : Exception(message), errno_(err), filename_(std::move(filename)) {}
  int error_number() const noexcept { return errno_; }
  const std::string& filename() const noexcept { return filename_; }
  // The raw strerror text, without the "[Errno N] " prefix the host adds.
  std::string strerror_text() const { return what(); }

 private:
  int errno_;
  std::string filename_;
};
class FileNotFoundError : public OSError { using OSError::OSError; };
class FileExistsError : public OSError { using OSError::OSError; };
class PermissionError : public OSError { using OSError::OSError; };
class IsADirectoryError : public OSError { using OSError::OSError; };
class NotADirectoryError : public OSError { using OSError::OSError; };
class TimeoutError : public OSError { using OSError::OSError; };
class ConnectionError : public OSError { using OSError::OSError; };

// Raises the OSError subclass that Python picks for `err` (ENOENT gives
// FileNotFoundError, EACCES/EPERM PermissionError, ...). The message is
// strerror(err); `filename` is attached when given.
[[noreturn]] void raise_os_error(int err, const std::string& filename = {});

// json.JSONDecodeError: a ValueError whose message is
// "<msg>: line L column C (char P)", with the parts kept for callers.
class JSONDecodeError : public ValueError {
 public:
  JSONDecodeError(const std::string& msg, std::size_t pos, std::size_t lineno, std::size_t colno);
  const std::string& msg() const noexcept { return msg_; }
  std::size_t pos() const noexcept { return pos_; }
  std::size_t lineno() const noexcept { return lineno_; }
  std::size_t colno() const noexcept { return colno_; }

 private:
  std::string msg_;
  std::size_t pos_, lineno_, colno_;
};

// UnicodeDecodeError (a ValueError) for bytes that are not valid UTF-8.
class UnicodeDecodeError : public ValueError { using ValueError::ValueError; };

// sqlite3's classes: DatabaseError and its subclasses carry SQLite's own message.
class SqliteError : public Exception { using Exception::Exception; };          // sqlite3.Error
class SqliteDatabaseError : public SqliteError { using SqliteError::SqliteError; };
class SqliteOperationalError : public SqliteDatabaseError { using SqliteDatabaseError::SqliteDatabaseError; };
class SqliteIntegrityError : public SqliteDatabaseError { using SqliteDatabaseError::SqliteDatabaseError; };
class SqliteProgrammingError : public SqliteDatabaseError { using SqliteDatabaseError::SqliteDatabaseError; };

// The system's own classes.
class PublicAPIInputError : public ValueError { using ValueError::ValueError; };
class IdentityMergeError : public ValueError { using ValueError::ValueError; };
// A write refused because it conflicts with a stored record (a record stored
// in another namespace or scope under the same id). The host sees ValueError;
// the HTTP routes answer it with 409 and its message.
class RecordConflictError : public ValueError { using ValueError::ValueError; };
// Records a write refused because they fail the batch check (an exact pack
// that fails it as well). The message is the check's report as JSON indented
// by 2, which the host sees as a ValueError; `report` is the report's
// dictionary, which the HTTP routes answer with 400.
class InvalidRecordsError : public ValueError {
 public:
  InvalidRecordsError(const std::string& message, nlohmann::ordered_json report)
      : ValueError(message), report_(std::move(report)) {}
  const nlohmann::ordered_json& report() const noexcept { return report_; }

 private:
  nlohmann::ordered_json report_;
};
class JLensUnavailable : public RuntimeError { using RuntimeError::RuntimeError; };

// A JSON-RPC error with its code, message and optional data (null when absent).
class JsonRpcError : public Exception {
 public:
  JsonRpcError(int code, const std::string& message, nlohmann::ordered_json data = nullptr)
      : Exception(message), code_(code), message_(message), data_(std::move(data)) {}
  int code() const noexcept { return code_; }
  // The whole message (what() ends at a NUL the message may hold).
  const std::string& message() const noexcept { return message_; }
  const nlohmann::ordered_json& data() const noexcept { return data_; }

 private:
  int code_;
  std::string message_;
  nlohmann::ordered_json data_;
};

// Whether an error says the disk (or the database's size cap) is full:
// ENOSPC, or SQLite's SQLITE_FULL ("database or disk is full").
bool is_out_of_space(const std::exception& failure) noexcept;

// A write one of whose later steps failed: it carries that step's failure
// (its cause) and whether the write was undone, so that nothing of it
// stays.
class WriteStepError : public RuntimeError {
 public:
  WriteStepError(const std::string& message, std::exception_ptr cause, bool undone)
      : RuntimeError(message), cause_(std::move(cause)), undone_(undone) {}
  const std::exception_ptr& cause() const noexcept { return cause_; }
  bool undone() const noexcept { return undone_; }

 private:
  std::exception_ptr cause_;
  bool undone_ = false;
};

// Whether `failure` is a WriteStepError whose write was undone after a step
// failed in a way `test` accepts (an overload, a full disk): nothing was
// stored, so a server answers it as that failure.
bool undone_because(const std::exception& failure, bool (*test)(const std::exception&) noexcept) noexcept;

// The Python class name of an error (type(exc).__name__): "ValueError",
// "PermissionError", "OperationalError", ...; "Exception" for a foreign
// std::exception.
const char* exception_class_name(const std::exception& e) noexcept;

// The host's repr of an error (repr(exc)): its class name and arguments, as
// RuntimeError('embed boom') or FileNotFoundError(2, 'No such file or
// directory'). `class_name` replaces the name exception_class_name gives
// (for classes of other modules). An error that host code raised reaches the
// core as a foreign exception: the describer installed with
// set_foreign_exception_repr gives its repr; without one, or when it has no
// answer, the error's what() text stands as the single argument.
std::string exception_repr(const std::exception_ptr& error, const char* class_name = nullptr);

// Gives the repr of a foreign exception, or nullopt when it knows none.
// Installed once by the binding; must be thread-safe.
using ForeignExceptionRepr = std::optional<std::string> (*)(const std::exception_ptr& error);
void set_foreign_exception_repr(ForeignExceptionRepr describer) noexcept;

}  // namespace vesk::py

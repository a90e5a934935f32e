// Out-of-line parts of the exception hierarchy.
#include "vesk_runtime/py/errors.hpp"

#include <cerrno>
#include <cstring>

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
    default: throw OSError(text, err, filename);
  }
}

}  // namespace vesk::py

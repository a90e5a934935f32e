// The text the host shows for an error.
#pragma once

#include <exception>
#include <string>

namespace vesk::py {

// The host's text of an error (str(exc)): a KeyError's key quoted, an
// OSError with an errno as "[Errno N] <strerror>" followed by ": '<filename>'"
// when it names a file; every other error its message.
std::string exception_str(const std::exception& e);

}  // namespace vesk::py

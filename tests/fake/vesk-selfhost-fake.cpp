// vesk-selfhost over the in-memory fake memory operations, for the tests of
// the command line, the signals and the drain. VESK_FAKE_NOT_READY=1 makes
// the readiness check fail.
#include <cstdio>
#include <cstdlib>

#include "tests/fake/fake_memory.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/server/selfhost.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return vesk::selfhost::main(args, [](const std::string&) {
      auto fake = std::make_shared<vesk::test_support::FakeMemory>();
      if (const char* v = std::getenv("VESK_FAKE_NOT_READY"); v && std::string(v) == "1") fake->ready = false;
      return fake;
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", vesk::py::exception_class_name(e), e.what());
    return 1;
  }
}

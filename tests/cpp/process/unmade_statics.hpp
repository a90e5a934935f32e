// The function-local statics of this program that nothing has made yet.
//
// Every guarded static (a function-local static with a dynamic initialiser,
// or a template's static member) has a guard variable, named `_ZGV…` in the
// program's symbol table; its first byte turns non-zero once the static is
// made. Read after the makers ran, a guard still zero names a static that
// some later call would make on first use, whether or not a test drives
// that call. The program must keep its symbol table (not be stripped).
#pragma once

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::testing {

inline std::string demangled(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string text = status == 0 && out != nullptr ? out : name;
  std::free(out);
  return text;
}

struct GuardSymbol {
  const volatile unsigned char* guard;
  std::string name;  // demangled: "guard variable for …"
};

// Every guard of this program, read from its own symbol table. Thread-local
// guards are left out: each thread makes its own, and a forked child's one
// thread keeps its own.
inline std::vector<GuardSymbol> guard_symbols() {
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open /proc/self/exe");
  struct stat st {};
  ::fstat(fd, &st);
  void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) throw std::runtime_error("cannot map /proc/self/exe");
  const auto* file = static_cast<const unsigned char*>(map);
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(file);
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file + header->e_shoff);
  // The program's own load address (the first object dl_iterate_phdr names).
  ElfW(Addr) base = 0;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        *static_cast<ElfW(Addr)*>(out) = info->dlpi_addr;
        return 1;
      },
      &base);
  std::vector<GuardSymbol> out;
  bool had_symbols = false;
  for (int s = 0; s < header->e_shnum; ++s) {
    if (sections[s].sh_type != SHT_SYMTAB) continue;
    had_symbols = true;
    const char* names = reinterpret_cast<const char*>(file + sections[sections[s].sh_link].sh_offset);
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(file + sections[s].sh_offset);
    const std::size_t count = sections[s].sh_size / sizeof(Elf64_Sym);
    for (std::size_t k = 0; k < count; ++k) {
      const Elf64_Sym& sym = symbols[k];
      const char* name = names + sym.st_name;
      if (ELF64_ST_TYPE(sym.st_info) != STT_OBJECT || sym.st_shndx == SHN_UNDEF ||
          std::strncmp(name, "_ZGV", 4) != 0) {
        continue;
      }
      out.push_back({reinterpret_cast<const volatile unsigned char*>(base + sym.st_value), demangled(name)});
    }
  }
  ::munmap(map, static_cast<std::size_t>(st.st_size));
  if (!had_symbols) throw std::runtime_error("the program has no symbol table (stripped?)");
  return out;
}

// The names of the guards whose static is not made.
inline std::vector<std::string> unmade_statics() {
  std::vector<std::string> out;
  for (const GuardSymbol& g : guard_symbols()) {
    if (*g.guard == 0) out.push_back(g.name);
  }
  return out;
}

// The name of the guard at `guard`, or empty when it is none of this
// program's.
inline std::string guard_name(const void* guard) {
  for (const GuardSymbol& g : guard_symbols()) {
    if (static_cast<const volatile void*>(g.guard) == guard) return g.name;
  }
  return {};
}

}  // namespace vesk::testing

#include "log/caller.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unwind.h>

#include <backtrace.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kyrix::log::detail {

namespace {

// One source location of a code address.
struct Location {
  std::string_view function;
  std::string_view file;
  int line = 0;
};

struct Symbol {
  Location location;
  bool runtime = false;  // belongs to the runtime's own start-up code
};

// The function symbols of the executable's own symbol table. The dynamic linker only knows the
// exported ones, which leaves most of the program's functions unnamed.
class ProgramSymbols {
 public:
  ProgramSymbols() { load(); }

  // The symbol name (mangled) of the function containing pc, or nullptr.
  const char* Find(uintptr_t pc) const {
    if (pc < bias_) return nullptr;
    uintptr_t addr = pc - bias_;
    auto it = std::upper_bound(funcs_.begin(), funcs_.end(), addr,
                               [](uintptr_t a, const Func& f) { return a < f.addr; });
    if (it == funcs_.begin()) return nullptr;
    --it;
    if (addr >= it->addr + std::max<uint64_t>(it->size, 1)) return nullptr;
    return it->name;
  }

 private:
  struct Func {
    uintptr_t addr;
    uint64_t size;
    const char* name;  // in the mapped file, which stays mapped
  };

  void load() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
          *static_cast<uintptr_t*>(data) = info->dlpi_addr;
          return 1;  // the first entry is the program itself
        },
        &bias_);
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    void* map = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    ::close(fd);
    if (map == MAP_FAILED) return;
    parse(static_cast<const uint8_t*>(map), static_cast<size_t>(st.st_size));
    // The mapping stays: the names point into it.
  }

  void parse(const uint8_t* base, size_t size) {
    auto in = [&](uint64_t off, uint64_t len) { return off <= size && len <= size - off; };
    if (!in(0, sizeof(Elf64_Ehdr))) return;
    Elf64_Ehdr eh;
    std::memcpy(&eh, base, sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shentsize != sizeof(Elf64_Shdr) ||
        !in(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr))) {
      return;
    }
    auto section = [&](size_t i) {
      Elf64_Shdr sh;
      std::memcpy(&sh, base + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof sh);
      return sh;
    };
    for (size_t i = 0; i < eh.e_shnum; ++i) {
      Elf64_Shdr symtab = section(i);
      if (symtab.sh_type != SHT_SYMTAB || symtab.sh_link >= eh.e_shnum) continue;
      Elf64_Shdr strtab = section(symtab.sh_link);
      if (!in(symtab.sh_offset, symtab.sh_size) || !in(strtab.sh_offset, strtab.sh_size) ||
          strtab.sh_size == 0 || base[strtab.sh_offset + strtab.sh_size - 1] != '\0') {
        return;
      }
      const auto* names = reinterpret_cast<const char*>(base + strtab.sh_offset);
      size_t count = symtab.sh_size / sizeof(Elf64_Sym);
      for (size_t k = 0; k < count; ++k) {
        Elf64_Sym sym;
        std::memcpy(&sym, base + symtab.sh_offset + k * sizeof(Elf64_Sym), sizeof sym);
        unsigned type = ELF64_ST_TYPE(sym.st_info);
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF ||
            sym.st_value == 0 || sym.st_name >= strtab.sh_size) {
          continue;
        }
        funcs_.push_back(Func{sym.st_value, sym.st_size, names + sym.st_name});
      }
      std::sort(funcs_.begin(), funcs_.end(),
                [](const Func& a, const Func& b) { return a.addr < b.addr; });
      return;
    }
  }

  uintptr_t bias_ = 0;
  std::vector<Func> funcs_;
};

// Symbol names live for the whole process: frames hold views of them.
class SymbolCache {
 public:
  const Symbol& Lookup(uintptr_t pc) {
    std::lock_guard lk(mu_);
    auto it = cache_.find(pc);
    if (it != cache_.end()) return it->second;
    return cache_.emplace(pc, resolve(pc)).first->second;
  }

 private:
  std::string_view intern(std::string_view s) { return *strings_.emplace(s).first; }

  std::string_view internFunction(const char* name) {
    if (name == nullptr || *name == '\0') return {};
    std::string_view out;
    if (name[0] == '_' && name[1] == 'Z') {
      int status = 0;
      char* dm = abi::__cxa_demangle(name, nullptr, nullptr, &status);
      if (dm != nullptr) {
        out = intern(dm);
        std::free(dm);
      }
    }
    if (out.empty()) out = intern(name);
    return CleanFunctionName(out);
  }

  Symbol resolve(uintptr_t pc) {
    Dl_info di{};
    bool known = dladdr(reinterpret_cast<void*>(pc), &di) != 0;
    const char* name = program_.Find(pc);
    if (name == nullptr && known) name = di.dli_sname;
    Symbol sym;
    sym.location.function = internFunction(name);
    sym.runtime = isRuntime(sym.location.function, known ? di.dli_fname : nullptr);
    if (!sym.runtime) lineOf(pc, sym.location);
    return sym;
  }

  // File and line of pc from the debug information of the binary (or of the shared library)
  // that holds it, when it has any. The outermost inlined function is the one the frame is
  // named after, so its call site is the line; the innermost would name a line of a helper.
  void lineOf(uintptr_t pc, Location& loc) {
    if (lines_ == nullptr) return;
    struct Found {
      SymbolCache* self;
      Location* loc;
    } found{this, &loc};
    backtrace_pcinfo(
        lines_, pc,
        [](void* data, uintptr_t, const char* file, int line, const char*) -> int {
          auto* f = static_cast<Found*>(data);
          if (file != nullptr && line > 0) {
            f->loc->file = f->self->intern(file);
            f->loc->line = line;
          }
          return 0;  // on to the outer inlined frames; the last one found wins
        },
        [](void*, const char*, int) {}, &found);
  }

  // libbacktrace's state for the running executable; it reads the debug information once, on
  // the first frame that needs it. Null when it cannot be created.
  backtrace_state* lines_ = backtrace_create_state(
      nullptr, 1, [](void*, const char*, int) {}, nullptr);

  static bool isRuntime(std::string_view f, const char* object) {
    if (f == "_start" || f == "__libc_start_main" || f == "__libc_start_call_main" ||
        f == "start_thread" || f == "clone" || f == "clone3" || f.starts_with("std::thread::")) {
      return true;
    }
    if (object == nullptr) return false;
    std::string_view obj = object;
    if (auto slash = obj.rfind('/'); slash != std::string_view::npos) obj.remove_prefix(slash + 1);
    for (std::string_view lib : {"libc.so", "libstdc++.so", "libgcc_s.so", "ld-linux", "libasan.so",
                                 "libtsan.so", "libubsan.so", "liblsan.so"}) {
      if (obj.starts_with(lib)) return true;
    }
    return false;
  }

  ProgramSymbols program_;
  std::mutex mu_;
  std::unordered_map<uintptr_t, Symbol> cache_;
  std::unordered_set<std::string> strings_;  // node-based: views stay valid
};

SymbolCache& symbols() {
  // Never destroyed: records in other static objects may refer to these names at exit.
  static SymbolCache* cache = new SymbolCache;
  return *cache;
}

bool addFrame(Record& r, uintptr_t pc, const Location& loc) {
  if (r.FrameCount >= Record::kMaxFrames) return false;
  r.Frames[r.FrameCount++] = Frame{pc, loc.function, loc.file, loc.line};
  return r.FrameCount < Record::kMaxFrames;
}

struct Walk {
  std::array<uintptr_t, 64> pcs{};
  int n = 0;
};

_Unwind_Reason_Code collect(_Unwind_Context* ctx, void* data) {
  auto* w = static_cast<Walk*>(data);
  int beforeInsn = 0;
  uintptr_t pc = _Unwind_GetIPInfo(ctx, &beforeInsn);
  if (pc == 0) return _URC_END_OF_STACK;
  if (beforeInsn == 0) --pc;  // a return address: point into the call instruction
  w->pcs[w->n++] = pc;
  return w->n == static_cast<int>(w->pcs.size()) ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// Appends the frames below the one that `ret` returns into. The walk starts in this function,
// so it must not be inlined into a caller whose frame would then be missed or miscounted.
[[gnu::noinline]] void appendStack(Record& r, uintptr_t ret) {
  Walk walk;
  _Unwind_Backtrace(collect, &walk);

  int at = -1;
  for (int i = 0; i < walk.n; ++i) {
    if (walk.pcs[i] + 1 == ret) {
      at = i;
      break;
    }
  }
  if (at < 0) return;  // a stack we cannot follow: keep the first frame only

  // The frame at `at` is the caller, frame 0 already. (The logging templates keep the call
  // out of tail position, so that frame is never missing.)
  SymbolCache& cache = symbols();
  for (int i = at + 1; i < walk.n; ++i) {
    const Symbol& sym = cache.Lookup(walk.pcs[i]);
    if (sym.runtime || !addFrame(r, walk.pcs[i], sym.location)) return;
  }
}

// The source tree's root: this file is <root>/src/log/caller.cpp.
constexpr std::string_view sourceRoot() {
  std::string_view self = __FILE__;
  size_t pos = self.rfind("src/log/caller.cpp");
  return pos == std::string_view::npos ? std::string_view() : self.substr(0, pos);
}

}  // namespace

void CaptureCaller(Record& r, const std::source_location& loc, uintptr_t ret, bool full) {
  r.FrameCount = 1;
  r.Frames[0] = Frame{ret, CleanFunctionName(loc.function_name()), loc.file_name(),
                      static_cast<int>(loc.line())};
  if (full) appendStack(r, ret);
}

void CaptureAt(Record& r, uintptr_t ret, bool full) {
  const Symbol& sym = symbols().Lookup(ret - 1);
  r.FrameCount = 1;
  r.Frames[0] = Frame{ret - 1, sym.location.function, sym.location.file, sym.location.line};
  if (full) appendStack(r, ret);
}

std::string_view CleanFunctionName(std::string_view s) noexcept {
  auto trimRight = [&] {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  };
  // Matching opening bracket of the closing one at s[end]; npos when unbalanced.
  auto matchBack = [&](size_t end, char open, char close) -> size_t {
    int depth = 0;
    for (size_t i = end + 1; i-- > 0;) {
      if (s[i] == close) ++depth;
      if (s[i] == open && --depth == 0) return i;
    }
    return std::string_view::npos;
  };

  // Notes appended after the signature: " [with T = int]", " [clone .isra.0]".
  trimRight();
  while (!s.empty() && s.back() == ']') {
    size_t open = matchBack(s.size() - 1, '[', ']');
    if (open == std::string_view::npos || open == 0 || s[open - 1] != ' ') break;
    s = s.substr(0, open);
    trimRight();
  }
  // Qualifiers after the parameter list.
  for (bool again = true; again;) {
    again = false;
    for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"}) {
      if (s.ends_with(q)) {
        s.remove_suffix(q.size());
        again = true;
      }
    }
  }
  // The parameter list; lambda bodies ("...::<lambda(int)>") have none.
  if (!s.empty() && s.back() == ')') {
    size_t open = matchBack(s.size() - 1, '(', ')');
    if (open != std::string_view::npos && open > 0) s = s.substr(0, open);
  }
  // The return type (and "static"/"virtual") ends at the last space outside brackets, except
  // the one inside a conversion operator's name ("operator bool").
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<' || c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == '>' || c == ')' || c == ']' || c == '}') {
      if (depth > 0) --depth;
    } else if (c == ' ' && depth == 0) {
      if (s.substr(start, i - start).ends_with("operator")) continue;
      start = i + 1;
    }
  }
  return s.substr(start);
}

bool IsOwnSource(std::string_view file) noexcept {
  constexpr std::string_view root = sourceRoot();
  if (file.empty()) return false;
  if (root.empty() || root.front() != '/') {
    // Built from relative paths: ours are the relative ones.
    return file.front() != '/' || (!root.empty() && file.starts_with(root));
  }
  return file.starts_with(root);
}

}  // namespace kyrix::log::detail

/*
 * Builds a Symbolizer by reading the executable file mappings in /proc/self/maps and matching each
 * one, by its start address, to an ELF object reported by dl_iterate_phdr, which gives the load
 * bias and GNU build ID. Each matched object gets a symbol table parsed from its file's mapped
 * section headers. These tables are shared through a process-wide cache keyed by device and inode.
 * Lookup binary-searches the mappings, subtracts the object's bias to get a file virtual address,
 * and binary-searches that object's sorted function entries. It falls back to dladdr when none of
 * this yields a name; names are demangled through the C++ ABI.
 */
#include "prof/symbolize.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

namespace kyrix::prof {

namespace {

// The function symbols of one ELF file, sorted by address (file virtual addresses).
class elfSymbols {
 public:
  // start and size come from a function symbol's st_value and st_size; name stays an offset, so
  // entries copy no strings and Find resolves it against strtab_.
  struct entry {
    uint64_t start;
    uint64_t size;
    uint32_t name;  // offset into the string table
  };

  // strtab_ and every name Find returns point into this mapping, so they live only as long as the
  // table; symbolsOf's cache keeps each table alive.
  ~elfSymbols() {
    if (base_ != nullptr) ::munmap(base_, size_);
  }

  // Reads the symbols of the open file fd; an unreadable or non-ELF file gives an empty table.
  static std::shared_ptr<const elfSymbols> Read(int fd) {
    auto out = std::make_shared<elfSymbols>();
    struct stat st {};
    // A file shorter than an ELF header is not mapped, but the returned pointer is still non-null,
    // so the cache stores the empty table and never rereads the file.
    if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) return out;
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return out;
    out->base_ = p;
    out->size_ = static_cast<size_t>(st.st_size);
    out->parse();
    return out;
  }

  // The symbol covering the file address a, or nullptr.
  const char* Find(uint64_t a) const {
    // upper_bound finds the first entry starting above a, and the entry before it is the last one
    // starting at or below a. With entries at 0x1000 (size 0x20) and 0x1040, a = 0x1030 steps back
    // to 0x1000, and 0x1030 >= 0x1020 gives nullptr.
    auto it = std::upper_bound(entries_.begin(), entries_.end(), a,
                               [](uint64_t v, const entry& e) { return v < e.start; });
    if (it == entries_.begin()) return nullptr;
    --it;
    if (a >= it->start + it->size) return nullptr;
    return strtab_ + it->name;
  }

 private:
  template <class T>
  const T* at(uint64_t off, uint64_t count = 1) const {
    // The count is checked by division, so off + count * sizeof(T) cannot overflow. With size_
    // 100, off 40 and a 24-byte T, count 2 passes (60 / 24 = 2) and count 3 is refused.
    if (off > size_ || count > (size_ - off) / sizeof(T)) return nullptr;
    return reinterpret_cast<const T*>(static_cast<const char*>(base_) + off);
  }

  void parse() {
    const auto* eh = at<Elf64_Ehdr>(0);
    // Also rejects 32-bit files and section header entries of another size, because sh is indexed
    // as an array of Elf64_Shdr.
    if (!eh || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 ||
        eh->e_ident[EI_CLASS] != ELFCLASS64 || eh->e_shentsize != sizeof(Elf64_Shdr)) {
      return;
    }
    const auto* sh = at<Elf64_Shdr>(eh->e_shoff, eh->e_shnum);
    if (!sh) return;
    // The full table when present; stripped files keep only the dynamic one.
    const Elf64_Shdr* table = nullptr;
    // The first pass looks only for SHT_SYMTAB and the second for SHT_DYNSYM, so the full table
    // wins even when the dynamic one comes first.
    for (int pass = 0; pass < 2 && !table; ++pass) {
      const uint32_t want = pass == 0 ? SHT_SYMTAB : SHT_DYNSYM;
      for (uint16_t i = 0; i < eh->e_shnum; ++i) {
        if (sh[i].sh_type == want) {
          table = &sh[i];
          break;
        }
      }
    }
    if (!table || table->sh_link >= eh->e_shnum) return;
    const Elf64_Shdr& strs = sh[table->sh_link];
    const char* strtab = at<char>(strs.sh_offset, strs.sh_size);
    const auto* syms = at<Elf64_Sym>(table->sh_offset, table->sh_size / sizeof(Elf64_Sym));
    // The string table must end in NUL. Together with the st_name check below, this makes every
    // name Find returns end inside the mapping.
    if (!strtab || !syms || strs.sh_size == 0 || strtab[strs.sh_size - 1] != '\0') return;
    strtab_ = strtab;
    const size_t n = table->sh_size / sizeof(Elf64_Sym);
    entries_.reserve(n / 2);
    for (size_t i = 0; i < n; ++i) {
      const Elf64_Sym& s = syms[i];
      const int type = ELF64_ST_TYPE(s.st_info);
      // Skips imports, zero-address and zero-size symbols, and names whose offset lies past the
      // string table.
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF ||
          s.st_value == 0 || s.st_size == 0 || s.st_name >= strs.sh_size) {
        continue;
      }
      entries_.push_back(entry{s.st_value, s.st_size, s.st_name});
    }
    // Aliases share an address; a global name sorts before a local one of equal address only
    // by accident, which is fine: both name the same code.
    std::sort(entries_.begin(), entries_.end(), [](const entry& a, const entry& b) {
      // Orders entries by start so Find can binary-search; among equal starts the larger size
      // comes first.
      return a.start < b.start || (a.start == b.start && a.size > b.size);
    });
  }

  void* base_ = nullptr;
  size_t size_ = 0;
  const char* strtab_ = nullptr;
  std::vector<entry> entries_;
};

// Symbol tables by file identity (device and inode), kept for the process's life.
std::shared_ptr<const elfSymbols> symbolsOf(const std::string& path) {
  static std::mutex mu;
  // Allocated and never freed, so it is not destroyed at exit and its tables stay mapped for the
  // process's life.
  static auto* cache = new std::map<std::pair<dev_t, ino_t>, std::shared_ptr<const elfSymbols>>;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened gives nullptr; Lookup then skips the table and asks dladdr.
  if (fd < 0) return nullptr;
  struct stat st {};
  std::shared_ptr<const elfSymbols> out;
  if (::fstat(fd, &st) == 0) {
    std::lock_guard lock(mu);
    // The key comes from fstat on the opened descriptor, so different paths to one file share a
    // table. Read runs under the lock, so each file is parsed at most once.
    auto& slot = (*cache)[{st.st_dev, st.st_ino}];
    if (!slot) slot = elfSymbols::Read(fd);
    out = slot;
  }
  ::close(fd);
  return out;
}

// bias is dlpi_addr, added to a segment's p_vaddr to get its runtime address; segments holds the
// PT_LOAD ranges.
struct loadedObject {
  std::string name;  // empty for the main executable
  uintptr_t bias = 0;
  std::vector<std::pair<uintptr_t, uintptr_t>> segments;  // loaded [start, end)
  std::string buildID;
};

std::string hex(const uint8_t* p, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

std::string buildIDOf(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const auto* p = reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr);
    size_t left = ph.p_memsz;
    while (left >= sizeof(ElfW(Nhdr))) {
      const auto* nh = reinterpret_cast<const ElfW(Nhdr)*>(p);
      // The name and descriptor are each padded to 4 bytes. A "GNU" name (size 4) and a 20-byte
      // descriptor take 12 + 4 + 20 = 36 bytes.
      const size_t nameSz = (nh->n_namesz + 3) & ~size_t{3};
      const size_t descSz = (nh->n_descsz + 3) & ~size_t{3};
      const size_t total = sizeof(ElfW(Nhdr)) + nameSz + descSz;
      // A note claiming more bytes than the segment has left ends the walk, so no read passes the
      // segment.
      if (total > left) break;
      const char* name = reinterpret_cast<const char*>(p + sizeof(ElfW(Nhdr)));
      if (nh->n_type == NT_GNU_BUILD_ID && nh->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        return hex(p + sizeof(ElfW(Nhdr)) + nameSz, nh->n_descsz);
      }
      p += total;
      left -= total;
    }
  }
  return "";
}

std::vector<loadedObject> loadedObjects() {
  std::vector<loadedObject> out;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* objs = static_cast<std::vector<loadedObject>*>(data);
        loadedObject o;
        o.name = info->dlpi_name ? info->dlpi_name : "";
        o.bias = info->dlpi_addr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          o.segments.emplace_back(info->dlpi_addr + ph.p_vaddr,
                                  info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
        }
        o.buildID = buildIDOf(info);
        objs->push_back(std::move(o));
        // Returning 0 continues the iteration, so every loaded object is collected.
        return 0;
      },
      &out);
  return out;
}

std::vector<Mapping> executableMappings() {
  std::vector<Mapping> out;
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long start = 0, end = 0, offset = 0;
    char perms[8] = {};
    int pathAt = 0;
    // %n records where the path starts, after the device and inode fields and the spaces are
    // skipped; if parsing stops earlier it stays 0.
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &start, &end, perms, &offset,
                    &pathAt) < 4 ||
        pathAt <= 0) {
      continue;
    }
    std::string_view path = std::string_view(line).substr(static_cast<size_t>(pathAt));
    // Keeps only mappings with 'x' as the third permission character and an absolute path. A line
    // "... r-xp 00002000 08:01 1234 /usr/lib/libc.so.6" is kept with Offset 0x2000, while a
    // path-less or bracketed line is dropped.
    if (std::strlen(perms) < 3 || perms[2] != 'x' || !path.starts_with('/')) continue;
    Mapping m;
    m.Start = start;
    m.Limit = end;
    m.Offset = offset;
    m.File = std::string(path);
    out.push_back(std::move(m));
  }
  // Sorted so MappingOf can binary-search.
  std::sort(out.begin(), out.end(),
            [](const Mapping& a, const Mapping& b) { return a.Start < b.Start; });
  return out;
}

}  // namespace

// bias turns a runtime address into the file virtual address the symbol table uses.
struct Symbolizer::object {
  uintptr_t bias = 0;
  std::shared_ptr<const elfSymbols> symbols;
};

Symbolizer::Symbolizer() = default;
Symbolizer::Symbolizer(Symbolizer&&) noexcept = default;
Symbolizer& Symbolizer::operator=(Symbolizer&&) noexcept = default;
Symbolizer::~Symbolizer() = default;

Symbolizer Symbolizer::ForProcess() {
  Symbolizer s;
  s.mappings_ = executableMappings();
  const std::vector<loadedObject> objs = loadedObjects();
  // Maps each loaded object to its index in objects_ once it is created, so several mappings of
  // one file share one object.
  std::vector<int> objectIndex(objs.size(), -1);
  for (Mapping& m : s.mappings_) {
    int found = -1;
    for (size_t i = 0; i < objs.size() && found < 0; ++i) {
      for (const auto& [lo, hi] : objs[i].segments) {
        if (m.Start >= lo && m.Start < hi) {
          found = static_cast<int>(i);
          break;
        }
      }
    }
    if (found < 0) {
      // Pushing -1 keeps mappingObject_ parallel to mappings_.
      s.mappingObject_.push_back(-1);
      continue;
    }
    const loadedObject& o = objs[static_cast<size_t>(found)];
    m.BuildID = o.buildID;
    if (objectIndex[static_cast<size_t>(found)] < 0) {
      auto obj = std::make_unique<object>();
      obj->bias = o.bias;
      // The main executable has no name in the link map.
      obj->symbols = symbolsOf(o.name.empty() ? std::string("/proc/self/exe") : m.File);
      objectIndex[static_cast<size_t>(found)] = static_cast<int>(s.objects_.size());
      s.objects_.push_back(std::move(obj));
    }
    s.mappingObject_.push_back(objectIndex[static_cast<size_t>(found)]);
  }
  return s;
}

// Uses the same search as Find. With mappings [0x1000,0x2000) and [0x3000,0x4000), address 0x2500
// steps back to the first, fails the Limit test, and gives -1.
int Symbolizer::MappingOf(uintptr_t addr) const {
  auto it = std::upper_bound(mappings_.begin(), mappings_.end(), addr,
                             [](uintptr_t a, const Mapping& m) { return a < m.Start; });
  if (it == mappings_.begin()) return -1;
  --it;
  if (addr >= it->Limit) return -1;
  return static_cast<int>(it - mappings_.begin());
}

std::optional<Symbol> Symbolizer::Lookup(uintptr_t addr) const {
  const int m = MappingOf(addr);
  if (m >= 0) {
    const int oi = mappingObject_[static_cast<size_t>(m)];
    if (oi >= 0) {
      const object& o = *objects_[static_cast<size_t>(oi)];
      if (o.symbols) {
        // With bias 0x7f0000000000, address 0x7f0000001234 is looked up as 0x1234.
        if (const char* name = o.symbols->Find(addr - o.bias)) {
          return Symbol{Demangle(name), name};
        }
      }
    }
  }
  // Reached when the snapshot has no mapping, object, table or covering entry for addr.
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(addr), &info) != 0 && info.dli_sname != nullptr) {
    return Symbol{Demangle(info.dli_sname), info.dli_sname};
  }
  return std::nullopt;
}

std::string Demangle(const std::string& name) {
  // Only names with the _Z prefix are passed to the demangler.
  if (!name.starts_with("_Z")) return name;
  int status = 0;
  char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) {
    // __cxa_demangle returns malloc'd memory, and free accepts nullptr, so every failure path
    // frees before returning the name unchanged.
    std::free(out);
    return name;
  }
  std::string s(out);
  std::free(out);
  return s;
}

}  // namespace kyrix::prof

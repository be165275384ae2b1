// Names for the code addresses of this process, and the memory mappings they lie in.
//
// A Symbolizer is a snapshot of the process's executable file mappings (/proc/self/maps) and
// of the ELF objects the dynamic linker has loaded, taken when it is created. Function names
// come from the ELF symbol table of each object's file (the full .symtab when the file has
// one, the dynamic symbols otherwise), demangled; an address that no table covers is asked of
// the dynamic linker (dladdr). The main executable is read through /proc/self/exe, so a binary
// replaced on disk after start still symbolizes correctly.
//
// Symbol tables are read once per file and kept (mapped read-only) for the life of the process.
// A Symbolizer belongs to one thread; the table cache behind it is shared and locked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kyrix::prof {

// One executable mapping of a file.
struct Mapping {
  uint64_t Start = 0;   // first address
  uint64_t Limit = 0;   // one past the last address
  uint64_t Offset = 0;  // file offset mapped at Start
  std::string File;     // path as the kernel reports it
  std::string BuildID;  // GNU build ID in hexadecimal; empty when the object has none
};

struct Symbol {
  std::string Name;        // demangled
  std::string SystemName;  // as in the symbol table
};

class Symbolizer {
 public:
  // Snapshot of the calling process.
  static Symbolizer ForProcess();

  Symbolizer(Symbolizer&&) noexcept;
  Symbolizer& operator=(Symbolizer&&) noexcept;
  ~Symbolizer();

  const std::vector<Mapping>& Mappings() const { return mappings_; }
  // Index into Mappings() of the mapping holding addr, or -1.
  int MappingOf(uintptr_t addr) const;
  // The function holding addr, or nullopt when no symbol covers it.
  std::optional<Symbol> Lookup(uintptr_t addr) const;

 private:
  struct object;
  Symbolizer();

  std::vector<Mapping> mappings_;   // sorted by Start
  std::vector<int> mappingObject_;  // per mapping: index into objects_, or -1
  std::vector<std::unique_ptr<object>> objects_;
};

// The demangled form of a C++ symbol name; other names unchanged.
std::string Demangle(const std::string& name);

}  // namespace kyrix::prof

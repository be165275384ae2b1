// Process accounting read from the C library and /proc.
#pragma once

#include <cstdint>

namespace kyrix::sys {

struct MemStats {
  uint64_t HeapInUse = 0;   // bytes in allocated, not yet freed heap blocks
  uint64_t HeapTotal = 0;   // heap bytes obtained from the OS (in use plus free in the heap)
  uint64_t HeapObjects = 0; // allocated blocks (as far as the allocator counts them)
  uint64_t StackInUse = 0;  // main stack plus the reserved stacks of the other threads
  uint64_t Mapped = 0;      // all read-write mapped memory of the process (VmData + VmStk)
  uint64_t Threads = 0;     // OS threads of the process
};

MemStats ReadMemStats();

// Logical processors at start-up, and processors this process may use now.
uint32_t NumCPU();
uint32_t UsableCPUs();

}  // namespace kyrix::sys

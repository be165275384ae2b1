// Stack capture for the profiles.
//
// A captured stack is a list of code addresses, innermost first. Every address names the
// instruction the frame was executing: for the frames below the innermost, the return address
// minus one (which lies inside the call instruction), so the address symbolizes to the line of
// the call and not to the line after it.
//
// CaptureStack uses the unwinder (DWARF call frame information), so it works without frame
// pointers. After InitStackCapture has run once it allocates nothing and takes no lock, and so
// may run inside a signal handler.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kyrix::prof {

// Deepest stack kept per sample; deeper stacks are cut at their outermost end.
inline constexpr int kMaxDepth = 64;

// Loads the unwinder, whose first use may allocate. Idempotent; thread-safe.
void InitStackCapture();

// Fills out[0..max) with the calling thread's stack and returns the number of addresses. With
// skip 0 the first address lies in the function that called CaptureStack; each unit of skip
// drops one more frame. Callers that skip frames must keep those frames real: no inlining into
// them and no tail calls out of them.
int CaptureStack(uintptr_t* out, int max, int skip);

// For a stack taken inside a signal handler: finds the interrupted instruction `pc` among the
// captured return addresses raw[0..n) (as returned by backtrace), and writes the stack from
// there into out (pc exact, the outer frames adjusted as above). When pc is not found, out gets
// pc alone. Returns the number of addresses written.
int StackFromSignal(void* const* raw, int n, uintptr_t pc, uintptr_t* out, int max);

// The interrupted instruction address of a signal handler's ucontext argument.
uintptr_t InterruptedPC(const void* ucontext);

}  // namespace kyrix::prof

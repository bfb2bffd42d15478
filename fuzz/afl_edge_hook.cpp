// Edge coverage for afl-fuzz from GCC's own instrumentation. Code built with
// -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc() at the start of every basic
// block; this records the edge (previous block, this block) in AFL++'s shared map the way
// AFL++'s own instrumentation does. This file itself is built without that instrumentation.
#include <cstdint>

extern "C" uint8_t* __afl_area_ptr;  // AFL++'s runtime: its shared map, 64 KiB unless told otherwise

namespace {
thread_local uintptr_t previousBlock = 0;
}

extern "C" void __sanitizer_cov_trace_pc() {
  // Each call site is one basic block; its address, hashed down to 16 bits, names the block.
  uintptr_t site = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uintptr_t block = ((site ^ (site >> 15)) * 0x9E3779B1u >> 16) & 0xFFFF;
  __afl_area_ptr[block ^ previousBlock]++;
  previousBlock = block >> 1;
}

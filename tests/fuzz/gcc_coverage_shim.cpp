// Lets libFuzzer steer a target built by g++ (the code needs C++23 library parts
// that clang 14 cannot compile). g++ instruments every edge with a call to
// __sanitizer_cov_trace_pc, which the build renames to orvel_cov_trace_pc; this
// file turns those calls into libFuzzer's extra coverage counters. It is built
// without instrumentation.

#include <cstdint>

extern "C" {

__attribute__((used, section("__libfuzzer_extra_counters"))) std::uint8_t orvel_edge_counters[1 << 16];

void orvel_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++orvel_edge_counters[(pc ^ (pc >> 16)) & 0xffff];
}

// g++ also reports float comparisons, which libFuzzer does not take.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
}

/*
 * Reads time from CLOCK_MONOTONIC, and fine ticks from the x86 time-stamp counter when it is
 * invariant. That choice is made once, at static initialisation, and the fine reading, its name
 * and its scale all follow it, so they agree. The scale is measured on first use by spinning on
 * the clock.
 */
#include <time.h>

#include "platform/counter.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace {

#if defined(__x86_64__) || defined(__i386__)
// An invariant time-stamp counter (CPUID 0x80000007, EDX bit 8) ticks at
// one rate whatever the CPU's frequency and sleep states.
bool invariant_tsc() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // A CPU whose highest extended leaf is below this one cannot report the bit, so it falls back
    // to the clock.
    if (static_cast<unsigned>(__get_cpuid_max(0x80000000, nullptr)) < 0x80000007u) return false;
    __get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx);
    return (edx & (1u << 8)) != 0;
}
const bool USE_TSC = invariant_tsc();
#else
constexpr bool USE_TSC = false;
#endif

constexpr int64_t CALIBRATION_NS = 20000000;
double ns_per_tick = 0;

}  // namespace

int64_t zb::platform_counter_ticks() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + static_cast<int64_t>(now.tv_nsec);
}

int64_t zb::platform_fine_ticks() {
#if defined(__x86_64__) || defined(__i386__)
    if (USE_TSC) {
        unsigned aux = 0;
        return static_cast<int64_t>(__rdtscp(&aux));
    }
#endif
    return platform_counter_ticks();
}

const char* zb::platform_fine_counter_name() {
    return USE_TSC ? "rdtscp" : "clock_gettime(CLOCK_MONOTONIC)";
}

double zb::platform_fine_ns_per_tick() {
    if (!USE_TSC) return 1.0;
    // Zero means not measured yet.
    if (ns_per_tick != 0) return ns_per_tick;
    const int64_t start_ns = platform_counter_ticks();
    const int64_t start = platform_fine_ticks();
    int64_t now_ns = start_ns;
    while (now_ns - start_ns < CALIBRATION_NS)
        now_ns = platform_counter_ticks();
    const int64_t ticks = platform_fine_ticks() - start;
    // With 3 ticks per nanosecond, 20000000 ns gives 60000000 ticks and about 0.333; a count that
    // did not advance gives 1.0, not a division by zero.
    ns_per_tick =
        ticks > 0 ? static_cast<double>(now_ns - start_ns) / static_cast<double>(ticks) : 1.0;
    return ns_per_tick;
}

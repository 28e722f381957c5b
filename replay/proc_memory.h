// What the kernel says of this process's memory, from /proc, read without
// allocating; zero (or false) where the kernel does not tell.
#pragma once

#include <cstdint>

// A field of /proc/self/status in bytes ("VmRSS:", "VmHWM:").
uint64_t proc_status_bytes(const char* field);

// Starts the resident set's high-water mark afresh at its current size.
void proc_reset_peak_rss();

// Resident and mapped bytes right now.
void proc_resident_and_mapped(int64_t* resident, int64_t* mapped);

// Whether swap is on; looked at once, then remembered.
bool proc_swap_is_on();

// Page faults this process has taken so far, from its own resource usage.
struct proc_faults {
    uint64_t minor;
    uint64_t major;
};
proc_faults proc_fault_count();

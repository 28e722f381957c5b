#include "replay/proc_memory.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// The whole of a small /proc file into `text`, ended by a zero byte; its
// length, or -1.
ssize_t read_proc(const char* path, char* text, size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t n = read(fd, text, size - 1);
    close(fd);
    if (n >= 0) text[n] = '\0';
    return n;
}

// The number after `field` in `text`, in KiB, as bytes; false when absent.
bool field_bytes(const char* text, const char* field, uint64_t* bytes) {
    const char* at = std::strstr(text, field);
    if (at == nullptr) return false;
    *bytes = std::strtoull(at + std::strlen(field), nullptr, 10) * 1024;
    return true;
}

int swap_state = -1;  // -1 not looked at, 0 off, 1 on

}  // namespace

uint64_t proc_status_bytes(const char* field) {
    char text[8192];
    if (read_proc("/proc/self/status", text, sizeof text) <= 0) return 0;
    uint64_t bytes = 0;
    return field_bytes(text, field, &bytes) ? bytes : 0;
}

void proc_reset_peak_rss() {
    const int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const ssize_t written = write(fd, "5", 1);
    static_cast<void>(written);
    close(fd);
}

// The exact resident set comes from smaps_rollup where the kernel offers
// it: statm's count is a sum the kernel keeps per CPU and reads without
// gathering, off by up to some hundred pages on a machine of many CPUs,
// which a baseline taken at the start of a pass turns into growth that
// never happened.
void proc_resident_and_mapped(int64_t* resident, int64_t* mapped) {
    *resident = 0;
    *mapped = 0;
    char text[4096];
    if (read_proc("/proc/self/statm", text, 256) <= 0) return;
    char* end = nullptr;
    const int64_t page = sysconf(_SC_PAGESIZE);
    *mapped = static_cast<int64_t>(std::strtoull(text, &end, 10)) * page;
    const int64_t statm_resident = static_cast<int64_t>(std::strtoull(end, nullptr, 10)) * page;
    uint64_t rollup = 0;
    if (read_proc("/proc/self/smaps_rollup", text, sizeof text) > 0 &&
        field_bytes(text, "\nRss:", &rollup))
        *resident = static_cast<int64_t>(rollup);
    else
        *resident = statm_resident;
}

bool proc_swap_is_on() {
    if (swap_state < 0) {
        swap_state = 1;
        char text[512];
        if (read_proc("/proc/swaps", text, sizeof text) >= 0) {
            const char* line_end = std::strchr(text, '\n');
            swap_state = line_end != nullptr && line_end[1] != '\0' ? 1 : 0;
        }
    }
    return swap_state == 1;
}

proc_faults proc_fault_count() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return proc_faults{0, 0};
    return proc_faults{static_cast<uint64_t>(usage.ru_minflt),
                       static_cast<uint64_t>(usage.ru_majflt)};
}

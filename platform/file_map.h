// A file mapped read-only, for the tools that read traces: reading one
// leaves the heap untouched, and the kernel may drop its clean pages behind
// the reader. The tools run where traces are recorded, so this seam is
// POSIX only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zb {

struct mapped_file {
    const uint8_t* data;  // null for an empty file
    size_t size;
};

// Anything but a regular file is refused before it is opened (a FIFO would
// block the open), and it is opened without blocking in case it is swapped
// for one in between. Returns false with *why ("cannot open: ...", "not a
// regular file", "cannot read: ...") and *file empty.
bool platform_file_map(const char* path, mapped_file* file, std::string* why);

// Needs: *file as platform_file_map left it. Leaves it empty.
void platform_file_unmap(mapped_file* file);

}  // namespace zb

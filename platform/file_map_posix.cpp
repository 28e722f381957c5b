/*
 * Checks, opens and maps a file for reading, then unmaps it on request. The descriptor lives only
 * within the mapping call, so the filled mapped_file is all the caller holds and must give back.
 */
#include "platform/file_map.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zb {

bool platform_file_map(const char* path, mapped_file* file, std::string* why) {
    *file = mapped_file{nullptr, 0};
    struct stat info {};
    if (stat(path, &info) != 0) {
        *why = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        *why = "not a regular file";
        return false;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *why = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    // The path may name another file since the stat, so type and size are taken again from the
    // open descriptor.
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (!ok) *why = "not a regular file";
    // mmap refuses a length of 0, so an empty file succeeds with null data and size 0.
    if (ok && info.st_size > 0) {
        const auto bytes = static_cast<size_t>(info.st_size);
        void* p = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0);
        ok = p != MAP_FAILED;
        if (ok) {
            madvise(p, bytes, MADV_SEQUENTIAL);
            *file = mapped_file{static_cast<const uint8_t*>(p), bytes};
        } else {
            *why = std::string("cannot read: ") + std::strerror(errno);
        }
    }
    // The mapping outlives its descriptor.
    close(fd);
    return ok;
}

void platform_file_unmap(mapped_file* file) {
    if (file->data != nullptr) munmap(const_cast<uint8_t*>(file->data), file->size);
    *file = mapped_file{nullptr, 0};
}

}  // namespace zb

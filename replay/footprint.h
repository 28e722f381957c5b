// Memory over a replay: each side replayed once more, untimed, with a
// sample every so many requests of what the program holds live and of what
// the side holds from the system; on the pool side also what the pool's
// bytes are made of, class by class, adding up to what it holds.
#pragma once

#include <cstdint>
#include <span>

#include "replay/plan.h"
#include "replay/pool_probe.h"
#include "replay/replay.h"

// Samples a replay aims at when none is asked for: N = requests / this.
inline constexpr uint64_t FOOTPRINT_SAMPLES = 1000;

// One class at one moment. A chunk's heap block is headers + free_bits +
// maps + the slot area (requested + rounding + free_slots), taken by the
// heap in whole granules (heap_rounding); entries lie in pages of their own.
struct class_sample {
    uint64_t chunks;
    uint64_t requested;      // live bytes the program asked for in this class
    uint64_t rounding;       // slot bytes of live blocks beyond that
    uint64_t free_slots;     // free slots in the chunks held
    uint64_t headers;        // chunk headers
    uint64_t free_bits;      // the headers' free-slot bits
    uint64_t maps;           // status maps
    uint64_t entries;        // the ring's entries
    uint64_t heap_rounding;  // chunk blocks up to the heap's granule
};

// What one side holds after `request` requests. Growths are counted from
// the start of the pass, so the replay's own tables are not in them.
struct memory_sample {
    uint64_t request;
    uint64_t live_bytes;     // asked for by the program and not given back yet
    int64_t resident_bytes;  // the kernel's resident set, growth
    int64_t mapped_bytes;    // the kernel's mapped address space, growth
    // Malloc side, from the C library's heap statistics where it has them
    // and they are the running malloc's.
    bool heap_known;
    int64_t heap_held_bytes;    // taken from the system, growth
    int64_t heap_in_use_bytes;  // in blocks handed out, their overhead included, growth
    // Pool side; pool_held is the sum of every part below.
    class_sample classes[POOL_CLASSES];
    uint64_t large_requested;  // blocks above the largest class, in the process heap
    uint64_t large_rounding;   // those blocks up to the heap's granule
    uint64_t index_bytes;      // the ownership index
    uint64_t heap_free_bytes;  // what the process heap keeps free
    uint64_t heap_own_bytes;   // the process heap's own records
    int64_t unaccounted;       // heap blocks that are neither chunks nor large blocks: 0
    uint64_t pool_held;
};

// The schedule of a plan: a sample before the first request, every `every`
// requests, at the first request after which the live bytes peak, and
// after the last.
struct footprint_schedule {
    uint64_t every;
    uint64_t peak_request;  // requests replayed when the live bytes first peak
    uint64_t peak_live_bytes;
};

struct trace_memory {
    bool measured;
    footprint_schedule schedule;
    std::span<memory_sample> malloc_side;  // in pages of their own, kept to the end
    std::span<memory_sample> pool_side;
};

// Both sides' passes. False when a side failed, with its result in `fault`
// and the side in `fault_side`. `every` 0: chosen for FOOTPRINT_SAMPLES.
bool footprint_replay(const replay_plan& plan, uint64_t every, const replay_options& options,
                      trace_memory* memory, side_result* fault, side_kind* fault_side);

// The sample taken after `request` requests, or null.
const memory_sample* footprint_sample_at(std::span<const memory_sample> samples, uint64_t request);

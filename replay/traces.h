// One trace from its file to its replayed results: read, checked, its fork
// inheritance gathered up the chain of parents, planned, replayed through
// both sides; each fault said in one line.
#pragma once

#include <cstdint>

#include "replay/report.h"

inline constexpr int EXIT_FAULT = 1;
inline constexpr int EXIT_BAD_INPUT = 2;

// What the replays of every trace do.
struct replay_settings {
    bool check = false;
    uint64_t check_every = 10000;
    int runs = 5;
    bool memory = false;
    uint64_t memory_every = 0;  // 0: chosen per trace
    bool latency = false;       // the latency pass (replay/latency.h)
    bool work = false;          // the pool's work per class (replay/work.h)
};

// Reads and plans t->file; false (said in one line) when it is refused.
bool read_trace(trace_result* t);

// The untimed passes first: --check on both sides, and the pool's held
// bytes after every request. Then the timed runs, the sides alternating.
// False (said in one line) when a side failed.
bool replay_trace(trace_result* t, const replay_settings& settings, bool progress);

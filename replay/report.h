// What was replayed, and the reports of it: the text tables and the JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "replay/footprint.h"
#include "replay/latency.h"
#include "replay/plan.h"
#include "replay/replay.h"
#include "replay/work.h"

struct trace_result {
    const char* file;
    replay_plan plan;
    int status;               // 0, or why it was left out: EXIT_BAD_INPUT, EXIT_FAULT
    std::string failure;      // the line said when it was left out
    std::string parent_note;  // a fork child whose parent's trace could not be used
    std::vector<side_result> malloc_runs;
    std::vector<side_result> pool_runs;
    uint64_t pool_peak_held;
    uint64_t misaligned;
    trace_memory memory;
    trace_latency latency;
    trace_work work;
};

inline bool left_out(const trace_result& t) {
    return t.status != 0;
}

// Below this many requests replayed, making the first chunks of each side
// weighs so much on its time that the ratio says little of the program.
inline constexpr uint64_t REPLAY_TOO_SHORT_BELOW = 10000;

inline uint64_t replayed_requests(const trace_result& t) {
    return t.plan.op_count - t.plan.inherited;
}

inline bool too_short(const trace_result& t) {
    return replayed_requests(t) < REPLAY_TOO_SHORT_BELOW;
}

// The timed runs of one trace, summed up.
struct summary {
    double malloc_ns;  // per request
    double pool_ns;
    double ratio;  // median of the runs' pool / malloc
    double ratio_min;
    double ratio_max;
    uint64_t malloc_rss;
    uint64_t pool_rss;
    // Page faults in the timed loop per thousand requests, medians of the runs.
    double malloc_minor_per_k;
    double malloc_major_per_k;
    double pool_minor_per_k;
    double pool_major_per_k;
};

summary summarise(const trace_result& t);

const char* base_name(const char* path);

void report_table(const std::vector<trace_result>& results, int runs);
void report_json(const std::vector<trace_result>& results, int runs);

// The memory passes' part of each: the tables at the peak of live bytes and
// at the end, and the members of the trace's JSON object (from a leading
// comma on).
void report_memory_table(const char* trace, const trace_memory& memory);
void report_memory_json(const trace_memory& memory);

// A name as the tables show it (trace_name_text): never split, never raw.
std::string printable(const char* name);

// One line on standard error, "zolbin_replay: " and the formatted text,
// shown as trace_name_text shows a name, so that a name holding a newline
// never splits the line. Allocates nothing.
[[gnu::format(printf, 1, 2)]] void say(const char* format, ...);

// The explaining figures (replay/report_explain.cpp): the faults' table after
// the times, the untimed passes' tables at the end, and the members of the trace's JSON object
// (from a leading comma on).
void report_explain_table(const std::vector<trace_result>& results);
void report_explain_passes(const std::vector<trace_result>& results);
void report_explain_json(const trace_result& t);

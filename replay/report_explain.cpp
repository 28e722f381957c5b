// The figures that say why one side took longer than the other: the page
// faults of the timed runs, and what the untimed passes measured.
#include <cinttypes>
#include <cstdio>

#include "replay/report.h"

void report_explain_table(const std::vector<trace_result>& results) {
    std::printf(
        "\n| trace | malloc minor faults / 1000 requests | malloc major faults / 1000 requests "
        "| zb_alloc minor faults / 1000 requests | zb_alloc major faults / 1000 requests |\n");
    std::printf("|---|---:|---:|---:|---:|\n");
    for (const trace_result& t : results) {
        if (left_out(t)) continue;
        const summary s = summarise(t);
        std::printf("| %s | %.2f | %.3f | %.2f | %.3f |\n", base_name(t.file), s.malloc_minor_per_k,
                    s.malloc_major_per_k, s.pool_minor_per_k, s.pool_major_per_k);
    }
}

void report_explain_json(const trace_result& t) {
    const summary s = summarise(t);
    std::printf(
        ", \"malloc_minor_faults_per_1000\": %.4f, \"malloc_major_faults_per_1000\": %.4f"
        ", \"zb_alloc_minor_faults_per_1000\": %.4f"
        ", \"zb_alloc_major_faults_per_1000\": %.4f",
        s.malloc_minor_per_k, s.malloc_major_per_k, s.pool_minor_per_k, s.pool_major_per_k);
    std::printf(", \"malloc_minor_faults\": [");
    for (size_t r = 0; r < t.malloc_runs.size(); ++r)
        std::printf("%s%" PRIu64, r == 0 ? "" : ", ", t.malloc_runs[r].minor_faults);
    std::printf("], \"zb_alloc_minor_faults\": [");
    for (size_t r = 0; r < t.pool_runs.size(); ++r)
        std::printf("%s%" PRIu64, r == 0 ? "" : ", ", t.pool_runs[r].minor_faults);
    std::printf("], \"malloc_major_faults\": [");
    for (size_t r = 0; r < t.malloc_runs.size(); ++r)
        std::printf("%s%" PRIu64, r == 0 ? "" : ", ", t.malloc_runs[r].major_faults);
    std::printf("], \"zb_alloc_major_faults\": [");
    for (size_t r = 0; r < t.pool_runs.size(); ++r)
        std::printf("%s%" PRIu64, r == 0 ? "" : ", ", t.pool_runs[r].major_faults);
    std::printf("]");
}

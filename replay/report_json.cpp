/*
 * Writes the results to standard output as one JSON document, built directly with printf.
 * report_json lists left-out traces with their status and reason, then gives each reported trace
 * an object of plan counts, summary figures and raw ticks, which report_explain_json and
 * report_memory_json extend. Those two print members that begin with a comma, so they must run
 * after the object's first member and before its closing brace. In the memory part the peak and
 * end samples are written in detail, and the whole sampling run as parallel arrays whose positions
 * belong together.
 */
#include <cinttypes>
#include <cstdio>
#include <string>

#include "replay/memory_parts.h"
#include "replay/report.h"
#include "trace/names.h"

namespace {

// Callers print nothing around the value, so trace_name_json has to supply the quotes as well as
// the escaping.
void print_json_string(const char* text) {
    std::fputs(trace_name_json(text).c_str(), stdout);
}

// Returns text so that an undefined ratio can be null, as JSON has no infinity or NaN. 150 bytes
// of 100 give 1.5000; a zero divisor or an unknown figure gives null. The buffer suffices, since
// an int64_t divided by 1 takes at most 25 characters here.
std::string json_ratio(int64_t bytes, uint64_t of, bool known = true) {
    if (!known || of == 0) return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", static_cast<double>(bytes) / static_cast<double>(of));
    return text;
}

}  // namespace

void report_json(const std::vector<trace_result>& results, int runs) {
    std::printf("{\"runs\": %d, \"too_short_below\": %" PRIu64 ", \"calloc\": ", runs,
                REPLAY_TOO_SHORT_BELOW);
    print_json_string(POOL_CALLOC_EMULATION);
    std::printf(", \"left_out\": [");
    // Skipped traces make the position in results useless for placing commas, so a flag marks the
    // first one printed. It is set again before the second list.
    bool first = true;
    for (const trace_result& t : results) {
        if (!left_out(t)) continue;
        std::printf("%s\n  {\"file\": ", first ? "" : ",");
        print_json_string(t.file);
        std::printf(", \"status\": %d, \"why\": ", t.status);
        print_json_string(t.failure.c_str());
        std::printf("}");
        first = false;
    }
    std::printf("\n], \"traces\": [");
    first = true;
    for (const trace_result& t : results) {
        if (left_out(t)) continue;
        const replay_plan& p = t.plan;
        const summary s = summarise(t);
        std::printf("%s\n  {\"file\": ", first ? "" : ",");
        first = false;
        print_json_string(t.file);
        std::printf(", \"program\": ");
        print_json_string(p.header.program);
        std::printf(", \"cut\": %s, \"too_short\": %s", p.header.cut ? "true" : "false",
                    too_short(t) ? "true" : "false");
        // op_count includes the operations for inherited blocks, so they are subtracted: 1050
        // operations with 50 inherited give 1000 replayed.
        std::printf(", \"pid\": %" PRIu64 ", \"requests\": %" PRIu64
                    ", \"replayed\": %zu, \"inherited\": %zu, \"inherited_skipped\": %" PRIu64
                    ", \"by_kind\": {",
                    p.header.pid, p.events, p.op_count - p.inherited, p.inherited,
                    p.inherited_skipped);
        // Kinds are numbered from 1, so entry 0 of by_kind is not reported. A kind with a zero
        // count is still written, which keeps the keys the same for each trace.
        for (uint8_t k = 1; k <= TRACE_KIND_LAST; ++k)
            std::printf("%s\"%s\": %" PRIu64, k == 1 ? "" : ", ", trace_kind_name(k), p.by_kind[k]);
        std::printf("}, \"failed_in_program\": %" PRIu64 ", \"zero_size\": %" PRIu64
                    ", \"aligned\": %" PRIu64 ", \"misaligned\": %" PRIu64 ", \"threads\": %" PRIu32
                    ", \"peak_live_bytes\": %" PRIu64,
                    p.failed, p.zero_size, p.aligned, t.misaligned, p.threads, p.peak_live_bytes);
        std::printf(
            ", \"malloc_ns_per_request\": %.3f, \"zb_alloc_ns_per_request\": %.3f"
            ", \"ratio\": %.4f, \"ratio_min\": %.4f, \"ratio_max\": %.4f"
            ", \"malloc_peak_rss_bytes\": %" PRIu64 ", \"zb_alloc_peak_rss_bytes\": %" PRIu64
            ", \"pool_peak_held_bytes\": %" PRIu64,
            s.malloc_ns, s.pool_ns, s.ratio, s.ratio_min, s.ratio_max, s.malloc_rss, s.pool_rss,
            t.pool_peak_held);
        std::printf(", \"malloc_ticks\": [");
        for (size_t r = 0; r < t.malloc_runs.size(); ++r)
            std::printf("%s%" PRId64, r == 0 ? "" : ", ", t.malloc_runs[r].ticks);
        std::printf("], \"zb_alloc_ticks\": [");
        for (size_t r = 0; r < t.pool_runs.size(); ++r)
            std::printf("%s%" PRId64, r == 0 ? "" : ", ", t.pool_runs[r].ticks);
        std::printf("]");
        report_explain_json(t);
        report_memory_json(t.memory);
        std::printf("}");
    }
    std::printf("\n]}\n");
}

namespace {

// The side decides the object's shape: malloc has two heap figures, zb_alloc a breakdown by class
// followed by the amounts outside the classes.
void print_side_json(const memory_sample& s, int side) {
    std::printf("{\"resident_bytes\": %" PRId64 ", \"mapped_bytes\": %" PRId64, s.resident_bytes,
                s.mapped_bytes);
    if (side == SIDE_MALLOC) {
        // Unknown heap figures keep their keys and become null, because a zero would read as a
        // measurement.
        if (s.heap_known)
            std::printf(", \"heap_held_bytes\": %" PRId64 ", \"heap_in_use_bytes\": %" PRId64,
                        s.heap_held_bytes, s.heap_in_use_bytes);
        else
            std::printf(", \"heap_held_bytes\": null, \"heap_in_use_bytes\": null");
        std::printf("}");
        // The object is already closed here, so falling through to the pool members would break
        // the document.
        return;
    }
    std::printf(", \"pool_held_bytes\": %" PRIu64 ", \"classes\": [", s.pool_held);
    // Classes without chunks are written too, so the position in the array is the class number.
    for (int c = 0; c < POOL_CLASSES; ++c) {
        const class_sample& k = s.classes[c];
        const pool_class_info info = pool_probe_class(c);
        const uint32_t low = info.min_size, high = info.max_size;
        std::printf("%s{\"min_size\": %" PRIu32 ", \"max_size\": %" PRIu32 ", \"chunks\": %" PRIu64
                    ", \"requested\": %" PRIu64 ", \"rounding\": %" PRIu64
                    ", \"free_slots\": %" PRIu64 ", \"headers\": %" PRIu64
                    ", \"free_bits\": %" PRIu64 ", \"maps\": %" PRIu64 ", \"entries\": %" PRIu64
                    ", \"heap_rounding\": %" PRIu64 "}",
                    c == 0 ? "" : ", ", low + 1, high, k.chunks, k.requested, k.rounding,
                    k.free_slots, k.headers, k.free_bits, k.maps, k.entries, k.heap_rounding);
    }
    std::printf("], \"large_requested\": %" PRIu64 ", \"large_rounding\": %" PRIu64
                ", \"index\": %" PRIu64 ", \"heap_free\": %" PRIu64 ", \"heap_own\": %" PRIu64
                ", \"unaccounted\": %" PRId64 "}",
                s.large_requested, s.large_rounding, s.index_bytes, s.heap_free_bytes,
                s.heap_own_bytes, s.unaccounted);
}

// Request number and live bytes come from the zb_alloc sample and are the base of both sides'
// ratios, so m and z must be samples of the same request. If either is missing the point is null,
// and its key stays in place.
void print_point_json(const char* name, const memory_sample* m, const memory_sample* z) {
    std::printf(", \"%s\": ", name);
    if (m == nullptr || z == nullptr) {
        std::printf("null");
        return;
    }
    std::printf("{\"request\": %" PRIu64 ", \"live_bytes\": %" PRIu64 ", \"malloc\": ", z->request,
                z->live_bytes);
    print_side_json(*m, SIDE_MALLOC);
    std::printf(", \"zb_alloc\": ");
    print_side_json(*z, SIDE_POOL);
    // The table's ratios and shares, null where it shows "-".
    std::printf(
        ", \"per_live\": {\"malloc_resident\": %s, \"malloc_heap\": %s, "
        "\"zb_alloc_resident\": %s, \"pool_held\": %s}, \"pool_shares\": {",
        json_ratio(m->resident_bytes, z->live_bytes).c_str(),
        json_ratio(m->heap_held_bytes, z->live_bytes, m->heap_known).c_str(),
        json_ratio(z->resident_bytes, z->live_bytes).c_str(),
        json_ratio(static_cast<int64_t>(z->pool_held), z->live_bytes).c_str());
    // These are shares of pool_held, not of live bytes like the ratios above: a part of 25 bytes
    // in 100 held is 0.2500.
    for (const part_row& row : part_rows()) {
        // The first row is recognised by its address, which relies on part_rows() giving the same
        // storage at each call.
        std::printf("%s\"%s\": %s", &row == part_rows().data() ? "" : ", ", row.key,
                    json_ratio(static_cast<int64_t>(part_total(row, *z)), z->pool_held).c_str());
    }
    std::printf("}}");
}

// value turns a sample into finished JSON text, so a series can hold null beside numbers. The
// string it returns lives until printf is done, which keeps c_str() valid.
template <class F>
void print_series(const char* name, std::span<const memory_sample> samples, F value) {
    std::printf(", \"%s\": [", name);
    for (size_t i = 0; i < samples.size(); ++i)
        std::printf("%s%s", i == 0 ? "" : ", ", value(samples[i]).c_str());
    std::printf("]");
}

// Signed, because the resident and mapped figures are; callers cast the unsigned ones.
std::string number(int64_t v) {
    return std::to_string(v);
}

}  // namespace

void report_memory_json(const trace_memory& memory) {
    // Returns before anything is printed, so an unmeasured trace has no memory key and the
    // caller's object stays well formed.
    if (!memory.measured) return;
    std::printf(", \"memory\": {\"every\": %" PRIu64 ", \"samples\": %zu", memory.schedule.every,
                memory.pool_side.size());
    // Both sides are looked up by the same request number, which makes the pair comparable;
    // print_point_json deals with a null result.
    print_point_json("peak", footprint_sample_at(memory.malloc_side, memory.schedule.peak_request),
                     footprint_sample_at(memory.pool_side, memory.schedule.peak_request));
    // back() on an empty vector is undefined, so an empty side is passed on as null.
    print_point_json("end", memory.malloc_side.empty() ? nullptr : &memory.malloc_side.back(),
                     memory.pool_side.empty() ? nullptr : &memory.pool_side.back());
    // The series: both sides took their samples at the same requests.
    const std::span<const memory_sample> m = memory.malloc_side;
    const std::span<const memory_sample> z = memory.pool_side;
    // The request numbers are taken from the pool side and serve the malloc series as well: entry
    // i of each array belongs to z[i].request.
    std::printf(", \"series\": {\"request\": [");
    for (size_t i = 0; i < z.size(); ++i)
        std::printf("%s%" PRIu64, i == 0 ? "" : ", ", z[i].request);
    std::printf("]");
    using sample = const memory_sample&;
    print_series("live_bytes", z,
                 [](sample s) { return number(static_cast<int64_t>(s.live_bytes)); });
    print_series("malloc_resident_bytes", m, [](sample s) { return number(s.resident_bytes); });
    print_series("malloc_mapped_bytes", m, [](sample s) { return number(s.mapped_bytes); });
    // An unknown heap figure must still fill its place, or the later entries would shift against
    // the request numbers.
    print_series("malloc_heap_held_bytes", m, [](sample s) {
        return s.heap_known ? number(s.heap_held_bytes) : std::string("null");
    });
    print_series("zb_alloc_resident_bytes", z, [](sample s) { return number(s.resident_bytes); });
    print_series("zb_alloc_mapped_bytes", z, [](sample s) { return number(s.mapped_bytes); });
    print_series("pool_held_bytes", z,
                 [](sample s) { return number(static_cast<int64_t>(s.pool_held)); });
    // g.part selects a member of what groups_of returns, so one lambda serves the whole list. g
    // can be captured by reference because print_series calls the lambda before it returns.
    for (const group_series& g : group_series_list()) {
        print_series(g.key, z,
                     [&g](sample s) { return number(static_cast<int64_t>(groups_of(s).*g.part)); });
    }
    // Describes the group series just written: a key here names an array in "series", and the
    // label is its display text. Keys are printed without escaping, so they must not need any.
    std::printf("}, \"parts\": [");
    for (const group_series& g : group_series_list()) {
        std::printf("%s{\"key\": \"%s\", \"label\": ", &g == group_series_list().data() ? "" : ", ",
                    g.key);
        print_json_string(g.label);
        std::printf("}");
    }
    std::printf("]}");
}

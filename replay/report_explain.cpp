// The figures that say why one side took longer than the other: the page
// faults of the timed runs, and what the untimed passes measured.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <utility>

#include "replay/report.h"

namespace {

// Prints the explanatory figures to standard output in two forms, Markdown tables and JSON
// fragments. report_explain_table gives the page faults of the timed runs and
// report_explain_passes the latency and work tables, while report_explain_json writes the same
// sources with raw per-run counts and histogram buckets added. The JSON functions append to an
// object the caller has opened and must close, so their top-level members begin with a comma. No
// state is kept between calls. The table functions skip traces for which left_out holds;
// report_explain_json leaves that test to its caller.
constexpr unsigned LATENCY_POINTS[] = {500, 900, 990, 999};  // per mille
// Pairs with LATENCY_POINTS by index, so a point added to one array needs its key at the same
// place in the other. The percentile headings in latency_table are fixed text and must change with
// them.
constexpr const char* LATENCY_POINT_KEYS[] = {"p50_ns", "p90_ns", "p99_ns", "p99_9_ns"};

// Histograms hold raw counter ticks, which become nanoseconds when printed: 200 ticks at 0.5 ns
// each give 100.0.
double ns_of(const trace_latency& l, uint64_t ticks) {
    return static_cast<double>(ticks) * l.ns_per_tick;
}

// Within a kind the malloc row comes before the zb_alloc row, so the two can be compared line by
// line. The clock's own cost is stated in the heading, not subtracted from the figures.
void latency_table(const trace_result& t) {
    const trace_latency& l = t.latency;
    // The bucket width is the reciprocal of SUB: a SUB of 64 would read 1.56 % here and 0.0156 in
    // latency_json.
    std::printf(
        "\nLatency of single requests in %s: each side replayed once more, untimed, every "
        "request timed on its own by %s; one reading of it costs %.1f ns (median of %d "
        "back-to-back pairs), which every figure includes. Percentiles are the top of a bucket "
        "at most %.2f %% wide.\n\n",
        base_name(t.file), l.counter, ns_of(l, zb::histogram_percentile(l.clock, 500)),
        LATENCY_CLOCK_READINGS, 100.0 / static_cast<double>(latency_histogram::SUB));
    std::printf(
        "| requests | side | count | p50 (ns) | p90 (ns) | p99 (ns) | p99.9 (ns) | max (ns) |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|\n");
    for (int k = 0; k < LAT_KINDS; ++k) {
        for (side_kind side : {SIDE_MALLOC, SIDE_POOL}) {
            const latency_histogram& h = l.sides[side][k];
            // A kind without samples on this side has no percentiles to show, so its row is
            // dropped; latency_json still writes it, with count 0.
            if (h.total == 0) continue;
            std::printf("| %s | %s | %" PRIu64, LATENCY_KIND_NAMES[k], side_name(side), h.total);
            for (unsigned q : LATENCY_POINTS)
                std::printf(" | %.0f", ns_of(l, zb::histogram_percentile(h, q)));
            std::printf(" | %.0f |\n", ns_of(l, h.max));
        }
    }
}

// Writes one complete object, braces included, so it serves the clock's histogram as well as a
// side's. Buckets come out as [low ns, high ns, count].
void latency_histogram_json(const trace_latency& l, const latency_histogram& h) {
    std::printf("{\"count\": %" PRIu64, h.total);
    for (size_t p = 0; p < std::size(LATENCY_POINTS); ++p)
        std::printf(", \"%s\": %.1f", LATENCY_POINT_KEYS[p],
                    ns_of(l, zb::histogram_percentile(h, LATENCY_POINTS[p])));
    std::printf(", \"max_ns\": %.1f, \"buckets\": [", ns_of(l, h.max));
    // The separator depends on this flag and not on b, because the first bucket printed need not
    // be bucket 0.
    bool first = true;
    for (int b = 0; b < latency_histogram::BUCKETS; ++b) {
        // Empty buckets are omitted, so a reader must go by the bounds of a triple and not by its
        // position.
        if (h.counts[b] == 0) continue;
        // The topmost bucket in use may reach past the largest sample, so its upper bound is cut
        // to the maximum: a bucket ending at 127 ticks with a maximum of 120 is written as ending
        // at 120.
        const uint64_t high = std::min(zb::histogram_bucket_high<LATENCY_SUB_BITS>(b), h.max);
        std::printf("%s[%.1f, %.1f, %" PRIu64 "]", first ? "" : ", ",
                    ns_of(l, zb::histogram_bucket_low<LATENCY_SUB_BITS>(b)), ns_of(l, high),
                    h.counts[b]);
        first = false;
    }
    std::printf("]}");
}

void latency_json(const trace_latency& l) {
    std::printf(
        ", \"latency\": {\"counter\": \"%s\", \"ns_per_tick\": %.6f"
        ", \"bucket_width\": %.4f, \"clock_cost_ns\": ",
        l.counter, l.ns_per_tick, 1.0 / static_cast<double>(latency_histogram::SUB));
    latency_histogram_json(l, l.clock);
    for (side_kind side : {SIDE_MALLOC, SIDE_POOL}) {
        std::printf(", \"%s\": {", side_name(side));
        for (int k = 0; k < LAT_KINDS; ++k) {
            std::printf("%s\"%s\": ", k == 0 ? "" : ", ", LATENCY_KIND_NAMES[k]);
            latency_histogram_json(l, l.sides[side][k]);
        }
        std::printf("}");
    }
    std::printf("}");
}

// A percentage. A zero whole gives 0.0 instead of a division by zero, so a class without
// allocations prints 0.0 %; share(1, 4) is 25.0.
double share(uint64_t part, uint64_t whole) {
    return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// A plain quotient with the same guard: 3 groups read in 2 searches give 1.50.
double per(uint64_t part, uint64_t whole) {
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// A class's requests to the process heap: its chunks' blocks asked for and
// given back; past the classes, the large blocks asked for and given back.
uint64_t heap_requests(const pool_work::counts& c) {
    // A class that made 5 chunks and gave back 2, with no other heap requests counted, reports 7.
    return c.chunks_made + c.chunks_given_back + c.heap_requests;
}

void work_table(const trace_result& t) {
    const trace_work& w = t.work;
    std::printf(
        "\nThe pool's work in %s: the zb_alloc side replayed once more, untimed, through the "
        "allocator's counting build (the same placements and draws).\n\n",
        base_name(t.file));
    std::printf(
        "| class (bytes) | allocations | at the first probe | in its window | searches "
        "| groups read per search | chunks made | chunks given back | releases "
        "| into a chunk not current | bound measures | heap requests |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    // The last entry of counts stands for requests past the classes, so the loop stops one short
    // of it and the "larger" row prints it afterwards.
    for (int cls = 0; cls + 1 < w.classes; ++cls) {
        const pool_work::counts& c = w.counts[cls];
        // min_size is exclusive: bounds of 16 and 32 are printed as 17-32.
        const pool_class_info k = pool_probe_class(cls);
        // The denominators differ. Probe and window hits are shares of allocations, groups are
        // averaged over searches, and releases elsewhere and bound measures are shares of
        // releases.
        std::printf("| %" PRIu32 "-%" PRIu32 " | %" PRIu64 " | %.1f %% | %.1f %% | %" PRIu64
                    " | %.2f | %" PRIu64 " | %" PRIu64 " | %" PRIu64
                    " | %.1f %% | %.1f %% | %" PRIu64 " |\n",
                    k.min_size + 1, k.max_size, c.allocations,
                    share(c.first_probe_hits, c.allocations), share(c.window_hits, c.allocations),
                    c.searches, per(c.groups_read, c.searches), c.chunks_made, c.chunks_given_back,
                    c.releases, share(c.releases_elsewhere, c.releases),
                    share(c.bound_measures, c.releases), heap_requests(c));
    }
    std::printf("| larger | | | | | | | | | | | %" PRIu64 " |\n",
                heap_requests(w.counts[w.classes - 1]));
}

// Writes the raw counts behind the table's percentages, so that a reader can add them up across
// traces before dividing.
void work_json(const trace_work& w) {
    std::printf(", \"work\": {\"classes\": [");
    for (int cls = 0; cls + 1 < w.classes; ++cls) {
        const pool_work::counts& c = w.counts[cls];
        const pool_class_info k = pool_probe_class(cls);
        std::printf("%s{\"min_size\": %" PRIu32 ", \"max_size\": %" PRIu32
                    ", \"allocations\": %" PRIu64 ", \"first_probe_hits\": %" PRIu64
                    ", \"window_hits\": %" PRIu64 ", \"searches\": %" PRIu64
                    ", \"groups_read\": %" PRIu64
                    ", \"groups_per_search\": %.4f"
                    ", \"chunks_made\": %" PRIu64 ", \"chunks_given_back\": %" PRIu64
                    ", \"releases\": %" PRIu64 ", \"releases_elsewhere\": %" PRIu64
                    ", \"bound_measures\": %" PRIu64 ", \"heap_requests\": %" PRIu64 "}",
                    cls == 0 ? "" : ", ", k.min_size + 1, k.max_size, c.allocations,
                    c.first_probe_hits, c.window_hits, c.searches, c.groups_read,
                    per(c.groups_read, c.searches), c.chunks_made, c.chunks_given_back, c.releases,
                    c.releases_elsewhere, c.bound_measures, heap_requests(c));
    }
    std::printf("], \"larger\": {\"heap_requests\": %" PRIu64 "}}",
                heap_requests(w.counts[w.classes - 1]));
}

}  // namespace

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

// Two loops, so that the latency tables of the whole set come before the first work table.
void report_explain_passes(const std::vector<trace_result>& results) {
    for (const trace_result& t : results)
        if (!left_out(t) && t.latency.measured) latency_table(t);
    for (const trace_result& t : results)
        if (!left_out(t) && t.work.measured) work_table(t);
}

void report_explain_json(const trace_result& t) {
    const summary s = summarise(t);
    std::printf(
        ", \"malloc_minor_faults_per_1000\": %.4f, \"malloc_major_faults_per_1000\": %.4f"
        ", \"zb_alloc_minor_faults_per_1000\": %.4f"
        ", \"zb_alloc_major_faults_per_1000\": %.4f",
        s.malloc_minor_per_k, s.malloc_major_per_k, s.pool_minor_per_k, s.pool_major_per_k);
    // Pointers to members let one loop body serve both fault counts; the two fields must share a
    // type for the braced list to compile. The keys come out as malloc_minor_faults,
    // zb_alloc_minor_faults and then the major pair, each with one number per run.
    for (const auto& [kind, field] : {std::pair{"minor", &side_result::minor_faults},
                                      std::pair{"major", &side_result::major_faults}}) {
        for (side_kind side : {SIDE_MALLOC, SIDE_POOL}) {
            const std::vector<side_result>& runs = side == SIDE_POOL ? t.pool_runs : t.malloc_runs;
            std::printf(", \"%s_%s_faults\": [", side_name(side), kind);
            for (size_t r = 0; r < runs.size(); ++r)
                std::printf("%s%" PRIu64, r == 0 ? "" : ", ", runs[r].*field);
            std::printf("]");
        }
    }
    // A pass that was not measured adds no key, rather than a null.
    if (t.latency.measured) latency_json(t.latency);
    if (t.work.measured) work_json(t.work);
}

/*
 * Prints the results to standard output as Markdown tables with notes between them. report_table
 * goes over the results once per table or group of notes, skipping left-out traces each time, so
 * that the rows of a table stay together. Request counts come first, then times and peaks, page
 * faults, notes and memory, with the latency and work tables last. For memory, report_memory_table
 * sets the two sides next to each other at two moments, and print_breakdown then splits the bytes
 * held by the zb_alloc side by part and class.
 */
#include <cinttypes>
#include <cstdio>
#include <string>

#include "replay/memory_parts.h"
#include "replay/report.h"

namespace {

// Folds the aligned request kinds into one column, where the JSON report lists kinds by name. Two
// aligned kinds with counts 3 and 2 give 5.
uint64_t aligned_kinds(const replay_plan& p) {
    uint64_t n = 0;
    for (uint8_t k = 1; k <= TRACE_KIND_LAST; ++k)
        if (trace_kind_is_aligned(k)) n += p.by_kind[k];
    return n;
}

}  // namespace

void report_table(const std::vector<trace_result>& results, int runs) {
    std::printf(
        "| trace | program | requests | malloc | calloc | realloc | free | aligned "
        "| failed in program | threads | peak live (MiB) |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const trace_result& t : results) {
        if (left_out(t)) continue;
        const replay_plan& p = t.plan;
        // The strings made by printable are temporaries that live until printf returns, so their
        // c_str() pointers can be passed directly but not kept.
        std::printf("| %s | %s | %" PRIu64 " | %" PRIu64 " | %" PRIu64 " | %" PRIu64 " | %" PRIu64
                    " | %" PRIu64 " | %" PRIu64 " | %" PRIu32 " | %.1f |\n",
                    printable(base_name(t.file)).c_str(), printable(p.header.program).c_str(),
                    p.events, p.by_kind[TRACE_MALLOC], p.by_kind[TRACE_CALLOC],
                    p.by_kind[TRACE_REALLOC], p.by_kind[TRACE_FREE], aligned_kinds(p), p.failed,
                    p.threads, mib(static_cast<double>(p.peak_live_bytes)));
    }
    std::printf(
        "\n| trace | malloc (ns/request) | zb_alloc (ns/request) | zb_alloc / malloc "
        "| ratio spread | malloc peak RSS (MiB) | zb_alloc peak RSS (MiB) "
        "| pool peak held (MiB) |\n");
    std::printf("|---|---:|---:|---:|---|---:|---:|---:|\n");
    for (const trace_result& t : results) {
        if (left_out(t)) continue;
        const summary s = summarise(t);
        std::printf("| %s | %.1f | %.1f | %.3f | %.3f to %.3f | %.1f | %.1f | %.1f |\n",
                    printable(base_name(t.file)).c_str(), s.malloc_ns, s.pool_ns, s.ratio,
                    s.ratio_min, s.ratio_max, mib(static_cast<double>(s.malloc_rss)),
                    mib(static_cast<double>(s.pool_rss)),
                    mib(static_cast<double>(t.pool_peak_held)));
    }
    report_explain_table(results);
    std::printf(
        "\nMedians of %d runs, each side in a process of its own; the ratio is taken "
        "within each run.\n",
        runs);
    // This is a warning and not a filter: a short trace keeps its rows in the tables above.
    for (const trace_result& t : results)
        if (!left_out(t) && too_short(t))
            std::printf("%s: too short to read: %" PRIu64 " requests replayed, under %" PRIu64
                        "; making the first chunks weighs on both sides' times, so its ratio "
                        "says little of the program.\n",
                        printable(base_name(t.file)).c_str(), replayed_requests(t),
                        REPLAY_TOO_SHORT_BELOW);
    // Collects over the reported traces whether calloc occurred, so that the note on how the
    // zb_alloc side serves it is printed once, after the loop.
    bool callocs = false;
    for (const trace_result& t : results) {
        if (left_out(t)) continue;
        const replay_plan& p = t.plan;
        callocs = callocs || p.by_kind[TRACE_CALLOC] != 0;
        // Either count alone calls for the note, since a child may have skipped releases without
        // having had blocks made for it.
        if (p.inherited != 0 || p.inherited_skipped != 0)
            std::printf(
                "%s: a fork child; %zu blocks inherited from its parent made before the "
                "timed loop, %" PRIu64 " releases of inherited blocks skipped.\n",
                printable(base_name(t.file)).c_str(), p.inherited, p.inherited_skipped);
        // Tells where the zb_alloc side did other work than the program asked for:
        // pool_allocate_by requests 1 byte in place of 0 and ignores the alignment.
        if (p.zero_size != 0 || p.aligned != 0)
            std::printf("%s: %" PRIu64
                        " requests of 0 bytes replayed as 1 byte on the zb_alloc "
                        "side; %" PRIu64 " aligned requests served unaligned there, %" PRIu64
                        " of them missing their alignment.\n",
                        printable(base_name(t.file)).c_str(), p.zero_size, p.aligned, t.misaligned);
    }
    if (callocs) std::printf("%s.\n", POOL_CALLOC_EMULATION);
    // The name is a pointer into a temporary string that ends with this call, so
    // report_memory_table must not keep it.
    for (const trace_result& t : results)
        if (!left_out(t) && t.memory.measured)
            report_memory_table(printable(base_name(t.file)).c_str(), t.memory);
    report_explain_passes(results);
}

namespace {

// A dash marks a ratio that cannot be formed, where the JSON report writes null. 150 bytes over
// 100 live read 1.50.
std::string ratio_text(int64_t bytes, uint64_t live, bool known = true) {
    if (!known || live == 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f",
                  static_cast<double>(bytes) / static_cast<double>(live));
    return text;
}

// An unknown figure becomes a dash, because 0.00 would read as a measured zero.
std::string mib_text(double bytes, bool known = true) {
    if (!known) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", mib(bytes));
    return text;
}

// Rows are parts; columns are the size classes, then larger blocks, total and share. Heading, rule
// and body come from separate loops that must agree on the number of columns.
void print_breakdown(const char* point, const memory_sample& s) {
    std::printf("\nzb_alloc side, pool held %s (MiB; share of pool held):\n\n| part |", point);
    for (int c = 0; c < POOL_CLASSES; ++c) {
        const pool_class_info k = pool_probe_class(c);
        const uint32_t low = k.min_size, high = k.max_size;
        // The lower bound is exclusive, so a class with bounds 16 and 32 is headed 17-32 B.
        std::printf(" %" PRIu32 "-%" PRIu32 " B |", low + 1, high);
    }
    std::printf(" larger | all | share |\n|---|");
    // One cell per class and three more for larger, all and share. The loop's end is inclusive, so
    // 8 classes give 11 cells.
    for (int c = 0; c <= POOL_CLASSES + 2; ++c)
        std::printf("---:|");
    std::printf("\n");
    // Keeps the share from dividing by zero when the pool holds nothing; a part of 0 bytes then
    // reads 0.0 %.
    const double held = s.pool_held == 0 ? 1.0 : static_cast<double>(s.pool_held);
    for (const part_row& row : part_rows()) {
        std::printf("| %s |", row.name);
        // A part that has no class field leaves these cells blank, which sets it apart from a part
        // measured as zero.
        for (const class_sample& c : s.classes)
            std::printf(" %s |", row.field != nullptr
                                     ? mib_text(static_cast<double>(c.*row.field)).c_str()
                                     : "");
        // Both pointers are needed. A row with beyond but no class field leaves this cell blank
        // too, so its bytes are not shown as belonging to larger blocks.
        const bool beyond_classes = row.beyond != nullptr && row.field != nullptr;
        std::printf(" %s |",
                    beyond_classes ? mib_text(static_cast<double>(s.*row.beyond)).c_str() : "");
        // The JSON shares use part_total as well, so both reports take a part's total from the
        // same place.
        const uint64_t total = part_total(row, s);
        std::printf(" %s | %.1f %% |\n", mib_text(static_cast<double>(total)).c_str(),
                    100.0 * static_cast<double>(total) / held);
    }
    std::printf("| held |");
    for (const class_sample& c : s.classes) {
        // Adds up the column above, leaving out the rows whose class cells are blank.
        uint64_t sum = 0;
        for (const part_row& row : part_rows())
            if (row.field != nullptr) sum += c.*row.field;
        std::printf(" %s |", mib_text(static_cast<double>(sum)).c_str());
    }
    // The "all" cell is the sample's pool_held itself and not a sum of this row's cells.
    std::printf(" %s | %s | 100.0 %% |\n",
                mib_text(static_cast<double>(s.large_requested + s.large_rounding)).c_str(),
                mib_text(static_cast<double>(s.pool_held)).c_str());
    // Three classes with 4, 0 and 2 chunks would print as 6 (4, 0, 2 by class).
    uint64_t chunks = 0;
    for (const class_sample& c : s.classes)
        chunks += c.chunks;
    std::printf("\nChunks held: %" PRIu64, chunks);
    for (int c = 0; c < POOL_CLASSES; ++c)
        std::printf("%s%" PRIu64, c == 0 ? " (" : ", ", s.classes[c].chunks);
    std::printf(" by class).");
    // Printed as a signed number, so a negative difference stays readable; zero needs no remark.
    if (s.unaccounted != 0)
        std::printf(" The heap holds %" PRId64
                    " bytes of blocks that are neither chunks nor large blocks.",
                    s.unaccounted);
    std::printf("\n");
}

}  // namespace

void report_memory_table(const char* trace, const trace_memory& memory) {
    // The first index is the moment, 0 for the peak and 1 for the end; the second is the side, 0
    // for malloc and 1 for zb_alloc.
    const memory_sample* at[2][2] = {
        {footprint_sample_at(memory.malloc_side, memory.schedule.peak_request),
         footprint_sample_at(memory.pool_side, memory.schedule.peak_request)},
        {memory.malloc_side.empty() ? nullptr : &memory.malloc_side.back(),
         memory.pool_side.empty() ? nullptr : &memory.pool_side.back()}};
    // The four samples are all dereferenced below, so a single missing one drops the whole
    // section, where the JSON report writes null for just that point.
    if (at[0][0] == nullptr || at[0][1] == nullptr || at[1][0] == nullptr || at[1][1] == nullptr)
        return;
    std::printf(
        "\nMemory of %s: each side replayed once more, untimed, sampled every %" PRIu64
        " requests (%zu samples); MiB grown over the replay, and the ratio to the live bytes.\n\n",
        trace, memory.schedule.every, memory.pool_side.size());
    std::printf(
        "| at | request | live | malloc resident | malloc mapped | malloc heap "
        "| zb_alloc resident | zb_alloc mapped | pool held "
        "| malloc resident / live | malloc heap / live | zb_alloc resident / live "
        "| pool held / live |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    const char* names[2] = {"peak of live bytes", "end"};
    for (int p = 0; p < 2; ++p) {
        // Request and live bytes are read from the zb_alloc sample, and its live bytes also divide
        // the malloc figures. The row is meaningful because both samples were taken at the same
        // request.
        const memory_sample& m = *at[p][0];
        const memory_sample& z = *at[p][1];
        std::printf("| %s | %" PRIu64 " | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                    names[p], z.request, mib_text(static_cast<double>(z.live_bytes)).c_str(),
                    mib_text(static_cast<double>(m.resident_bytes)).c_str(),
                    mib_text(static_cast<double>(m.mapped_bytes)).c_str(),
                    mib_text(static_cast<double>(m.heap_held_bytes), m.heap_known).c_str(),
                    mib_text(static_cast<double>(z.resident_bytes)).c_str(),
                    mib_text(static_cast<double>(z.mapped_bytes)).c_str(),
                    mib_text(static_cast<double>(z.pool_held)).c_str(),
                    ratio_text(m.resident_bytes, z.live_bytes).c_str(),
                    ratio_text(m.heap_held_bytes, z.live_bytes, m.heap_known).c_str(),
                    ratio_text(z.resident_bytes, z.live_bytes).c_str(),
                    ratio_text(static_cast<int64_t>(z.pool_held), z.live_bytes).c_str());
    }
    // The breakdown takes the zb_alloc samples alone, as its parts and classes are the pool's.
    print_breakdown("at the peak of live bytes", *at[0][1]);
    print_breakdown("at the end", *at[1][1]);
}

/*
 * Fills the shared record table with request sizes and reports each workload in one line. Each
 * generator prints its header, then walks the records in order, drawing a size and adding it to
 * the running statistics. Only Ultra-Random writes the release schedule; the others leave the last
 * one in place, so a later interleaved phase replays it.
 */
#include "bench/workload.h"

#include <cstdio>

#include "common/random_source.h"

test_record record_table[RECORD_COUNT];

size_stats stats_start() {
    return {100, 0, 0};
}

void stats_add(size_stats* stats, uint32_t size) {
    if (size < stats->min) stats->min = size;
    if (size > stats->max) stats->max = size;
    stats->total += size;
}

uint32_t draw_size() {
    // The first draw picks the size range, the second the size within it; separate statements fix
    // their order.
    const int32_t r = zb::next_random() % 30;
    const auto n = static_cast<uint32_t>(zb::next_random());
    switch (r) {
        case 7:
            // n % 120 + 9 is 9 to 128, so the shift gives 73728 to 1048576 bytes in steps of 8192.
            return (n % 120 + 9) << 13;
        case 10:
        case 11:
            return (n % 120 + 9) << 9;
        case 13:
            return (n % 120 + 9) << 12;
        case 17:
        case 18:
        case 19:
            return n % 30 * 4 + 12;
        case 20:
        case 21:
        case 22:
            return (n % 60 + 5) << 6;
        default:
            // Twenty of the values 0 to 29 end here, giving 1 to 7 bytes.
            return n % 7 + 1;
    }
}

namespace {

// Megabytes and kilobytes are the truncated shifts of the byte counts.
void print_mixed_summary(FILE* out, const size_stats& stats) {
    std::fprintf(out, " %dmb from %db to %dkb ... Ok!\n", static_cast<int>(stats.total >> 20),
                 static_cast<int>(stats.min), static_cast<int>(stats.max >> 10));
}

}  // namespace

void generate_ultra_random(FILE* out) {
    std::fputs("Ultra-Random Test - generating ... ", out);
    size_stats stats = stats_start();
    for (int32_t i = 0; i < RECORD_COUNT; ++i) {
        test_record& record = record_table[i];
        record.size = draw_size();
        record.released = 0;
        record.victim = 0;

        // The x draw is made for record 0 too; e only when it is used. A
        // victim is always earlier and at most once, so each block goes
        // back exactly once.
        const int32_t x = zb::next_random();
        if (x % 3 == 0 && i != 0) {
            // e is at most i - 1, and 0 means no victim, so record 0 is never released early and
            // record 1 never has a victim. A draw that hits an already released record is not
            // repeated.
            const int32_t e = zb::next_random() % i;
            if (e != 0 && record_table[e].released == 0) {
                record.victim = e;
                record_table[e].released = 1;
            }
        }
        stats_add(&stats, record.size);
    }
    print_mixed_summary(out, stats);
}

void generate_sequential(FILE* out) {
    std::fputs("Sequential Test - generating ... ", out);
    size_stats stats = stats_start();
    for (test_record& record : record_table) {
        record.size = draw_size();
        stats_add(&stats, record.size);
    }
    print_mixed_summary(out, stats);
}

void generate_small_blocks(FILE* out) {
    std::fputs("Small Blocks Test - generating ... ", out);
    size_stats stats = stats_start();
    for (test_record& record : record_table) {
        // One draw per record, where draw_size makes two.
        record.size = static_cast<uint32_t>(zb::next_random() % 16 + 1);
        stats_add(&stats, record.size);
    }
    std::fprintf(out, " %dkb from %db to %db ... Ok!\n", static_cast<int>(stats.total >> 10),
                 static_cast<int>(stats.min), static_cast<int>(stats.max));
}

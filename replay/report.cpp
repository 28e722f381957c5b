/*
 * Reduces the timed runs of a trace to medians, and holds the text helpers the reports share.
 * summarise pairs run i of one side with run i of the other, then takes medians of the times,
 * ratios, memory and faults. say builds its whole line on the stack before writing it.
 */
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "replay/report.h"
#include "trace/names.h"

namespace {

// Sorts its own copy, so the caller's order stays. Needs at least one value; an even count
// averages the middle two, so 1, 2, 3, 10 give 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Passes through double, exact up to 2^53, and cuts off a half: 3 and 4 give 3.
uint64_t median_u64(const std::vector<side_result>& runs, uint64_t side_result::*field) {
    std::vector<double> values;
    for (const side_result& r : runs)
        values.push_back(static_cast<double>(r.*field));
    return static_cast<uint64_t>(median(values));
}

double median_per_k(const std::vector<side_result>& runs, uint64_t side_result::*field,
                    double requests) {
    std::vector<double> values;
    for (const side_result& r : runs)
        values.push_back(static_cast<double>(r.*field) * 1000.0 / requests);
    return median(values);
}

}  // namespace

summary summarise(const trace_result& t) {
    const uint64_t replayed = replayed_requests(t);
    // A plan of inherited blocks alone has no requests to divide by.
    const double requests = replayed == 0 ? 1.0 : static_cast<double>(replayed);
    std::vector<double> malloc_ns, pool_ns, ratios;
    // pool_runs must be at least as long as malloc_runs. The ratio is taken per pair: malloc 100,
    // 200, 400 and pool 90, 100, 400 give a median ratio of 0.9, where the ratio of the medians
    // would be 0.5.
    for (size_t i = 0; i < t.malloc_runs.size(); ++i) {
        const double m = static_cast<double>(t.malloc_runs[i].ticks);
        const double p = static_cast<double>(t.pool_runs[i].ticks);
        malloc_ns.push_back(m / requests);
        pool_ns.push_back(p / requests);
        ratios.push_back(m > 0 ? p / m : 0.0);
    }
    summary s{};
    s.malloc_ns = median(malloc_ns);
    s.pool_ns = median(pool_ns);
    s.ratio = median(ratios);
    s.ratio_min = *std::min_element(ratios.begin(), ratios.end());
    s.ratio_max = *std::max_element(ratios.begin(), ratios.end());
    s.malloc_rss = median_u64(t.malloc_runs, &side_result::peak_rss_bytes);
    s.pool_rss = median_u64(t.pool_runs, &side_result::peak_rss_bytes);
    s.malloc_minor_per_k = median_per_k(t.malloc_runs, &side_result::minor_faults, requests);
    s.malloc_major_per_k = median_per_k(t.malloc_runs, &side_result::major_faults, requests);
    s.pool_minor_per_k = median_per_k(t.pool_runs, &side_result::minor_faults, requests);
    s.pool_major_per_k = median_per_k(t.pool_runs, &side_result::major_faults, requests);
    return s;
}

// Points into `path`, so it lives only as long; a path ending in a slash gives an empty name.
const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

std::string printable(const char* name) {
    return trace_name_text(name);
}

void say(const char* format, ...) {
    char text[4096];
    std::va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted, which can exceed the buffer; a failure becomes an
    // empty message.
    const size_t length = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof text - 1);
    text[length] = 0;
    static constexpr char TOOL[] = "zolbin_replay: ";
    // Holds four bytes for each byte of text, plus the prefix; the newline takes the place of
    // TOOL's ending zero.
    char line[4 * sizeof text + sizeof TOOL];
    std::memcpy(line, TOOL, sizeof TOOL - 1);
    size_t at = sizeof TOOL - 1;
    at += trace_name_text_into(text, length, line + at);
    line[at++] = '\n';
    std::fwrite(line, 1, at, stderr);
}

// zolbin_trace_shape: what a recorded trace asks of an allocator, read
// without replaying it (trace_shape/shape.h). Text or --json; run with
// --help for the options.
//
// Exit status: 0 every trace read, 2 bad usage or bad input (one line
// naming the file, and nothing printed), 3 with --keep-going when some
// traces were left out but not all.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/file_map.h"
#include "trace/names.h"
#include "trace_shape/shape.h"

namespace {

constexpr int EXIT_BAD_INPUT = 2;
constexpr int EXIT_PARTIAL = 3;
const char* const TOOL = "zolbin_trace_shape";

const char* const HELP =
    "usage: zolbin_trace_shape [--json] [--keep-going] [--] TRACE...\n"
    "\n"
    "Reads recorded allocation traces (.zbt) without replaying them and prints,\n"
    "for each: requests by kind; allocations by the pool's size classes and\n"
    "above the largest; block lifetimes in requests (p50, p90, p99, p99.9,\n"
    "max); reallocs and how many could have stayed in place; the peak of live\n"
    "blocks and of live bytes; threads and forks.\n"
    "\n"
    "options:\n"
    "  --json        one JSON document instead of the text tables\n"
    "  --keep-going  report a trace that is refused and go on with the others\n"
    "                (exit status 3 when some but not all were left out)\n"
    "  --            every argument after it is a trace, even one starting with -\n"
    "  -h, --help    this help, on standard output\n"
    "\n"
    "Exit status: 0 every trace read; 2 bad usage or bad input (one line on\n"
    "standard error naming the file and the byte at fault, nothing else\n"
    "printed); 3 some traces left out under --keep-going. See docs/traces.md.\n";

// The file pointers are argv's own strings, not copies.
struct arguments {
    bool json = false;
    bool keep_going = false;
    bool help = false;
    std::vector<const char*> files;
};

// Returns the exit status, so that main can report the problem and leave in one statement.
int usage(const char* why) {
    std::fprintf(stderr,
                 "%s: %s\nusage: zolbin_trace_shape [--json] [--keep-going] [--] TRACE...\n", TOOL,
                 why);
    return EXIT_BAD_INPUT;
}

// Options and traces may be mixed until --, after which everything is a trace: "--json -- --help"
// turns on JSON and names a file called --help. A help option does not end the scan, so an unknown
// option after it is still refused. On false, why holds the reason.
bool parse_arguments(int argc, char** argv, arguments* args, std::string* why) {
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (options && std::strcmp(a, "--") == 0) {
            options = false;
        } else if (options && (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0)) {
            args->help = true;
        } else if (options && std::strcmp(a, "--json") == 0) {
            args->json = true;
        } else if (options && std::strcmp(a, "--keep-going") == 0) {
            // A lone - falls through the next test, since nothing follows its dash, and is taken
            // as a file name.
            args->keep_going = true;
        } else if (options && a[0] == '-' && a[1] != '\0') {
            *why = std::string("unknown option ") + a;
            return false;
        } else {
            args->files.push_back(a);
        }
    }
    if (args->files.empty() && !args->help) *why = "no trace given";
    return !args->files.empty() || args->help;
}

using zb::mapped_file;

// An empty failure is the only sign of success; the printers test it before they use the shape.
struct trace_result {
    const char* file;
    trace_shape shape;
    std::string failure;  // empty when read
};

// Maps the file, measures it and unmaps it, then reports a failure from either step in one place.
// The message goes to standard error at once and also stays in the result, where the JSON output
// picks it up for its left_out list.
bool read_trace(trace_result* t) {
    mapped_file file{};
    std::string why;
    if (!zb::platform_file_map(t->file, &file, &why)) {
        t->failure = why;
    } else {
        shape_error error{};
        if (!shape_measure(file.data, file.size, &t->shape, &error))
            t->failure = "byte " + std::to_string(error.offset) + ": " + error.what;
        // Unmapped whether or not the measuring succeeded; a failed mapping never gets here. The
        // header holds its names in its own arrays, so printing them later does not need the file.
        zb::platform_file_unmap(&file);
    }
    if (t->failure.empty()) return true;
    std::fprintf(stderr, "%s: %s: %s\n", TOOL, t->file, t->failure.c_str());
    return false;
}

std::string text_of(const char* name) {
    return trace_name_text(name);
}

void print_json_string(const char* name) {
    std::fputs(trace_name_json(name).c_str(), stdout);
}

// Returns a pointer into path, not a copy: "runs/a.zbt" gives "a.zbt", and a path without a slash
// comes back whole.
const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

// valloc belongs here although its events store no alignment, so trace_kind_has_alignment would
// not give the same set.
uint64_t aligned_kinds(const trace_shape& s) {
    return s.by_kind[TRACE_POSIX_MEMALIGN] + s.by_kind[TRACE_ALIGNED_ALLOC] +
           s.by_kind[TRACE_MEMALIGN] + s.by_kind[TRACE_VALLOC];
}

// Sums the same rows that the size class table prints, so the shares in that table add up to 100 %
// but for rounding. The requests above the largest class are included.
uint64_t allocations(const trace_shape& s) {
    uint64_t n = s.above_requests;
    for (int row = 0; row < s.class_count; ++row)
        n += s.classes[row].requests;
    return n;
}

// 1 of 8 gives 12.5. A whole of 0, as with a trace that has a header and no events, gives 0
// instead of a division by zero.
double percent(uint64_t part, uint64_t whole) {
    return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

double mib(uint64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// Prints one trace as a Markdown section. The trace must have been read, and there must be at
// least one size class, because the last table row looks up the largest one.
void print_text(const trace_result& t) {
    const trace_shape& s = t.shape;
    const trace_header& h = s.header;
    // Only the file name is shown here, while the JSON output keeps the path as given. The string
    // that text_of returns lives until the end of the statement, so its c_str() is valid for the
    // whole call.
    std::printf("## %s\n\n", text_of(base_name(t.file)).c_str());
    std::printf("- program %s, pid %" PRIu64 ", parent pid %" PRIu64, text_of(h.program).c_str(),
                h.pid, h.parent_pid);
    // An empty parent name means that the process was not a fork child; the header reader has made
    // sure that the fork number agrees with it.
    if (h.fork_parent[0] != '\0')
        std::printf("; a fork child of %s at its fork %" PRIu64 ", %" PRIu64
                    " releases of blocks it inherited",
                    text_of(h.fork_parent).c_str(), h.fork_number, s.inherited_releases);
    if (h.cut) std::printf("\n- %s", TRACE_CUT_NOTE);
    // Nine kinds become six counts, with the four aligned ones added together.
    std::printf("\n- requests %" PRIu64 ": malloc %" PRIu64 ", calloc %" PRIu64 ", realloc %" PRIu64
                ", free %" PRIu64 ", aligned %" PRIu64 ", fork %" PRIu64 "\n",
                s.events, s.by_kind[TRACE_MALLOC], s.by_kind[TRACE_CALLOC],
                s.by_kind[TRACE_REALLOC], s.by_kind[TRACE_FREE], aligned_kinds(s),
                s.by_kind[TRACE_FORK]);
    std::printf("- failed in the program %" PRIu64 ", free(NULL) %" PRIu64
                ", 0-byte allocations %" PRIu64 "\n",
                s.failed, s.free_null, s.zero_size);
    std::printf("- threads %" PRIu64 " (the busiest made %.1f %% of the requests), forks %" PRIu64
                "\n",
                s.threads, percent(s.busiest_thread_requests, s.events), s.by_kind[TRACE_FORK]);
    std::printf("- peak live: %" PRIu64 " blocks; %" PRIu64 " bytes (%.1f MiB)\n\n",
                s.peak_live_blocks, s.peak_live_bytes, mib(s.peak_live_bytes));

    const uint64_t all = allocations(s);
    std::printf("| size class (bytes) | allocations | share | bytes requested |\n");
    std::printf("|---|---:|---:|---:|\n");
    for (int row = 0; row < s.class_count; ++row) {
        const shape_class& c = s.classes[row];
        // min_size is an exclusive bound, hence the + 1: a class with min_size 16 and max_size 32
        // would print as 17 to 32. The first class starts at 0 itself, so it has no + 1.
        if (c.min_size == 0)
            std::printf("| 0 to %" PRIu32, c.max_size);
        else
            std::printf("| %" PRIu32 " to %" PRIu32, c.min_size + 1, c.max_size);
        std::printf(" | %" PRIu64 " | %.2f %% | %" PRIu64 " |\n", c.requests,
                    percent(c.requests, all), c.bytes);
    }
    // The largest class's upper bound is the lower bound of this open row.
    std::printf("| above %" PRIu32 " | %" PRIu64 " | %.2f %% | %" PRIu64 " |\n\n",
                s.classes[s.class_count - 1].max_size, s.above_requests,
                percent(s.above_requests, all), s.above_bytes);

    std::printf("| lifetime (requests) | blocks | p50 | p90 | p99 | p99.9 | max |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
    // The percentiles may be rounded up for long lifetimes; main prints how far after the last
    // trace.
    std::printf("| released | %" PRIu64 " | %" PRIu64 " | %" PRIu64 " | %" PRIu64 " | %" PRIu64
                " | %" PRIu64 " |\n\n",
                s.released, s.lifetime_p50, s.lifetime_p90, s.lifetime_p99, s.lifetime_p999,
                s.lifetime_max);
    // These blocks have no release to measure to, so they are counted apart from the table above.
    std::printf("%" PRIu64 " blocks (%" PRIu64
                " bytes) still live at the end, not in the lifetimes.\n\n",
                s.live_at_end, s.live_bytes_at_end);

    std::printf(
        "| reallocs | share of requests | resizes | kept in place when recorded "
        "| fit in place in the pool | not grown | realloc(NULL, n) | realloc(p, 0) | failed |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    std::printf("| %" PRIu64 " | %.1f %% | %" PRIu64 " | %" PRIu64 " | %" PRIu64 " | %" PRIu64
                " | %" PRIu64 " | %" PRIu64 " | %" PRIu64 " |\n\n",
                s.by_kind[TRACE_REALLOC], percent(s.by_kind[TRACE_REALLOC], s.events), s.resizes,
                s.resizes_kept, s.resizes_pool_fit, s.resizes_not_grown, s.realloc_from_null,
                s.realloc_to_zero, s.realloc_failed);
}

// Prints one object with no line break or comma after it, since print_json places the separators.
// Names and paths go through print_json_string, because they may hold quotes or bytes that are not
// UTF-8.
void print_json_trace(const trace_result& t) {
    const trace_shape& s = t.shape;
    const trace_header& h = s.header;
    std::printf("{\"file\": ");
    print_json_string(t.file);
    std::printf(", \"program\": ");
    print_json_string(h.program);
    std::printf(", \"pid\": %" PRIu64 ", \"parent_pid\": %" PRIu64 ", \"fork_parent\": ", h.pid,
                h.parent_pid);
    print_json_string(h.fork_parent);
    std::printf(", \"cut\": %s", h.cut ? "true" : "false");
    std::printf(", \"fork_number\": %" PRIu64 ", \"requests\": %" PRIu64 ", \"by_kind\": {",
                h.fork_number, s.events);
    // Starts at 1 because 0 is not a valid kind. The keys come from trace_kind_name, and kinds the
    // trace never used are printed as well.
    for (uint8_t k = 1; k <= TRACE_KIND_LAST; ++k)
        std::printf("%s\"%s\": %" PRIu64, k == 1 ? "" : ", ", trace_kind_name(k), s.by_kind[k]);
    std::printf("}, \"failed_in_program\": %" PRIu64 ", \"free_null\": %" PRIu64
                ", \"zero_size\": %" PRIu64 ", \"classes\": [",
                s.failed, s.free_null, s.zero_size);
    // A comma can follow each class without a check, because the open-ended entry below always
    // comes last. min_size is printed as stored, so unlike in the text table it is the exclusive
    // bound.
    for (int row = 0; row < s.class_count; ++row) {
        const shape_class& c = s.classes[row];
        std::printf("{\"min_size\": %" PRIu32 ", \"max_size\": %" PRIu32
                    ", \"allocations\": %" PRIu64 ", \"bytes\": %" PRIu64 "}, ",
                    c.min_size, c.max_size, c.requests, c.bytes);
    }
    // A null max_size marks the entry that has no upper limit.
    std::printf("{\"min_size\": %" PRIu32 ", \"max_size\": null, \"allocations\": %" PRIu64
                ", \"bytes\": %" PRIu64 "}]",
                s.classes[s.class_count - 1].max_size, s.above_requests, s.above_bytes);
    std::printf(", \"lifetimes\": {\"released\": %" PRIu64 ", \"p50\": %" PRIu64
                ", \"p90\": %" PRIu64 ", \"p99\": %" PRIu64 ", \"p99_9\": %" PRIu64
                ", \"max\": %" PRIu64 "}",
                s.released, s.lifetime_p50, s.lifetime_p90, s.lifetime_p99, s.lifetime_p999,
                s.lifetime_max);
    std::printf(", \"live_at_end\": {\"blocks\": %" PRIu64 ", \"bytes\": %" PRIu64 "}",
                s.live_at_end, s.live_bytes_at_end);
    std::printf(", \"peak_live_blocks\": %" PRIu64 ", \"peak_live_bytes\": %" PRIu64,
                s.peak_live_blocks, s.peak_live_bytes);
    // The share is a fraction here and a percentage in the text output: 12.5 % is written as
    // 0.125000.
    std::printf(", \"reallocs\": {\"count\": %" PRIu64 ", \"share\": %.6f, \"resizes\": %" PRIu64
                ", \"kept_in_place\": %" PRIu64 ", \"pool_fit\": %" PRIu64
                ", \"not_grown\": %" PRIu64 ", \"from_null\": %" PRIu64 ", \"to_zero\": %" PRIu64
                ", \"failed\": %" PRIu64 "}",
                s.by_kind[TRACE_REALLOC], percent(s.by_kind[TRACE_REALLOC], s.events) / 100.0,
                s.resizes, s.resizes_kept, s.resizes_pool_fit, s.resizes_not_grown,
                s.realloc_from_null, s.realloc_to_zero, s.realloc_failed);
    std::printf(", \"threads\": %" PRIu64 ", \"busiest_thread_requests\": %" PRIu64
                ", \"forks\": %" PRIu64 ", \"inherited_releases\": %" PRIu64 "}",
                s.threads, s.busiest_thread_requests, s.by_kind[TRACE_FORK], s.inherited_releases);
}

// Goes over the results twice, first for the traces that were read and then for those left out.
// Both lists are present even when empty, and both keep the order of the command line.
void print_json(const std::vector<trace_result>& results) {
    std::printf("{\"traces\": [");
    bool first = true;
    for (const trace_result& t : results) {
        if (!t.failure.empty()) continue;
        // The comma goes before an entry, not after it, because a later result may be skipped and
        // leave nothing to follow.
        std::printf("%s\n  ", first ? "" : ",");
        print_json_trace(t);
        first = false;
    }
    std::printf("\n], \"left_out\": [");
    // The second list needs its own start, or its first entry would get a comma.
    first = true;
    for (const trace_result& t : results) {
        if (t.failure.empty()) continue;
        std::printf("%s\n  {\"file\": ", first ? "" : ",");
        print_json_string(t.file);
        std::printf(", \"why\": ");
        print_json_string(t.failure.c_str());
        std::printf("}");
        first = false;
    }
    std::printf("\n]}\n");
}

// Kept outside main because a new handler takes no arguments. It holds this text until the first
// trace is opened, so running out of memory while parsing is blamed on the command line.
const char* current_file = "the command line";

// Must not return: operator new would try again and call it again for as long as memory is short.
// _Exit leaves without running destructors or exit handlers.
void out_of_memory() {
    std::fprintf(stderr, "%s: %s: out of memory\n", TOOL, current_file);
    std::_Exit(EXIT_BAD_INPUT);
}

}  // namespace

int main(int argc, char** argv) {
    // Installed before the first allocation, so that the argument list is covered too.
    std::set_new_handler(out_of_memory);
    arguments args;
    std::string why;
    if (!parse_arguments(argc, argv, &args, &why)) return usage(why.c_str());
    if (args.help) {
        std::fputs(HELP, stdout);
        return 0;
    }
    // One slot per trace, made up front, so that a result's index matches its argument.
    std::vector<trace_result> results(args.files.size());
    size_t left = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        results[i].file = args.files[i];
        current_file = args.files[i];
        if (read_trace(&results[i])) continue;
        // Nothing has been printed to standard output yet, so a refused trace leaves it empty.
        if (!args.keep_going) return EXIT_BAD_INPUT;
        ++left;
    }
    // With --keep-going and no trace read, the status is that of bad input, and not even an empty
    // JSON document is printed. With one of three left out, the others are printed and the status
    // is 3.
    if (left == results.size()) return EXIT_BAD_INPUT;
    if (args.json) {
        print_json(results);
    } else {
        for (const trace_result& t : results)
            if (t.failure.empty()) print_text(t);
        // Said once for the whole run, and built from the constants so that the text follows them
        // if they change. The JSON output does not carry this note.
        std::printf(
            "Lifetimes: exact up to %u requests, above that within 1/%u above the true "
            "value.\n",
            LIFETIME_EXACT_BELOW - 1, 1u << LIFETIME_SUB_BITS);
    }
    return left == 0 ? 0 : EXIT_PARTIAL;
}

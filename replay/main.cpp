// zolbin_replay: replays recorded allocation traces through the platform's
// malloc and through zb_alloc, and prints what each side took.
//
//   zolbin_replay [--check] [--check-every N] [--runs N] [--json] [--keep-going]
//                 [--memory] [--memory-every N] [--program] TRACE...
//
// --memory replays each side once more, untimed, sampling what it holds
// (replay/footprint.h); --program adds the benchmark's own three tests as a
// workload (replay/program_workload.h).
//
// Exit status: 0 replayed, 1 a side failed (a --check fault, a failed
// allocation), 2 bad usage or bad input, in which case nothing is replayed,
// or the tool's own memory ran out.
// With --keep-going a trace that is refused or fails is reported and left
// out, the others are replayed, and the status is 3 when some but not all
// were left out (all left out: the first one's status).
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "replay/footprint.h"
#include "replay/plan.h"
#include "replay/program_workload.h"
#include "replay/replay.h"

namespace {

constexpr uint64_t DEFAULT_CHECK_EVERY = 10000;
constexpr int DEFAULT_RUNS = 5;
constexpr int EXIT_FAULT = 1;
constexpr int EXIT_BAD_INPUT = 2;
constexpr int EXIT_PARTIAL = 3;
// Bounds the recursion of inherit: traces that name each other, or themselves, as fork parent
// would otherwise never end. Depths 0 to 63 are opened, depth 64 is refused.
constexpr int FORK_CHAIN_MAX = 64;

struct arguments {
    bool check = false;
    bool json = false;
    bool keep_going = false;
    uint64_t check_every = DEFAULT_CHECK_EVERY;
    int runs = DEFAULT_RUNS;
    // Pointers into argv, which lives as long as the program, so nothing is copied.
    std::vector<const char*> files;
    bool memory = false;
    uint64_t memory_every = 0;  // 0: chosen per trace
    bool program = false;
};

// One trace from reading to report. A non-zero status means the run vectors may be empty or of
// unequal length, so the printers must skip the entry before they summarise it.
struct trace_result {
    const char* file;
    replay_plan plan;
    int status;               // 0, or why it was left out: EXIT_BAD_INPUT, EXIT_FAULT
    std::string failure;      // the line said when it was left out
    std::string parent_note;  // a fork child whose parent's trace could not be used
    // Entry i here and entry i of pool_runs come from the same round; summarise pairs them by
    // index.
    std::vector<side_result> malloc_runs;
    std::vector<side_result> pool_runs;
    uint64_t pool_peak_held;
    uint64_t misaligned;
    trace_memory memory;
};

// Returns the exit status as well, so that main can leave with it in one statement.
int usage(const char* why) {
    std::fprintf(stderr,
                 "zolbin_replay: %s\n"
                 "usage: zolbin_replay [--check] [--check-every N] [--runs N] [--json] "
                 "[--keep-going]\n"
                 "                     [--memory] [--memory-every N] [--program] TRACE...\n",
                 why);
    return EXIT_BAD_INPUT;
}

// Accepts plain decimal digits only. The first character is tested because strtoull would skip
// blanks and take a sign: "-1" would come back as 2^64 - 1.
bool parse_count(const char* text, uint64_t* value) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    *value = std::strtoull(text, &end, 10);
    // errno catches a number too large for 64 bits, the end pointer catches trailing text such as
    // "12x", and 0 is refused because each caller needs at least 1.
    return errno == 0 && *end == '\0' && *value > 0;
}

// Options and traces may come in any order, and the last of a repeated option wins. On false,
// `why` holds the reason for usage.
bool parse_arguments(int argc, char** argv, arguments* args, const char** why) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        uint64_t n = 0;
        if (std::strcmp(a, "--check") == 0) {
            args->check = true;
        } else if (std::strcmp(a, "--json") == 0) {
            args->json = true;
        } else if (std::strcmp(a, "--keep-going") == 0) {
            args->keep_going = true;
        } else if (std::strcmp(a, "--check-every") == 0) {
            // The ++i consumes the value, so the loop does not take it for a trace. When the
            // option is the last word, parse_count gets a null pointer and refuses it.
            if (!parse_count(i + 1 < argc ? argv[++i] : nullptr, &n)) {
                *why = "--check-every needs a count of at least 1";
                return false;
            }
            args->check_every = n;
        } else if (std::strcmp(a, "--runs") == 0) {
            // The upper bound also makes sure that the count fits the int it is cast to.
            if (!parse_count(i + 1 < argc ? argv[++i] : nullptr, &n) || n > 1000) {
                *why = "--runs needs a count from 1 to 1000";
                return false;
            }
            args->runs = static_cast<int>(n);
        } else if (std::strcmp(a, "--memory") == 0) {
            args->memory = true;
        } else if (std::strcmp(a, "--memory-every") == 0) {
            if (!parse_count(i + 1 < argc ? argv[++i] : nullptr, &n)) {
                *why = "--memory-every needs a count of at least 1";
                return false;
            }
            // Asking for an interval turns the memory passes on, so --memory need not be given
            // too.
            args->memory = true;
            args->memory_every = n;
        } else if (std::strcmp(a, "--program") == 0) {
            args->program = true;
        } else if (a[0] == '-' && a[1] != '\0') {
            *why = "unknown option";
            return false;
        } else {
            // A lone "-" lands here as well and is treated as a file name, not as standard input.
            args->files.push_back(a);
        }
    }
    // The program's workload counts as something to replay, so --program alone is enough.
    if (args->files.empty() && !args->program) *why = "no trace given";
    return !args->files.empty() || args->program;
}

// A trace file mapped read-only: reading it leaves the heap untouched.
struct mapped_file {
    // Null, with size 0, for an empty file as well as for one that is not mapped.
    const uint8_t* data;
    size_t size;
};

// Anything but a regular file is refused before it is opened (a FIFO would
// block the open), and opened without blocking in case it is swapped for
// one in between.
bool map_file(const char* path, mapped_file* file, std::string* why) {
    *file = mapped_file{nullptr, 0};
    struct stat info {};
    if (stat(path, &info) != 0) {
        *why = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        *why = "not a regular file";
        return false;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *why = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    // Checked again on the descriptor, because the path may name another file by now. The size
    // used for the mapping comes from this second look too.
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (!ok) *why = "not a regular file";
    // mmap refuses a length of 0, so an empty file is left unmapped and still counts as success;
    // refusing it is up to whoever parses the bytes.
    if (ok && info.st_size > 0) {
        void* p = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        ok = p != MAP_FAILED;
        if (ok)
            *file = mapped_file{static_cast<const uint8_t*>(p), static_cast<size_t>(info.st_size)};
        else
            *why = std::string("cannot read: ") + std::strerror(errno);
    }
    // The mapping outlives its descriptor. errno has already been turned into text above, so the
    // close cannot overwrite the reason.
    close(fd);
    return ok;
}

// Does nothing for an empty or failed mapping, so callers may call it whatever map_file returned.
// The reset makes a second call harmless.
void unmap_file(mapped_file* file) {
    if (file->data != nullptr) munmap(const_cast<uint8_t*>(file->data), file->size);
    *file = mapped_file{nullptr, 0};
}

// Chooses among three messages: an inherited block, a request with its byte offset in the trace,
// or just the side and the fault when no place is known.
void print_fault(const trace_result& t, side_kind side, const side_result& r) {
    // Compared below with PROGRAM_WORKLOAD as a pointer, not as text: main stores that very
    // pointer, so a trace file of the same name is still looked up.
    const char* file = t.file;
    const uint64_t event = r.fault_op == NO_OP || r.fault_op >= t.plan.op_count
                               ? UINT64_MAX
                               : plan_event_of(t.plan, r.fault_op);
    // The first `inherited` operations of a plan make the parent's blocks and match no request in
    // this trace. With 3 inherited, fault_op 1 is reported as inherited block 2.
    if (r.fault_op != NO_OP && r.fault_op < t.plan.inherited) {
        std::fprintf(stderr, "zolbin_replay: %s: %s side: inherited block %" PRIu64 ": %s\n", file,
                     side_name(side), r.fault_op + 1, r.fault);
        return;
    }
    size_t offset = 0;
    // The program's workload has no file to point into.
    bool known = event != UINT64_MAX && file != PROGRAM_WORKLOAD;
    // read_trace has unmapped the file long ago, so it is mapped anew just to find the offset. If
    // that fails, the fault is still reported, without a position.
    if (known) {
        mapped_file data{};
        std::string why;
        known = map_file(file, &data, &why);
        if (known) offset = trace_event_offset(data.data, data.size, event);
        unmap_file(&data);
    }
    if (known)
        std::fprintf(stderr, "zolbin_replay: %s: %s side: request %" PRIu64 " (byte %zu): %s\n",
                     file, side_name(side), event + 1, offset, r.fault);
    else
        std::fprintf(stderr, "zolbin_replay: %s: %s side: %s\n", file, side_name(side), r.fault);
}

// Takes a copy because it sorts. For an even count it averages the middle two: 3, 1, 2, 10 gives
// (2 + 3) / 2 = 2.5. The vector must not be empty, or the index n / 2 - 1 wraps around.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Goes through double, which is exact for byte counts up to 2^53. With an even number of runs a
// half is cut off: 1 and 2 give 1.
uint64_t median_u64(const std::vector<side_result>& runs, uint64_t side_result::*field) {
    std::vector<double> values;
    for (const side_result& r : runs)
        values.push_back(static_cast<double>(r.*field));
    return static_cast<uint64_t>(median(values));
}

struct summary {
    double malloc_ns;  // per request
    double pool_ns;
    // Not the quotient of the two medians above. For malloc 100, 200, 400 and pool 50, 300, 200
    // the runs' ratios are 0.5, 1.5, 0.5, so this is 0.5, while the medians 200 and 200 would give
    // 1.
    double ratio;  // median of the runs' pool / malloc
    double ratio_min;
    double ratio_max;
    uint64_t malloc_rss;
    uint64_t pool_rss;
};

// Needs at least one run on each side and as many pool runs as malloc runs. Both hold once
// replay_trace has returned true, since --runs is at least 1.
summary summarise(const trace_result& t) {
    // Inherited blocks are made before the timed loop, so they do not share in its time: 1050
    // operations with 50 inherited count as 1000 requests.
    const size_t replayed = t.plan.op_count - t.plan.inherited;
    // A plan without requests of its own divides by 1 instead of 0.
    const double requests = replayed == 0 ? 1.0 : static_cast<double>(replayed);
    std::vector<double> malloc_ns, pool_ns, ratios;
    for (size_t i = 0; i < t.malloc_runs.size(); ++i) {
        const double m = static_cast<double>(t.malloc_runs[i].ticks);
        const double p = static_cast<double>(t.pool_runs[i].ticks);
        malloc_ns.push_back(m / requests);
        pool_ns.push_back(p / requests);
        // A malloc run of 0 ticks yields a ratio of 0 rather than an infinity, which JSON could
        // not express. Such a 0 also enters ratio_min.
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
    return s;
}

// Returns a pointer into `path`, so the result lives only as long as the path does.
const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

double mib(uint64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// Holds for traces refused on reading and for those that failed in replay, since both record their
// reason in status.
bool left_out(const trace_result& t) {
    return t.status != 0;
}

// The four aligned kinds share one column of the table; the JSON report lists each kind by itself.
uint64_t aligned_kinds(const replay_plan& p) {
    return p.by_kind[TRACE_POSIX_MEMALIGN] + p.by_kind[TRACE_ALIGNED_ALLOC] +
           p.by_kind[TRACE_MEMALIGN] + p.by_kind[TRACE_VALLOC];
}

// Prints one table of what the traces contain and one of what the sides took, then the notes, then
// the memory tables. The traces keep the same order in each part.
void print_table(const std::vector<trace_result>& results, int runs) {
    std::printf(
        "| trace | program | requests | malloc | calloc | realloc | free | aligned "
        "| failed in program | threads | peak live (MiB) |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const trace_result& t : results) {
        if (left_out(t)) continue;
        const replay_plan& p = t.plan;
        std::printf("| %s | %s | %" PRIu64 " | %" PRIu64 " | %" PRIu64 " | %" PRIu64 " | %" PRIu64
                    " | %" PRIu64 " | %" PRIu64 " | %" PRIu32 " | %.1f |\n",
                    base_name(t.file), p.header.program, p.events, p.by_kind[TRACE_MALLOC],
                    p.by_kind[TRACE_CALLOC], p.by_kind[TRACE_REALLOC], p.by_kind[TRACE_FREE],
                    aligned_kinds(p), p.failed, p.threads, mib(p.peak_live_bytes));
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
                    base_name(t.file), s.malloc_ns, s.pool_ns, s.ratio, s.ratio_min, s.ratio_max,
                    mib(s.malloc_rss), mib(s.pool_rss), mib(t.pool_peak_held));
    }
    std::printf(
        "\nMedians of %d runs, each side in a process of its own; the ratio is taken "
        "within each run.\n",
        runs);
    // Collected over the whole loop, so that the note on calloc is printed once however many
    // traces use it.
    bool callocs = false;
    for (const trace_result& t : results) {
        if (left_out(t)) continue;
        const replay_plan& p = t.plan;
        callocs = callocs || p.by_kind[TRACE_CALLOC] != 0;
        if (p.inherited != 0 || p.inherited_skipped != 0)
            std::printf(
                "%s: a fork child; %zu blocks inherited from its parent made before the "
                "timed loop, %" PRIu64 " releases of inherited blocks skipped.\n",
                base_name(t.file), p.inherited, p.inherited_skipped);
        if (p.zero_size != 0 || p.aligned != 0)
            std::printf("%s: %" PRIu64
                        " requests of 0 bytes replayed as 1 byte on the zb_alloc "
                        "side; %" PRIu64 " aligned requests served unaligned there, %" PRIu64
                        " of them missing their alignment.\n",
                        base_name(t.file), p.zero_size, p.aligned, t.misaligned);
    }
    if (callocs) std::printf("%s.\n", POOL_CALLOC_EMULATION);
    for (const trace_result& t : results)
        if (!left_out(t) && t.memory.measured) footprint_print_table(base_name(t.file), t.memory);
}

void print_json_string(const char* text) {
    std::putchar('"');
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != 0; ++c) {
        if (*c == '"' || *c == '\\')
            std::printf("\\%c", *c);
        else if (*c < 0x20)
            std::printf("\\u%04x", *c);
        else
            std::putchar(*c);
    }
    std::putchar('"');
}

// Writes one object: traces left out with their status and reason, then those replayed with their
// figures. Each entry puts its comma in front of itself, so none trails at the end.
void print_json(const std::vector<trace_result>& results, int runs) {
    std::printf("{\"runs\": %d, \"calloc\": ", runs);
    print_json_string(POOL_CALLOC_EMULATION);
    std::printf(", \"left_out\": [");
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
    // Reset for the second array, whose first entry must not start with a comma either.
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
        std::printf(", \"pid\": %" PRIu64 ", \"requests\": %" PRIu64
                    ", \"replayed\": %zu, \"inherited\": %zu, \"inherited_skipped\": %" PRIu64
                    ", \"by_kind\": {",
                    p.header.pid, p.events, p.op_count - p.inherited, p.inherited,
                    p.inherited_skipped);
        // Kinds count from 1, and the kind itself is the index into by_kind.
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
        // The raw ticks stay in run order, so position r in both arrays belongs to the same round
        // and the ratios can be worked out again.
        std::printf(", \"malloc_ticks\": [");
        for (size_t r = 0; r < t.malloc_runs.size(); ++r)
            std::printf("%s%" PRId64, r == 0 ? "" : ", ", t.malloc_runs[r].ticks);
        std::printf("], \"zb_alloc_ticks\": [");
        for (size_t r = 0; r < t.pool_runs.size(); ++r)
            std::printf("%s%" PRId64, r == 0 ? "" : ", ", t.pool_runs[r].ticks);
        std::printf("]");
        // Called whether or not memory was measured, unlike the table, which is printed only when
        // it was.
        footprint_print_json(t.memory);
        std::printf("}");
    }
    std::printf("\n]}\n");
}

// Says a fault in its one line; under --keep-going the trace is left out.
bool side_failed(trace_result* t, side_kind side, const side_result& r) {
    print_fault(*t, side, r);
    // Running out of memory in the tool itself says nothing about the side, so it gets the status
    // for bad input, not the one for a fault.
    t->status = r.tool_out_of_memory ? EXIT_BAD_INPUT : EXIT_FAULT;
    t->failure = std::string(side_name(side)) + " side: " + r.fault;
    // The constant false lets replay_trace report a failure and return in one statement.
    return false;
}

// The untimed passes first: --check on both sides, and the pool's held
// bytes after every request. Then the timed runs, the sides alternating.
bool replay_trace(trace_result* t, const arguments& args, bool progress) {
    const std::string name = std::string("zolbin_replay: ") + base_name(t->file);
    std::string label = name + (args.check ? ": check and memory pass" : ": memory pass");
    // The options keep a pointer into `label`, not a copy, so the string must outlive each call
    // and the pointer must be set again whenever the string changes.
    replay_options options{args.check, args.check_every, true, progress, label.c_str(), nullptr};
    // Runs even without --check, because the peak of held bytes and the count of misaligned
    // requests in the report come from this pass.
    const side_result probe = replay_side(SIDE_POOL, t->plan, options);
    if (!probe.ok) return side_failed(t, SIDE_POOL, probe);
    t->pool_peak_held = probe.peak_held_bytes;
    t->misaligned = probe.misaligned;
    // The malloc side has no held bytes to measure here, so its extra pass is made only when there
    // is something to check.
    if (args.check) {
        options.measure_held = false;
        const side_result checked = replay_side(SIDE_MALLOC, t->plan, options);
        if (!checked.ok) return side_failed(t, SIDE_MALLOC, checked);
    }
    if (args.memory) {
        side_result fault{};
        side_kind fault_side = SIDE_POOL;
        options.label = name.c_str();
        if (!footprint_replay(t->plan, args.memory_every, options, &t->memory, &fault, &fault_side))
            return side_failed(t, fault_side, fault);
    }
    // Checking and measuring would be timed along with the requests, so both are off from here on.
    options.check = false;
    options.measure_held = false;
    for (int run = 0; run < args.runs; ++run) {
        label = name + ": run " + std::to_string(run + 1) + " of " + std::to_string(args.runs);
        // Assigning to the string may have moved its text, so the pointer is taken afresh in every
        // run.
        options.label = label.c_str();
        // Running both sides within each round exposes them to much the same state of the machine;
        // a slow drift would otherwise fall on one side and distort the ratio.
        for (side_kind side : {SIDE_MALLOC, SIDE_POOL}) {
            const side_result r = replay_side(side, t->plan, options);
            // A failure here can leave malloc_runs one longer than pool_runs. The status set by
            // side_failed keeps the trace out of summarise.
            if (!r.ok) return side_failed(t, side, r);
            (side == SIDE_POOL ? t->pool_runs : t->malloc_runs).push_back(r);
        }
    }
    return true;
}

// "a/b" gives "a" and "b" gives ".". "/b" gives an empty string, which still works in inherit,
// where a slash is added before the name.
std::string folder_of(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? std::string(".") : std::string(path, slash);
}

// The blocks a fork child inherited: its parent's live blocks at the fork
// event the child's header names, the parent's own inheritance first, up
// the chain of fork parents. False when a trace of the chain is missing or
// refused (`why` says which and why); `out` then holds what could be had.
bool inherit(const std::string& folder, const trace_header& child, int depth, inherited_blocks* out,
             std::string* why) {
    // The header gives only a name, so the parent's trace is expected in the same folder as the
    // child's.
    const std::string path = folder + "/" + child.fork_parent;
    if (depth == FORK_CHAIN_MAX) {
        *why = path + ": fork parents nest more than " + std::to_string(FORK_CHAIN_MAX) + " deep";
        return false;
    }
    mapped_file data{};
    std::string reason;
    // The usual case, a parent that was not recorded or not copied along, is shortened to
    // "missing"; other reasons are passed on as they are.
    if (!map_file(path.c_str(), &data, &reason)) {
        *why = path + ": " + (reason.rfind("cannot open: No such", 0) == 0 ? "missing" : reason);
        return false;
    }
    trace_reader reader = trace_reader_over(data.data, data.size);
    trace_header parent{};
    bool complete = trace_get_header(&reader, &parent);
    if (!complete)
        *why = path + ": byte " + std::to_string(reader.error_offset) + ": " + reader.error;
    inherited_blocks start{};
    plan_origin origin{nullptr, false};
    if (complete && parent.fork_parent[0] != '\0') {
        // The parent's file stays mapped while its own ancestors are read, so a long chain holds
        // one mapping per level at the deepest point.
        complete = inherit(folder, parent, depth + 1, &start, why);
        origin = plan_origin{&start, !complete};
    }
    plan_error error{};
    // Tests the reader's error and not `complete`: a gap further up the chain still lets this
    // parent's own live blocks be collected, while an unreadable header does not. An error here
    // replaces the reason from further up.
    if (reader.error == nullptr &&
        !plan_live_at_fork(data.data, data.size, child.fork_number, origin, out, &error)) {
        *why = path + ": byte " + std::to_string(error.offset) + ": " + error.what;
        complete = false;
    }
    // `origin` points at `start`, so this has to wait until plan_live_at_fork is done.
    inherited_free(&start);
    unmap_file(&data);
    return complete;
}

// Global because a new handler takes no arguments. main updates it as it moves from trace to
// trace, so that the message names the one at hand.
const char* current_file = "the command line";

// Every allocation failure of the tool itself: one line, status 2.
void out_of_memory() {
    std::fprintf(stderr, "zolbin_replay: %s: out of memory\n", current_file);
    // A new handler that returned would be called again by the same failing new. _Exit skips
    // destructors and exit handlers, which might need memory themselves.
    std::_Exit(EXIT_BAD_INPUT);
}

// Reads and plans one trace; false (said in one line) when it is refused.
bool read_trace(trace_result* t) {
    // Assumed refused until the end, so each early return leaves the right status behind.
    t->status = EXIT_BAD_INPUT;
    mapped_file data{};
    std::string reason;
    // Holds the one line that goes to stderr and, as `failure`, into the JSON report; a longer
    // message is cut to fit.
    char line[2048];
    if (!map_file(t->file, &data, &reason)) {
        std::snprintf(line, sizeof line, "byte 0: %s", reason.c_str());
        t->failure = line;
        std::fprintf(stderr, "zolbin_replay: %s: %s\n", t->file, line);
        return false;
    }
    trace_reader reader = trace_reader_over(data.data, data.size);
    trace_header header{};
    inherited_blocks inherited{};
    plan_origin origin{nullptr, false};
    // An unreadable header is not reported here: plan_trace is given the same bytes below, and its
    // error is the one printed.
    if (trace_get_header(&reader, &header) && header.fork_parent[0] != '\0') {
        std::string why;
        // A parent that cannot be used does not refuse the child. The trace is planned with the
        // blocks that could be had, and the note says what is skipped.
        origin.parent_missing = !inherit(folder_of(t->file), header, 0, &inherited, &why);
        origin.inherited = &inherited;
        if (origin.parent_missing) {
            t->parent_note = "its parent's trace " + why +
                             ": releases of the blocks it inherited are counted and skipped";
            std::fprintf(stderr, "zolbin_replay: %s: %s\n", t->file, t->parent_note.c_str());
        }
    }
    plan_error error{};
    const bool planned = plan_trace(data.data, data.size, origin, &t->plan, &error);
    // Only now, because `origin` points at these blocks while plan_trace runs. The plan is used
    // long after they and the mapping are gone.
    inherited_free(&inherited);
    unmap_file(&data);
    if (!planned) {
        std::snprintf(line, sizeof line, "byte %zu: %s", error.offset, error.what);
        t->failure = line;
        std::fprintf(stderr, "zolbin_replay: %s: %s\n", t->file, line);
        return false;
    }
    t->status = 0;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Installed before anything else, since parsing the arguments already allocates.
    std::set_new_handler(out_of_memory);
    arguments args;
    const char* why = nullptr;
    if (!parse_arguments(argc, argv, &args, &why)) return usage(why);

    // Every trace is read and checked before anything is replayed.
    std::vector<trace_result> results(args.files.size());
    int first_failure = 0;
    size_t left = 0;
    if (args.program) {
        // Appended after the entries made for the files, so that results[i] still belongs to
        // args.files[i] in the loop below. The new entry starts zeroed, and its status 0 means it
        // is not left out.
        trace_result& t = results.emplace_back();
        t.file = PROGRAM_WORKLOAD;
        const char* failed = nullptr;
        if (!program_plan(&t.plan, &failed)) {
            std::fprintf(stderr, "zolbin_replay: %s: %s\n", PROGRAM_WORKLOAD, failed);
            // A failure to plan the program's workload ends the run even under --keep-going, which
            // covers trace files only.
            return EXIT_FAULT;
        }
    }
    for (size_t i = 0; i < args.files.size(); ++i) {
        trace_result& t = results[i];
        t.file = args.files[i];
        current_file = t.file;
        if (read_trace(&t)) continue;
        if (!args.keep_going) return EXIT_BAD_INPUT;
        // Only the first failure's status is kept; it becomes the exit status if no trace is left
        // to report.
        if (first_failure == 0) first_failure = t.status;
        ++left;
    }
    current_file = "replaying";
    // Whatever the heap still caches goes back before the sides fork, so
    // that each side's resident set grows from a small heap.
    malloc_trim(0);
    // Progress is meant for someone watching, so it is off when stderr goes to a file or a pipe.
    const bool progress = isatty(STDERR_FILENO) == 1;
    for (trace_result& t : results) {
        // Already counted in `left` when it was read, so it must not be counted again.
        if (left_out(t)) continue;
        current_file = t.file;
        if (replay_trace(&t, args, progress)) continue;
        // Leaves without a report, even if earlier traces were replayed in full; --keep-going is
        // what saves their results.
        if (!args.keep_going) return t.status;
        if (first_failure == 0) first_failure = t.status;
        ++left;
    }
    // With nothing to report no table or JSON is printed. `results` is never empty here, because
    // parse_arguments insists on a trace or --program.
    if (left == results.size()) return first_failure;
    if (args.json)
        print_json(results, args.runs);
    else
        print_table(results, args.runs);
    return left == 0 ? 0 : EXIT_PARTIAL;
}

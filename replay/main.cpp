// zolbin_replay: replays recorded allocation traces through the platform's
// malloc and through zb_alloc, and prints what each side took.
//
//   zolbin_replay [--check] [--check-every N] [--runs N] [--json]
//                 [--memory] [--memory-every N] [--program] TRACE...
//
// --memory replays each side once more, untimed, sampling what it holds
// (replay/footprint.h); --program adds the benchmark's own three tests as a
// workload (replay/program_workload.h).
//
// Exit status: 0 replayed, 1 a side failed (a --check fault, a failed
// allocation), 2 bad usage or bad input, in which case nothing is replayed.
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

struct arguments {
    bool check = false;
    bool json = false;
    uint64_t check_every = DEFAULT_CHECK_EVERY;
    int runs = DEFAULT_RUNS;
    std::vector<const char*> files;
    bool memory = false;
    uint64_t memory_every = 0;  // 0: chosen per trace
    bool program = false;
};

struct trace_result {
    const char* file;
    replay_plan plan;
    std::vector<side_result> malloc_runs;
    std::vector<side_result> pool_runs;
    uint64_t pool_peak_held;
    uint64_t misaligned;
    trace_memory memory;
};

int usage(const char* why) {
    std::fprintf(stderr,
                 "zolbin_replay: %s\n"
                 "usage: zolbin_replay [--check] [--check-every N] [--runs N] [--json]\n"
                 "                     [--memory] [--memory-every N] [--program] TRACE...\n",
                 why);
    return EXIT_BAD_INPUT;
}

bool parse_count(const char* text, uint64_t* value) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    *value = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0' && *value > 0;
}

bool parse_arguments(int argc, char** argv, arguments* args, const char** why) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        uint64_t n = 0;
        if (std::strcmp(a, "--check") == 0) {
            args->check = true;
        } else if (std::strcmp(a, "--json") == 0) {
            args->json = true;
        } else if (std::strcmp(a, "--check-every") == 0) {
            if (!parse_count(i + 1 < argc ? argv[++i] : nullptr, &n)) {
                *why = "--check-every needs a count of at least 1";
                return false;
            }
            args->check_every = n;
        } else if (std::strcmp(a, "--runs") == 0) {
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
            args->memory = true;
            args->memory_every = n;
        } else if (std::strcmp(a, "--program") == 0) {
            args->program = true;
        } else if (a[0] == '-' && a[1] != '\0') {
            *why = "unknown option";
            return false;
        } else {
            args->files.push_back(a);
        }
    }
    if (args->files.empty() && !args->program) *why = "no trace given";
    return !args->files.empty() || args->program;
}

// A trace file mapped read-only: reading it leaves the heap untouched.
struct mapped_file {
    const uint8_t* data;
    size_t size;
};

bool map_file(const char* path, mapped_file* file, std::string* why) {
    *file = mapped_file{nullptr, 0};
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    struct stat info {};
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (!ok) *why = "not a regular file";
    if (ok && info.st_size > 0) {
        void* p = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        ok = p != MAP_FAILED;
        if (ok)
            *file = mapped_file{static_cast<const uint8_t*>(p), static_cast<size_t>(info.st_size)};
        else
            *why = std::string("cannot read: ") + std::strerror(errno);
    }
    close(fd);
    return ok;
}

void unmap_file(mapped_file* file) {
    if (file->data != nullptr) munmap(const_cast<uint8_t*>(file->data), file->size);
    *file = mapped_file{nullptr, 0};
}

void print_fault(const char* file, int side, const side_result& r) {
    size_t offset = 0;
    // The program's workload has no file to point into.
    bool known = r.fault_record != UINT32_MAX && file != PROGRAM_WORKLOAD;
    if (known) {
        mapped_file data{};
        std::string why;
        known = map_file(file, &data, &why);
        if (known) offset = trace_record_offset(data.data, data.size, r.fault_record);
        unmap_file(&data);
    }
    if (known)
        std::fprintf(stderr, "zolbin_replay: %s: %s side: request %" PRIu32 " (byte %zu): %s\n",
                     file, side_name(side), r.fault_record + 1, offset, r.fault);
    else
        std::fprintf(stderr, "zolbin_replay: %s: %s side: %s\n", file, side_name(side), r.fault);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

uint64_t median_u64(const std::vector<side_result>& runs, uint64_t side_result::*field) {
    std::vector<double> values;
    for (const side_result& r : runs)
        values.push_back(static_cast<double>(r.*field));
    return static_cast<uint64_t>(median(values));
}

struct summary {
    double malloc_ns;  // per request
    double pool_ns;
    double ratio;  // median of the runs' pool / malloc
    double ratio_min;
    double ratio_max;
    uint64_t malloc_rss;
    uint64_t pool_rss;
};

summary summarise(const trace_result& t) {
    const double requests = t.plan.ops.empty() ? 1.0 : static_cast<double>(t.plan.ops.size());
    std::vector<double> malloc_ns, pool_ns, ratios;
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
    return s;
}

const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

double mib(uint64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

uint64_t aligned_kinds(const replay_plan& p) {
    return p.by_kind[TRACE_POSIX_MEMALIGN] + p.by_kind[TRACE_ALIGNED_ALLOC] +
           p.by_kind[TRACE_MEMALIGN] + p.by_kind[TRACE_VALLOC];
}

void print_table(const std::vector<trace_result>& results, int runs) {
    std::printf(
        "| trace | program | requests | malloc | calloc | realloc | free | aligned "
        "| failed in program | threads | peak live (MiB) |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const trace_result& t : results) {
        const replay_plan& p = t.plan;
        std::printf("| %s | %s | %" PRIu64 " | %" PRIu64 " | %" PRIu64 " | %" PRIu64 " | %" PRIu64
                    " | %" PRIu64 " | %" PRIu64 " | %" PRIu32 " | %.1f |\n",
                    base_name(t.file), p.header.program, p.records, p.by_kind[TRACE_MALLOC],
                    p.by_kind[TRACE_CALLOC], p.by_kind[TRACE_REALLOC], p.by_kind[TRACE_FREE],
                    aligned_kinds(p), p.failed, p.threads, mib(p.peak_live_bytes));
    }
    std::printf(
        "\n| trace | malloc (ns/request) | zb_alloc (ns/request) | zb_alloc / malloc "
        "| ratio spread | malloc peak RSS (MiB) | zb_alloc peak RSS (MiB) "
        "| pool peak held (MiB) |\n");
    std::printf("|---|---:|---:|---:|---|---:|---:|---:|\n");
    for (const trace_result& t : results) {
        const summary s = summarise(t);
        std::printf("| %s | %.1f | %.1f | %.3f | %.3f to %.3f | %.1f | %.1f | %.1f |\n",
                    base_name(t.file), s.malloc_ns, s.pool_ns, s.ratio, s.ratio_min, s.ratio_max,
                    mib(s.malloc_rss), mib(s.pool_rss), mib(t.pool_peak_held));
    }
    std::printf(
        "\nMedians of %d runs, each side in a process of its own; the ratio is taken "
        "within each run.\n",
        runs);
    for (const trace_result& t : results) {
        const replay_plan& p = t.plan;
        if (p.zero_size != 0 || p.aligned != 0)
            std::printf("%s: %" PRIu64
                        " requests of 0 bytes replayed as 1 byte on the zb_alloc "
                        "side; %" PRIu64 " aligned requests served unaligned there, %" PRIu64
                        " of them missing their alignment.\n",
                        base_name(t.file), p.zero_size, p.aligned, t.misaligned);
    }
    for (const trace_result& t : results)
        if (t.memory.measured) footprint_print_table(base_name(t.file), t.memory);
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

void print_json(const std::vector<trace_result>& results, int runs) {
    std::printf("{\"runs\": %d, \"traces\": [", runs);
    for (size_t i = 0; i < results.size(); ++i) {
        const trace_result& t = results[i];
        const replay_plan& p = t.plan;
        const summary s = summarise(t);
        std::printf("%s\n  {\"file\": ", i == 0 ? "" : ",");
        print_json_string(t.file);
        std::printf(", \"program\": ");
        print_json_string(p.header.program);
        std::printf(", \"pid\": %" PRIu64 ", \"requests\": %" PRIu64
                    ", \"replayed\": %zu, \"by_kind\": {",
                    p.header.pid, p.records, p.ops.size());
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
        footprint_print_json(t.memory);
        std::printf("}");
    }
    std::printf("\n]}\n");
}

// The untimed passes first: --check on both sides, and the pool's held
// bytes after every request. Then the timed runs, the sides alternating.
bool replay_trace(trace_result* t, const arguments& args, bool progress) {
    const std::string name = std::string("zolbin_replay: ") + base_name(t->file);
    std::string label = name + (args.check ? ": check and memory pass" : ": memory pass");
    replay_options options{args.check, args.check_every, true, progress, label.c_str(), nullptr};
    const side_result probe = replay_side(SIDE_POOL, t->plan, options);
    if (!probe.ok) {
        print_fault(t->file, SIDE_POOL, probe);
        return false;
    }
    t->pool_peak_held = probe.peak_held_bytes;
    t->misaligned = probe.misaligned;
    if (args.check) {
        options.measure_held = false;
        const side_result checked = replay_side(SIDE_MALLOC, t->plan, options);
        if (!checked.ok) {
            print_fault(t->file, SIDE_MALLOC, checked);
            return false;
        }
    }
    if (args.memory) {
        side_result fault{};
        int fault_side = SIDE_POOL;
        options.label = name.c_str();
        if (!footprint_replay(t->plan, args.memory_every, options, &t->memory, &fault,
                              &fault_side)) {
            print_fault(t->file, fault_side, fault);
            return false;
        }
    }
    options.check = false;
    options.measure_held = false;
    for (int run = 0; run < args.runs; ++run) {
        label = name + ": run " + std::to_string(run + 1) + " of " + std::to_string(args.runs);
        options.label = label.c_str();
        for (int side : {SIDE_MALLOC, SIDE_POOL}) {
            const side_result r = replay_side(side, t->plan, options);
            if (!r.ok) {
                print_fault(t->file, side, r);
                return false;
            }
            (side == SIDE_POOL ? t->pool_runs : t->malloc_runs).push_back(r);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    arguments args;
    const char* why = nullptr;
    if (!parse_arguments(argc, argv, &args, &why)) return usage(why);

    // Every trace is read and checked before anything is replayed.
    std::vector<trace_result> results(args.files.size());
    if (args.program) {
        trace_result& t = results.emplace_back();
        t.file = PROGRAM_WORKLOAD;
        const char* failed = nullptr;
        if (!program_plan(&t.plan, &failed)) {
            std::fprintf(stderr, "zolbin_replay: %s: %s\n", PROGRAM_WORKLOAD, failed);
            return EXIT_FAULT;
        }
    }
    for (size_t i = 0; i < args.files.size(); ++i) {
        trace_result& t = results[i];
        t.file = args.files[i];
        mapped_file data{};
        std::string reason;
        if (!map_file(t.file, &data, &reason)) {
            std::fprintf(stderr, "zolbin_replay: %s: byte 0: %s\n", t.file, reason.c_str());
            return EXIT_BAD_INPUT;
        }
        plan_error error{};
        const bool planned = plan_trace(data.data, data.size, &t.plan, &error);
        unmap_file(&data);
        if (!planned) {
            std::fprintf(stderr, "zolbin_replay: %s: byte %zu: %s\n", t.file, error.offset,
                         error.what);
            return EXIT_BAD_INPUT;
        }
    }
    // Whatever the heap still caches goes back before the sides fork, so
    // that each side's resident set grows from a small heap.
    malloc_trim(0);
    const bool progress = isatty(STDERR_FILENO) == 1;
    for (trace_result& t : results)
        if (!replay_trace(&t, args, progress)) return EXIT_FAULT;
    if (args.json)
        print_json(results, args.runs);
    else
        print_table(results, args.runs);
    return 0;
}

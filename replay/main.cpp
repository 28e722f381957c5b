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
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "replay/program_workload.h"
#include "replay/report.h"
#include "replay/traces.h"

namespace {

constexpr int EXIT_PARTIAL = 3;

struct arguments {
    replay_settings settings;
    bool json = false;
    bool keep_going = false;
    std::vector<const char*> files;
    bool program = false;
};

int usage(const char* why) {
    say("%s", why);
    std::fprintf(stderr,
                 "usage: zolbin_replay [--check] [--check-every N] [--runs N] [--json] "
                 "[--keep-going]\n"
                 "                     [--memory] [--memory-every N] [--program] [--latency] [--work]\n"
                 "                     TRACE...\n");
    return EXIT_BAD_INPUT;
}

constexpr const char* HELP =
    "usage: zolbin_replay [OPTION]... TRACE...\n"
    "Replays recorded allocation traces through the platform's malloc and through zb_alloc,\n"
    "each side in a process of its own, and prints what each side took.\n"
    "\n"
    "  --check           a pattern in every block, the pool's invariants and accounting\n"
    "  --check-every N   with --check: the pool's checks every N requests (default 10000)\n"
    "  --runs N          timed runs of each side, 1 to 1000 (default 5)\n"
    "  --json            the results as JSON instead of tables\n"
    "  --keep-going      leave out a trace that is refused or fails, replay the others\n"
    "  --memory          replay each side once more, untimed, sampling what it holds\n"
    "  --memory-every N  --memory with a sample every N requests (default: about 1000 samples)\n"
    "  --program         add the benchmark's own three tests as a workload\n"
    "  --latency         replay each side once more, untimed, timing every request on its own\n"
    "  --work            replay the zb_alloc side once more, untimed, counting the pool's work\n"
    "  -h, --help        print this help and exit\n"
    "\n"
    "Exit status: 0 replayed, 1 a side failed, 2 bad usage or bad input, 3 some traces left\n"
    "out under --keep-going.\n";

// The message naming an unknown option.
std::string unknown;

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

bool parse_arguments(int argc, char** argv, arguments* args, const char** why) {
    replay_settings& s = args->settings;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        uint64_t n = 0;
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            std::fputs(HELP, stdout);
            std::exit(0);
        } else if (std::strcmp(a, "--check") == 0) {
            s.check = true;
        } else if (std::strcmp(a, "--json") == 0) {
            args->json = true;
        } else if (std::strcmp(a, "--keep-going") == 0) {
            args->keep_going = true;
        } else if (std::strcmp(a, "--check-every") == 0) {
            if (!parse_count(i + 1 < argc ? argv[++i] : nullptr, &n)) {
                *why = "--check-every needs a count of at least 1";
                return false;
            }
            s.check_every = n;
        } else if (std::strcmp(a, "--runs") == 0) {
            if (!parse_count(i + 1 < argc ? argv[++i] : nullptr, &n) || n > 1000) {
                *why = "--runs needs a count from 1 to 1000";
                return false;
            }
            s.runs = static_cast<int>(n);
        } else if (std::strcmp(a, "--memory") == 0) {
            s.memory = true;
        } else if (std::strcmp(a, "--memory-every") == 0) {
            if (!parse_count(i + 1 < argc ? argv[++i] : nullptr, &n)) {
                *why = "--memory-every needs a count of at least 1";
                return false;
            }
            s.memory = true;
            s.memory_every = n;
        } else if (std::strcmp(a, "--latency") == 0) {
            s.latency = true;
        } else if (std::strcmp(a, "--work") == 0) {
            s.work = true;
        } else if (std::strcmp(a, "--program") == 0) {
            args->program = true;
        } else if (a[0] == '-' && a[1] != '\0') {
            unknown = std::string("unknown option: ") + a;
            *why = unknown.c_str();
            return false;
        } else {
            args->files.push_back(a);
        }
    }
    if (args->files.empty() && !args->program) *why = "no trace given";
    return !args->files.empty() || args->program;
}

// Global because a new handler takes no arguments. main updates it as it moves from trace to
// trace, so that the message names the one at hand.
const char* current_file = "the command line";

// Every allocation failure of the tool itself: one line, status 2.
void out_of_memory() {
    say("%s: out of memory", current_file);
    std::_Exit(EXIT_BAD_INPUT);
}

}  // namespace

int main(int argc, char** argv) {
    std::set_new_handler(out_of_memory);
    arguments args;
    const char* why = nullptr;
    if (!parse_arguments(argc, argv, &args, &why)) return usage(why);

    // Every trace is read and checked before anything is replayed.
    std::vector<trace_result> results(args.files.size());
    int first_failure = 0;
    size_t left = 0;
    if (args.program) {
        trace_result& t = results.emplace_back();
        t.file = PROGRAM_WORKLOAD;
        const char* failed = nullptr;
        if (!program_plan(&t.plan, &failed)) {
            say("%s: %s", PROGRAM_WORKLOAD, failed);
            return EXIT_FAULT;
        }
    }
    for (size_t i = 0; i < args.files.size(); ++i) {
        trace_result& t = results[i];
        t.file = args.files[i];
        current_file = t.file;
        if (read_trace(&t)) continue;
        if (!args.keep_going) return EXIT_BAD_INPUT;
        if (first_failure == 0) first_failure = t.status;
        ++left;
    }
    current_file = "replaying";
    // Whatever the heap still caches goes back before the sides fork, so
    // that each side's resident set grows from a small heap.
    malloc_trim(0);
    const bool progress = isatty(STDERR_FILENO) == 1;
    for (trace_result& t : results) {
        if (left_out(t)) continue;
        current_file = t.file;
        if (replay_trace(&t, args.settings, progress)) continue;
        if (!args.keep_going) return t.status;
        if (first_failure == 0) first_failure = t.status;
        ++left;
    }
    if (left == results.size()) return first_failure;
    if (args.json)
        report_json(results, args.settings.runs);
    else
        report_table(results, args.settings.runs);
    return left == 0 ? 0 : EXIT_PARTIAL;
}

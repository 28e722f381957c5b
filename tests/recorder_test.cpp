// The recorder preloaded into a program of known calls: every call of every
// thread and of a forked child is in the trace, in order, with its
// arguments and result, and nothing is recorded without ZB_TRACE_DIR. Then
// programs that are rough with their descriptors, signals and processes:
// they do byte for byte what they do unrecorded, never hang, and their
// traces are whole and replay.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/recorder/hostile.h"
#include "tests/recorder/known_calls.h"
#include "tests/support/run_command.h"
#include "trace/trace_format.h"

namespace {

struct traced_call {
    std::string kind;
    uint64_t alignment, old, size, block;
    bool operator==(const traced_call&) const = default;
};

std::ostream& operator<<(std::ostream& out, const traced_call& c) {
    return out << c.kind << " align " << c.alignment << " old " << c.old << " size " << c.size
               << " -> " << c.block;
}

// (pid, thread) -> the calls that thread made.
using calls_by_thread = std::map<std::pair<uint64_t, uint32_t>, std::vector<traced_call>>;

std::filesystem::path fresh_dir(const std::string& name) {
    const std::filesystem::path dir = std::filesystem::path(ZB_TEST_WORK) / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

calls_by_thread parse_printed(const std::string& text) {
    calls_by_thread calls;
    std::istringstream in(text);
    uint64_t pid = 0;
    uint32_t thread = 0;
    traced_call c;
    while (in >> pid >> thread >> c.kind >> c.alignment >> c.old >> c.size >> c.block)
        calls[{pid, thread}].push_back(c);
    return calls;
}

// The records of each thread between its two marker requests.
calls_by_thread parse_traces(const std::filesystem::path& dir, std::vector<std::string>* faults) {
    calls_by_thread calls;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        trace_reader reader = trace_reader_over(data.data(), data.size());
        trace_header header;
        if (!trace_get_header(&reader, &header)) {
            faults->push_back(entry.path().string() + ": " + reader.error);
            continue;
        }
        std::map<uint32_t, bool> inside;
        trace_event r;
        int read = 0;
        while ((read = trace_get_event(&reader, &r)) == TRACE_READ_EVENT) {
            bool& in_markers = inside[r.thread];
            if (r.kind == TRACE_MALLOC && r.size == KNOWN_CALLS_BEGIN) {
                in_markers = true;
                calls[{header.pid, r.thread}];
                continue;
            }
            if (r.kind == TRACE_MALLOC && r.size == KNOWN_CALLS_END) in_markers = false;
            if (in_markers)
                calls[{header.pid, r.thread}].push_back(traced_call{
                    trace_kind_name(r.kind), r.alignment, r.old_block, r.size, r.block});
        }
        if (read == TRACE_READ_ERROR)
            faults->push_back(entry.path().string() + ": " + reader.error);
    }
    return calls;
}

TEST(recorder, records_every_call_of_every_thread_and_child) {
    const std::filesystem::path dir = fresh_dir("known_calls");
    const command_result run =
        run_command({ZB_KNOWN_CALLS}, {"LD_PRELOAD=" ZB_RECORDER, "ZB_TRACE_DIR=" + dir.string()});
    ASSERT_EQ(run.status, 0) << run.err;

    const calls_by_thread printed = parse_printed(run.out);
    // The main thread, two threads and the child; 19 calls each.
    ASSERT_EQ(printed.size(), 4u) << run.out;
    for (const auto& [who, calls] : printed)
        ASSERT_EQ(calls.size(), 19u);

    std::vector<std::string> faults;
    const calls_by_thread traced = parse_traces(dir, &faults);
    EXPECT_TRUE(faults.empty()) << faults.front();
    for (const auto& [who, calls] : printed) {
        SCOPED_TRACE("pid " + std::to_string(who.first) + " thread " + std::to_string(who.second));
        const auto it = traced.find(who);
        ASSERT_NE(it, traced.end()) << "no records of this thread";
        EXPECT_EQ(it->second, calls);
    }
    // Two processes, one file each.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              2);
}

// Runs the known calls with the recorder preloaded from inside `dir`, with
// ZB_TRACE_DIR set to `trace_dir` by the shell (empty: set but empty; null:
// not set), so that a trace written to a relative or empty path lands there.
command_result run_known_calls_in(const std::filesystem::path& dir, const char* trace_dir) {
    std::string script = "cd \"$0\" || exit 99; ";
    if (trace_dir != nullptr) script += std::string("export ZB_TRACE_DIR='") + trace_dir + "'; ";
    script += "exec \"$1\"";
    return run_command({"/bin/sh", "-c", script, dir.string(), ZB_KNOWN_CALLS},
                       {"LD_PRELOAD=" ZB_RECORDER, "ZB_TRACE_DIR="});
}

size_t traces_of_known_calls(const std::filesystem::path& dir) {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        n += entry.path().filename().string().rfind("known_calls.", 0) == 0 ? 1 : 0;
    return n;
}

// Without ZB_TRACE_DIR, or with it empty, every call only passes through
// and no trace is written, not even beside the program. The same run with
// ZB_TRACE_DIR=. writes its traces there, so the recorder was loaded and
// the directory is where a stray trace would have gone.
TEST(recorder, passes_calls_through_without_a_trace_dir) {
    const std::filesystem::path dir = fresh_dir("no_trace_dir");
    for (const char* trace_dir : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(trace_dir == nullptr ? "not set" : "empty");
        const command_result run = run_known_calls_in(dir, trace_dir);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.err.empty()) << run.err;
        EXPECT_EQ(parse_printed(run.out).size(), 4u);
        EXPECT_TRUE(std::filesystem::is_empty(dir));
    }

    const command_result traced = run_known_calls_in(dir, ".");
    ASSERT_EQ(traced.status, 0) << traced.err;
    EXPECT_EQ(traces_of_known_calls(dir), 2u) << "the parent's and the child's";
}

// --- Rough programs -----------------------------------------------------

constexpr int DEADLINE_MS = 30000;
// The unoptimised build checks the pool after every request.
constexpr int REPLAY_DEADLINE_MS = 300000;
const std::string PRELOAD = "LD_PRELOAD=" ZB_RECORDER;

struct trace_file {
    std::filesystem::path path;
    trace_header header;
    std::vector<trace_event> events;
    std::string error;  // the reader's, when it stopped early
};

std::vector<uint8_t> slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

std::vector<trace_file> read_traces(const std::filesystem::path& dir) {
    std::vector<trace_file> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".zbt") continue;
        trace_file f{entry.path(), {}, {}, {}};
        const std::vector<uint8_t> data = slurp(entry.path());
        trace_reader reader = trace_reader_over(data.data(), data.size());
        if (!trace_get_header(&reader, &f.header)) {
            f.error = reader.error;
        } else {
            trace_event e;
            int read = 0;
            while ((read = trace_get_event(&reader, &e)) == TRACE_READ_EVENT)
                f.events.push_back(e);
            if (read == TRACE_READ_ERROR) f.error = reader.error;
        }
        files.push_back(f);
    }
    std::sort(files.begin(), files.end(),
              [](const trace_file& a, const trace_file& b) { return a.path < b.path; });
    return files;
}

int marks_in(const trace_file& f) {
    int n = 0;
    for (const trace_event& e : f.events)
        n += e.kind == TRACE_MALLOC && e.size == HOSTILE_MARK_SIZE && e.block != 0 ? 1 : 0;
    return n;
}

// zolbin_replay --check over every trace of the folder.
command_result replay_all(const std::filesystem::path& dir, bool json = false) {
    std::vector<std::string> args = {ZB_REPLAY, "--check", "--check-every", "1000", "--runs", "1"};
    if (json) args.push_back("--json");
    for (const trace_file& f : read_traces(dir))
        args.push_back(f.path.string());
    return run_command(args, {}, REPLAY_DEADLINE_MS);
}

// The fork child's trace, or the trace of most events that is not a fork
// child's.
const trace_file* first_of(const std::vector<trace_file>& files, bool fork_child) {
    const trace_file* found = nullptr;
    for (const trace_file& f : files)
        if ((f.header.fork_number != 0) == fork_child &&
            (found == nullptr || f.events.size() > found->events.size()))
            found = &f;
    return found;
}

// A program that reuses the trace's descriptor number (after closing all
// its descriptors, or by `exec 3>`) keeps its file to itself, and its
// output and status are what they are unrecorded; the trace is whole.
TEST(recorder, a_program_that_reuses_descriptors_keeps_its_files_and_the_trace_is_whole) {
    struct reuse_case {
        const char* name;
        std::vector<std::string> argv;  // "FILE" stands for the program's own file
        int marks;
    };
    const std::string shell_script =
        "exec 3>\"$0\"; printf abc >&3; i=0; while [ $i -lt 60 ]; do i=$((i+1)); "
        "x=$(printf %s $i); done; printf def >&3; exec 3>&-; echo done";
    const reuse_case cases[] = {
        {"closerange_then_open", {ZB_HOSTILE, "reuse_descriptor", "FILE"}, HOSTILE_MARKS},
        {"shell_exec_3", {"/bin/sh", "-c", shell_script, "FILE"}, 0},
    };
    for (const reuse_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path dir = fresh_dir(std::string("reuse_") + c.name);
        std::filesystem::create_directories(dir / "traces");
        std::vector<std::string> plain = c.argv;
        std::vector<std::string> recorded = c.argv;
        for (std::string& a : plain)
            if (a == "FILE") a = (dir / "plain.txt").string();
        for (std::string& a : recorded)
            if (a == "FILE") a = (dir / "recorded.txt").string();
        const command_result without = run_command(plain, {}, DEADLINE_MS);
        const command_result with = run_command(
            recorded, {PRELOAD, "ZB_TRACE_DIR=" + (dir / "traces").string()}, DEADLINE_MS);
        ASSERT_EQ(without.status, 0) << without.err;
        EXPECT_EQ(with.status, without.status) << with.err;
        EXPECT_EQ(with.out, without.out);
        EXPECT_EQ(with.err, without.err);
        const std::vector<uint8_t> file = slurp(dir / "recorded.txt");
        EXPECT_EQ(std::string(file.begin(), file.end()), "abcdef");

        const std::vector<trace_file> traces = read_traces(dir / "traces");
        ASSERT_FALSE(traces.empty());
        const trace_file* main = first_of(traces, false);
        ASSERT_NE(main, nullptr);
        EXPECT_EQ(main->error, "");
        EXPECT_GT(main->events.size(), 100u) << main->path;
        EXPECT_EQ(marks_in(*main), c.marks);
        const command_result replayed = replay_all(dir / "traces");
        EXPECT_EQ(replayed.status, 0) << replayed.err;
    }
}

// The program's SIGALRM handler runs inside the recorder's free, or as
// the recorder's write of a full buffer returns (the hooks preloaded behind
// the recorder raise it there), and exits, allocates or forks: the program
// ends as it would, and every event is in a trace that replays, written
// once.
TEST(recorder, a_signal_handler_inside_the_recorder_never_waits_for_it) {
    struct handler_case {
        const char* mode;
        const char* action;
        int marks;  // in the process's own trace
        size_t traces;
    };
    const handler_case cases[] = {
        {"signal_in_free", "exit", HOSTILE_MARKS, 1},
        {"signal_in_free", "_exit", HOSTILE_MARKS, 1},
        {"signal_in_free", "malloc", 2 * HOSTILE_MARKS + 1, 1},
        {"signal_in_free", "fork", 2 * HOSTILE_MARKS, 2},
        {"signal_after_flush", "exit", HOSTILE_MARKS, 1},
        {"signal_after_flush", "_exit", HOSTILE_MARKS, 1},
        {"signal_after_flush", "fork", HOSTILE_MARKS, 2},
    };
    for (const handler_case& c : cases) {
        const std::string name = std::string(c.mode) + "_" + c.action;
        SCOPED_TRACE(name);
        const std::filesystem::path dir = fresh_dir("handler_" + name);
        const command_result run = run_command(
            {ZB_HOSTILE, c.mode, c.action},
            {"LD_PRELOAD=" ZB_RECORDER " " ZB_RAISE_INSIDE, "ZB_TRACE_DIR=" + dir.string()},
            DEADLINE_MS);
        ASSERT_EQ(run.status, 0) << (run.status == -1 ? "hung" : run.err);
        EXPECT_EQ(run.err, "");
        const std::vector<trace_file> traces = read_traces(dir);
        ASSERT_EQ(traces.size(), c.traces);
        const trace_file* main = first_of(traces, false);
        ASSERT_NE(main, nullptr);
        EXPECT_EQ(main->error, "");
        EXPECT_EQ(marks_in(*main), c.marks);
        const command_result replayed = replay_all(dir);
        EXPECT_EQ(replayed.status, 0) << replayed.err;
    }
}

// A timer's handler that exits lands anywhere in the recorder's calls,
// also as its thread takes or gives back the lock: over many runs, every
// program ends as it would, the recorder never has to say it lost events,
// and every trace holds what was made before the timer.
TEST(recorder, a_handler_that_exits_anywhere_in_a_call_loses_nothing) {
    constexpr int RUNS = 100;
    const std::filesystem::path dir = fresh_dir("alarm_exit");
    for (int run = 0; run < RUNS; ++run) {
        const command_result r = run_command(
            {ZB_HOSTILE, "alarm_exit"}, {PRELOAD, "ZB_TRACE_DIR=" + dir.string()}, DEADLINE_MS);
        ASSERT_EQ(r.status, 0) << "run " << run << ": " << (r.status == -1 ? "hung" : r.err);
        ASSERT_EQ(r.err, "") << "run " << run;
    }
    const std::vector<trace_file> traces = read_traces(dir);
    ASSERT_EQ(traces.size(), static_cast<size_t>(RUNS));
    for (const trace_file& f : traces) {
        EXPECT_EQ(f.error, "") << f.path;
        EXPECT_EQ(marks_in(f), HOSTILE_MARKS) << f.path;
    }
}

// A vfork child shares its parent's memory and closes what it inherited
// before exec, a raw fork child has a copy of the parent's buffer: the
// parent's buffered events stay the parent's, written once. A fork child
// that closes everything before exec still writes its own trace.
TEST(recorder, children_that_close_their_descriptors_before_exec_lose_nothing) {
    {
        const std::filesystem::path dir = fresh_dir("vfork");
        const command_result run =
            run_command({ZB_HOSTILE, "vfork_then_exec"}, {PRELOAD, "ZB_TRACE_DIR=" + dir.string()},
                        DEADLINE_MS);
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<trace_file> traces = read_traces(dir);
        std::erase_if(traces, [](const trace_file& f) {
            return std::string(f.header.program) != "hostile";  // /bin/true's own
        });
        ASSERT_EQ(traces.size(), 1u);
        EXPECT_EQ(traces[0].error, "");
        EXPECT_EQ(marks_in(traces[0]), HOSTILE_MARKS);
        EXPECT_EQ(replay_all(dir).status, 0);
    }
    {
        const std::filesystem::path dir = fresh_dir("raw_fork");
        const command_result run = run_command(
            {ZB_HOSTILE, "raw_fork"}, {PRELOAD, "ZB_TRACE_DIR=" + dir.string()}, DEADLINE_MS);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<trace_file> traces = read_traces(dir);
        ASSERT_EQ(traces.size(), 1u);
        EXPECT_EQ(traces[0].error, "");
        EXPECT_EQ(marks_in(traces[0]), HOSTILE_MARKS);
        EXPECT_LT(traces[0].events.size(), 100u) << "the child's events in the parent's trace";
        EXPECT_EQ(replay_all(dir).status, 0);
    }
    {
        const std::filesystem::path dir = fresh_dir("fork_close");
        const command_result run =
            run_command({ZB_HOSTILE, "fork_close_then_exec"},
                        {PRELOAD, "ZB_TRACE_DIR=" + dir.string()}, DEADLINE_MS);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<trace_file> traces = read_traces(dir);
        const trace_file* child = first_of(traces, true);
        ASSERT_NE(child, nullptr) << "no trace of the child before its exec";
        EXPECT_EQ(child->error, "");
        EXPECT_EQ(marks_in(*child), HOSTILE_MARKS);
        EXPECT_EQ(replay_all(dir).status, 0);
    }
}

// A forked child frees what it inherited: its trace names the parent's
// and the fork event, and replays from the parent's live blocks; without
// the parent's trace it says so and skips those releases.
TEST(recorder, a_forked_child_replays_from_the_blocks_it_inherited) {
    const std::filesystem::path dir = fresh_dir("fork_child");
    const command_result run = run_command({ZB_HOSTILE, "fork_and_free"},
                                           {PRELOAD, "ZB_TRACE_DIR=" + dir.string()}, DEADLINE_MS);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<trace_file> traces = read_traces(dir);
    ASSERT_EQ(traces.size(), 2u);
    const trace_file* parent = first_of(traces, false);
    const trace_file* child = first_of(traces, true);
    ASSERT_TRUE(parent != nullptr && child != nullptr);
    EXPECT_EQ(child->header.fork_parent, parent->path.filename().string());
    EXPECT_EQ(child->header.fork_number, 1u);
    EXPECT_EQ(child->header.parent_pid, parent->header.pid);
    int forks = 0;
    for (const trace_event& e : parent->events)
        forks += e.kind == TRACE_FORK && e.fork_number == 1 ? 1 : 0;
    EXPECT_EQ(forks, 1);

    const command_result both = replay_all(dir, true);
    ASSERT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(both.err, "");
    EXPECT_NE(both.out.find("\"inherited_skipped\": 0"), std::string::npos) << both.out;

    const std::string child_path = child->path.string();
    std::filesystem::remove(parent->path);
    const command_result alone =
        run_command({ZB_REPLAY, "--check", "--runs", "1", "--json", child_path}, {}, DEADLINE_MS);
    ASSERT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(alone.err, "zolbin_replay: " + child_path + ": its parent's trace " +
                             (dir / parent->path.filename()).string() +
                             ": missing: releases of the blocks it inherited are counted and "
                             "skipped\n");
    EXPECT_NE(
        alone.out.find("\"inherited\": 0, \"inherited_skipped\": " + std::to_string(HOSTILE_MARKS)),
        std::string::npos)
        << alone.out;
}

// When no trace can be written the program still runs as it would, and
// the recorder says so in one line; a relative folder holds the traces of
// children that start elsewhere, and a long program name still gets a file.
TEST(recorder, says_once_when_it_cannot_record_and_never_loses_a_trace_silently) {
    const std::filesystem::path dir = fresh_dir("no_trace");
    std::ofstream(dir / "a_file") << "x";
    const command_result plain = run_command({ZB_HOSTILE, "marks"});
    ASSERT_EQ(plain.status, 0);
    for (const std::string& folder : {(dir / "missing").string(), (dir / "a_file").string()}) {
        SCOPED_TRACE(folder);
        const command_result run =
            run_command({ZB_HOSTILE, "marks"}, {PRELOAD, "ZB_TRACE_DIR=" + folder}, DEADLINE_MS);
        EXPECT_EQ(run.status, plain.status);
        EXPECT_EQ(run.out, plain.out);
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.err.rfind("zb_recorder: hostile (pid ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("; the program runs unrecorded\n"), std::string::npos) << run.err;
    }

    // A relative folder, then the program moves to / and runs itself again.
    std::filesystem::create_directories(dir / "relative");
    const command_result moved = run_command(
        {"/bin/sh", "-c",
         "cd \"$0\" && LD_PRELOAD=\"$2\" ZB_TRACE_DIR=relative exec \"$1\" chdir_then_exec "
         "\"$1\"",
         dir.string(), ZB_HOSTILE, ZB_RECORDER},
        {}, DEADLINE_MS);
    ASSERT_EQ(moved.status, 0) << moved.err;
    EXPECT_EQ(moved.err, "");
    const std::vector<trace_file> images = read_traces(dir / "relative");
    ASSERT_EQ(images.size(), 2u);
    for (const trace_file& f : images)
        EXPECT_EQ(marks_in(f), HOSTILE_MARKS) << f.path;

    // The same through a shell that moves first and passes on the
    // environment of its own table, taken in before the recorder started:
    // the folder first, so that the shell has it as it was given.
    std::filesystem::create_directories(dir / "relative_shell");
    const command_result shell = run_command(
        {"/bin/sh", "-c",
         "cd \"$0\" && exec env -i ZB_TRACE_DIR=relative_shell LD_PRELOAD=\"$2\" /bin/sh -c "
         "'cd / && \"$0\" marks; true' \"$1\"",
         dir.string(), ZB_HOSTILE, ZB_RECORDER},
        {}, DEADLINE_MS);
    ASSERT_EQ(shell.status, 0) << shell.err;
    EXPECT_EQ(shell.err, "");
    int marked = 0;
    for (const trace_file& f : read_traces(dir / "relative_shell"))
        marked += std::string(f.header.program) == "hostile" ? marks_in(f) : 0;
    EXPECT_EQ(marked, HOSTILE_MARKS);

    // A program name of 250 bytes: the file name is cut, the header is not.
    const std::string name(250, 'n');
    std::filesystem::create_directories(dir / "long");
    std::filesystem::create_symlink(ZB_HOSTILE, dir / name);
    const command_result longer =
        run_command({(dir / name).string(), "marks"},
                    {PRELOAD, "ZB_TRACE_DIR=" + (dir / "long").string()}, DEADLINE_MS);
    ASSERT_EQ(longer.status, 0) << longer.err;
    EXPECT_EQ(longer.err, "");
    const std::vector<trace_file> named = read_traces(dir / "long");
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(std::string(named[0].header.program), name);
    EXPECT_EQ(named[0].path.filename().string().rfind(name.substr(0, 200) + ".", 0), 0u);
    EXPECT_EQ(marks_in(named[0]), HOSTILE_MARKS);
}

// The traces of a folder read to their end and replay; those of the
// program `cut_short` (none when null) are marked cut, the others not, and
// the replay says so of each that is.
void expect_whole_and_replayed(const std::filesystem::path& dir, const char* cut_short = nullptr) {
    const std::vector<trace_file> traces = read_traces(dir);
    ASSERT_FALSE(traces.empty());
    const command_result replayed = replay_all(dir, true);
    EXPECT_EQ(replayed.status, 0) << replayed.err;
    for (const trace_file& f : traces) {
        EXPECT_EQ(f.error, "") << f.path;
        const bool cut = cut_short != nullptr && std::string(f.header.program) == cut_short;
        EXPECT_EQ(f.header.cut, cut) << f.path;
        const std::string line = "zolbin_replay: " + f.path.string() + ": " + TRACE_CUT_NOTE + "\n";
        EXPECT_EQ(replayed.err.find(line) != std::string::npos, cut) << replayed.err;
        const std::string json = "{\"file\": \"" + f.path.string() + "\", \"program\": \"" +
                                 f.header.program + "\", \"cut\": " + (cut ? "true" : "false");
        EXPECT_NE(replayed.out.find(json), std::string::npos) << replayed.out;
    }
}

// The file-size limit ends the trace while other threads fork (and the
// descriptor limit slows each write): the fork that wrote its event out
// gives the lock back though recording stopped in between, so no thread
// and no child waits for it.
TEST(recorder, a_trace_ended_by_a_fork_event_leaves_no_thread_waiting) {
    const std::filesystem::path dir = fresh_dir("limit_threads_fork");
    std::filesystem::create_directories(dir / "traces");
    const std::vector<std::string> argv = {"/bin/sh", "-c",
                                           "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n 16; "
                                           "ulimit -f 16; exec \"$0\" threads_fork 20",
                                           ZB_SHAPES};
    const command_result without = run_command(argv, {}, DEADLINE_MS);
    ASSERT_EQ(without.status, 0) << without.err;
    EXPECT_EQ(without.out, "80 children ended as they should\n");
    const command_result with =
        run_command(argv, {PRELOAD, "ZB_TRACE_DIR=" + (dir / "traces").string()}, DEADLINE_MS);
    EXPECT_EQ(with.status, without.status) << with.err;
    EXPECT_EQ(with.out, without.out);
    EXPECT_NE(with.err.find("cannot write the trace: File too large"), std::string::npos)
        << with.err;
}

// Under ordinary limits the program does what it does unrecorded: the
// file-size limit ends the trace on its last whole event, marked cut, with
// one line and no signal; the trace takes none of the descriptors the
// program may open.
TEST(recorder, a_program_under_a_resource_limit_does_what_it_does_unrecorded) {
    struct limit_case {
        const char* name;
        // $0: the probe, $1: a folder of five files. Descriptors the test
        // may have left open are closed first.
        const char* script;
        const char* line;  // what the recorder's one line says, or null
    };
    const limit_case cases[] = {
        {"file_size",
         "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -f 64; exec \"$0\" allocs 200000",
         "cannot write the trace: File too large; the program goes on unrecorded; the trace "
         "ends at its last whole event\n"},
        {"file_size_own_signal",
         "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -f 64; exec \"$0\" allocs_own_xfsz "
         "200000",
         "cannot write the trace: File too large; the program goes on unrecorded; the trace "
         "ends at its last whole event\n"},
        {"paste_of_five_at_8",
         "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n 8; cd \"$1\" && exec paste a b c d e",
         nullptr},
        {"descriptors_at_60",
         "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n 60; exec \"$0\" descriptors 0",
         nullptr},
        {"allocating_at_60",
         "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n 60; exec \"$0\" descriptors 1",
         nullptr},
        {"allocating_at_60_soft",
         "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -S -n 60; exec \"$0\" descriptors 1",
         nullptr},
        {"descriptors_at_1024",
         "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n 1024; exec \"$0\" descriptors 0",
         nullptr},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path dir = fresh_dir(std::string("limit_") + c.name);
        std::filesystem::create_directories(dir / "files");
        std::filesystem::create_directories(dir / "traces");
        for (const char* f : {"a", "b", "c", "d", "e"})
            std::ofstream(dir / "files" / f) << f << "\n" << f << "\n";
        const std::vector<std::string> argv = {"/bin/sh", "-c", c.script, ZB_SHAPES,
                                               (dir / "files").string()};
        const command_result without = run_command(argv, {}, DEADLINE_MS);
        ASSERT_EQ(without.status, 0) << without.err;
        const command_result with =
            run_command(argv, {PRELOAD, "ZB_TRACE_DIR=" + (dir / "traces").string()}, DEADLINE_MS);
        EXPECT_EQ(with.status, without.status) << with.err;
        EXPECT_EQ(with.out, without.out);
        if (c.line == nullptr) {
            EXPECT_EQ(with.err, without.err);
        } else {
            EXPECT_EQ(with.err.rfind("zb_recorder: shapes (pid ", 0), 0u) << with.err;
            EXPECT_NE(with.err.find(c.line), std::string::npos) << with.err;
            EXPECT_EQ(std::count(with.err.begin(), with.err.end(), '\n'), 1) << with.err;
        }
        expect_whole_and_replayed(dir / "traces", c.line != nullptr ? "shapes" : nullptr);
    }
}

// A full disk: a tmpfs of 512 KiB, where one can be mounted.
TEST(recorder, a_full_disk_ends_the_trace_on_a_whole_event) {
    const std::filesystem::path dir = fresh_dir("full_disk");
    const std::string full = (dir / "full").string();
    std::filesystem::create_directories(full);
    if (run_command({"mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", full}).status != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here";
    const command_result without = run_command({ZB_SHAPES, "allocs", "100000"}, {}, DEADLINE_MS);
    const command_result with = run_command({ZB_SHAPES, "allocs", "100000"},
                                            {PRELOAD, "ZB_TRACE_DIR=" + full}, DEADLINE_MS);
    EXPECT_EQ(with.status, without.status) << with.err;
    EXPECT_EQ(with.out, without.out);
    EXPECT_NE(with.err.find("cannot write the trace: No space left on device; the program goes on "
                            "unrecorded"),
              std::string::npos)
        << with.err;
    expect_whole_and_replayed(full, "shapes");
    run_command({"umount", full});
}

// Children made while the parent exits (its threads fork as a library's
// destructor runs after the recorder's), and raw forks of a threaded
// program: every child ends; every fork child has a trace of its own.
TEST(recorder, every_child_ends_however_it_was_made) {
    {
        constexpr int RUNS = 5;
        const std::filesystem::path dir = fresh_dir("fork_at_exit");
        const command_result run = run_command(
            {ZB_SHAPES, "fork_at_exit", std::to_string(RUNS)},
            {"LD_PRELOAD=" ZB_RECORDER " " ZB_SLOW_EXIT, "ZB_TRACE_DIR=" + dir.string()},
            DEADLINE_MS);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.err, "");
        const long children = std::stol(run.out);
        EXPECT_GT(children, 0);
        const std::vector<trace_file> traces = read_traces(dir);
        EXPECT_EQ(traces.size(), static_cast<size_t>(1 + RUNS + children));
        for (const trace_file& f : traces)
            EXPECT_EQ(f.error, "") << f.path;
    }
    {
        const std::filesystem::path dir = fresh_dir("raw_clone");
        const command_result without = run_command({ZB_SHAPES, "raw_clone", "20"}, {}, DEADLINE_MS);
        ASSERT_EQ(without.status, 0) << without.out;
        const command_result with = run_command(
            {ZB_SHAPES, "raw_clone", "20"}, {PRELOAD, "ZB_TRACE_DIR=" + dir.string()}, DEADLINE_MS);
        EXPECT_EQ(with.status, 0) << with.out << with.err;
        EXPECT_EQ(with.out, "0 hung\n");
        EXPECT_EQ(with.err, "");
        const std::vector<trace_file> traces = read_traces(dir);
        ASSERT_EQ(traces.size(), 1u) << "a raw clone's child writes nothing";
        EXPECT_EQ(traces[0].error, "");
    }
}

size_t marks_between(const trace_file& f, size_t from, size_t to) {
    size_t n = 0;
    for (size_t i = from; i < to && i < f.events.size(); ++i)
        n += f.events[i].kind == TRACE_MALLOC && f.events[i].size == HOSTILE_MARK_SIZE ? 1 : 0;
    return n;
}

// The program's own exit paths and fork handlers, registered before its
// first malloc: a prepare handler's block comes before the fork event, a
// child handler's is in the child's trace, quick_exit keeps the buffer.
TEST(recorder, the_programs_fork_and_quick_exit_handlers_are_recorded_in_place) {
    {
        const std::filesystem::path dir = fresh_dir("atfork");
        const command_result run = run_command(
            {ZB_SHAPES, "atfork"}, {PRELOAD, "ZB_TRACE_DIR=" + dir.string()}, DEADLINE_MS);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<trace_file> traces = read_traces(dir);
        ASSERT_EQ(traces.size(), 2u);
        const trace_file* parent = first_of(traces, false);
        const trace_file* child = first_of(traces, true);
        ASSERT_TRUE(parent != nullptr && child != nullptr);
        size_t fork_at = parent->events.size();
        for (size_t i = 0; i < parent->events.size(); ++i)
            if (parent->events[i].kind == TRACE_FORK) fork_at = i;
        ASSERT_LT(fork_at, parent->events.size());
        EXPECT_EQ(marks_between(*parent, 0, fork_at), 1u) << "the prepare handler's block";
        EXPECT_EQ(marks_between(*parent, fork_at, SIZE_MAX), 1u) << "the parent handler's block";
        EXPECT_EQ(marks_between(*child, 0, SIZE_MAX), 1u) << "the child handler's block";
        const command_result replayed = replay_all(dir);
        EXPECT_EQ(replayed.status, 0) << replayed.err;
        EXPECT_EQ(replayed.err, "");
    }
    {
        const std::filesystem::path dir = fresh_dir("quick_exit");
        const command_result run = run_command(
            {ZB_SHAPES, "quick_exit"}, {PRELOAD, "ZB_TRACE_DIR=" + dir.string()}, DEADLINE_MS);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<trace_file> traces = read_traces(dir);
        ASSERT_EQ(traces.size(), 1u);
        EXPECT_EQ(marks_in(traces[0]), HOSTILE_MARKS);
        expect_whole_and_replayed(dir);
    }
}

// A process whose name and pid 101 earlier images took (as in pid
// namespaces) still gets a trace; a relative folder reaches a child that
// starts elsewhere with an environment of 1,100 entries.
TEST(recorder, a_trace_is_named_and_its_folder_passed_on_in_any_process) {
    {
        const std::filesystem::path dir = fresh_dir("same_pid");
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        const pid_t child = fork();
        if (child == 0) {
            char ready = 0;
            close(go[1]);
            if (read(go[0], &ready, 1) != 1) _exit(3);
            const int quiet = open("/dev/null", O_WRONLY);
            if (quiet < 0 || dup2(quiet, STDOUT_FILENO) < 0) _exit(5);
            const std::string preload = PRELOAD;
            const std::string trace_dir = "ZB_TRACE_DIR=" + dir.string();
            char* const argv[] = {const_cast<char*>(ZB_HOSTILE), const_cast<char*>("marks"),
                                  nullptr};
            char* const envp[] = {const_cast<char*>(preload.c_str()),
                                  const_cast<char*>(trace_dir.c_str()), nullptr};
            execve(ZB_HOSTILE, argv, envp);
            _exit(4);
        }
        close(go[0]);
        const std::string stem = (dir / ("hostile." + std::to_string(child))).string();
        std::ofstream(stem + ".zbt");
        for (int n = 1; n <= 100; ++n)
            std::ofstream((std::ostringstream() << stem << '-' << n << ".zbt").str());
        ASSERT_EQ(write(go[1], "g", 1), 1);
        close(go[1]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::filesystem::path made = stem + "-101.zbt";
        ASSERT_TRUE(std::filesystem::exists(made));
        for (const trace_file& f : read_traces(dir))
            if (f.path == made) {
                EXPECT_EQ(marks_in(f), HOSTILE_MARKS);
            }
    }
    {
        const std::filesystem::path dir = fresh_dir("large_environment");
        std::filesystem::create_directories(dir / "relative");
        // env, recorded with the relative folder, starts the program in /
        // with an environment of its own making.
        std::vector<std::string> argv = {"/bin/sh",
                                         "-c",
                                         "cd \"$0\" && r=$1 && shift && LD_PRELOAD=$r "
                                         "ZB_TRACE_DIR=relative exec env -i -C / \"$@\"",
                                         dir.string(),
                                         ZB_RECORDER,
                                         "ZB_TRACE_DIR=relative",
                                         "LD_PRELOAD=" ZB_RECORDER};
        for (int n = 0; n < 1100; ++n)
            argv.push_back((std::ostringstream() << 'V' << n << '=' << n).str());
        argv.push_back(ZB_HOSTILE);
        argv.push_back("marks");
        const command_result run = run_command(argv, {}, DEADLINE_MS);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        int marked = 0;
        for (const trace_file& f : read_traces(dir / "relative"))
            marked += std::string(f.header.program) == "hostile" ? marks_in(f) : 0;
        EXPECT_EQ(marked, HOSTILE_MARKS);
    }
}

}  // namespace

/*
 * Turns a trace file into a replay plan, then runs that plan through the pool and malloc sides,
 * with the trace_result carrying everything between the two steps. read_trace maps the file, lets
 * inherit climb the fork parents for the blocks alive at the fork, and plans from both.
 * replay_trace needs that plan already in place and stops at the first side that fails. The
 * mapping is gone by then, so print_fault maps the file again to find a byte offset.
 */
#include "replay/traces.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/file_map.h"
#include "replay/program_workload.h"

namespace {

constexpr int FORK_CHAIN_MAX = 64;

using zb::mapped_file;

void print_fault(const trace_result& t, side_kind side, const side_result& r) {
    const char* file = t.file;
    // UINT64_MAX means no request can be named: the fault belongs to no operation, or its index
    // lies past the plan and must not reach plan_event_of.
    const uint64_t event = r.fault_op == NO_OP || r.fault_op >= t.plan.op_count
                               ? UINT64_MAX
                               : plan_event_of(t.plan, r.fault_op);
    // Operations below plan.inherited rebuild blocks from before the fork, so they match no
    // request in this file. With inherited = 3, fault_op 2 is reported as inherited block 3.
    if (r.fault_op != NO_OP && r.fault_op < t.plan.inherited) {
        say("%s: %s side: inherited block %" PRIu64 ": %s", file, side_name(side), r.fault_op + 1,
            r.fault);
        return;
    }
    size_t offset = 0;
    // The program's workload has no file to point into.
    bool known = event != UINT64_MAX && file != PROGRAM_WORKLOAD;
    if (known) {
        mapped_file data{};
        std::string why;
        // If the file can no longer be mapped, the fault is still said, only without its request
        // and byte.
        known = zb::platform_file_map(file, &data, &why);
        if (known) offset = trace_event_offset(data.data, data.size, event);
        zb::platform_file_unmap(&data);
    }
    if (known)
        say("%s: %s side: request %" PRIu64 " (byte %zu): %s", file, side_name(side), event + 1,
            offset, r.fault);
    else
        say("%s: %s side: %s", file, side_name(side), r.fault);
}

// Says a fault in its one line; under --keep-going the trace is left out.
bool side_failed(trace_result* t, side_kind side, const side_result& r) {
    print_fault(*t, side, r);
    // Running out of memory in the tool itself says nothing about the side, so it does not count
    // as EXIT_FAULT.
    t->status = r.tool_out_of_memory ? EXIT_BAD_INPUT : EXIT_FAULT;
    t->failure = std::string(side_name(side)) + " side: " + r.fault;
    return false;
}

// The untimed passes first: --check on both sides, and the pool's held
// bytes after every request. Then the timed runs, the sides alternating.
}  // namespace

bool replay_trace(trace_result* t, const replay_settings& args, bool progress) {
    const std::string name = std::string("zolbin_replay: ") + base_name(t->file);
    std::string label = name + (args.check ? ": check and memory pass" : ": memory pass");
    replay_options options{args.check, args.check_every, true, progress, label.c_str(), nullptr};
    const side_result probe = replay_side(SIDE_POOL, t->plan, options);
    if (!probe.ok) return side_failed(t, SIDE_POOL, probe);
    t->pool_peak_held = probe.peak_held_bytes;
    t->misaligned = probe.misaligned;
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
    if (args.latency) {
        side_result fault{};
        side_kind fault_side = SIDE_POOL;
        const std::string pass = name + ": latency pass";
        // The label points into a string local to this block, so a later pass has to set its own
        // label before it uses options.
        options.label = pass.c_str();
        if (!latency_replay(t->plan, options, &t->latency, &fault, &fault_side))
            return side_failed(t, fault_side, fault);
    }
    if (args.work) {
        side_result fault{};
        const std::string pass = name + ": work pass";
        options.label = pass.c_str();
        if (!work_replay(t->plan, options, &t->work, &fault))
            return side_failed(t, SIDE_POOL, fault);
    }
    options.check = false;
    // Still on at this point when args.check is off, so it has to be cleared here as well to keep
    // the measuring out of the timed runs.
    options.measure_held = false;
    for (int run = 0; run < args.runs; ++run) {
        label = name + ": run " + std::to_string(run + 1) + " of " + std::to_string(args.runs);
        options.label = label.c_str();
        // Two runs go malloc, pool, malloc, pool, so a slow drift of the machine falls on both
        // sides alike.
        for (side_kind side : {SIDE_MALLOC, SIDE_POOL}) {
            const side_result r = replay_side(side, t->plan, options);
            if (!r.ok) return side_failed(t, side, r);
            (side == SIDE_POOL ? t->pool_runs : t->malloc_runs).push_back(r);
        }
    }
    return true;
}

namespace {

std::string folder_of(const char* path) {
    // "a/b" gives "a" and "b" gives ".". "/b" gives an empty string, which still works because
    // inherit appends "/" before the parent's name.
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? std::string(".") : std::string(path, slash);
}

// The blocks a fork child inherited: its parent's live blocks at the fork
// event the child's header names, the parent's own inheritance first, up
// the chain of fork parents. False when a trace of the chain is missing or
// refused (`why` says which and why); `out` then holds what could be had.
bool inherit(const std::string& folder, const trace_header& child, int depth, inherited_blocks* out,
             std::string* why) {
    const std::string path = folder + "/" + child.fork_parent;
    // Also ends a chain that loops, such as a trace naming itself. The first parent has depth 0,
    // so 64 parents are opened and the next is refused.
    if (depth == FORK_CHAIN_MAX) {
        *why = path + ": fork parents nest more than " + std::to_string(FORK_CHAIN_MAX) + " deep";
        return false;
    }
    mapped_file data{};
    std::string reason;
    if (!zb::platform_file_map(path.c_str(), &data, &reason)) {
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
        complete = inherit(folder, parent, depth + 1, &start, why);
        origin = plan_origin{&start, !complete};
    }
    plan_error error{};
    // Tests the reader's error and not `complete`: with a grandparent missing, this parent's own
    // live blocks can still be gathered. If that fails too, `why` names this file in place of the
    // grandparent.
    if (reader.error == nullptr &&
        !plan_live_at_fork(data.data, data.size, child.fork_number, origin, out, &error)) {
        *why = path + ": byte " + std::to_string(error.offset) + ": " + error.what;
        complete = false;
    }
    // Freed only now because origin points at start while plan_live_at_fork runs.
    inherited_free(&start);
    zb::platform_file_unmap(&data);
    return complete;
}

}  // namespace

// Reads and plans one trace; false (said in one line) when it is refused.
bool read_trace(trace_result* t) {
    // Set first so that every early return leaves the trace refused; only the end of the function
    // clears it.
    t->status = EXIT_BAD_INPUT;
    mapped_file data{};
    std::string reason;
    char line[2048];
    if (!zb::platform_file_map(t->file, &data, &reason)) {
        std::snprintf(line, sizeof line, "byte 0: %s", reason.c_str());
        t->failure = line;
        say("%s: %s", t->file, line);
        return false;
    }
    trace_reader reader = trace_reader_over(data.data, data.size);
    trace_header header{};
    inherited_blocks inherited{};
    plan_origin origin{nullptr, false};
    if (trace_get_header(&reader, &header) && header.fork_parent[0] != '\0') {
        std::string why;
        origin.parent_missing = !inherit(folder_of(t->file), header, 0, &inherited, &why);
        // Handed over even when inherit failed, since it may hold part of the blocks. A missing
        // parent alone does not refuse the trace.
        origin.inherited = &inherited;
        if (origin.parent_missing) {
            t->parent_note = "its parent's trace " + why +
                             ": releases of the blocks it inherited are counted and skipped";
        }
    }
    plan_error error{};
    const bool planned = plan_trace(data.data, data.size, origin, &t->plan, &error);
    inherited_free(&inherited);
    zb::platform_file_unmap(&data);
    if (!planned) {
        std::snprintf(line, sizeof line, "byte %zu: %s", error.offset, error.what);
        t->failure = line;
        say("%s: %s", t->file, line);
        return false;
    }
    // Said only of a child that is replayed: a refused one gets its one line.
    if (!t->parent_note.empty()) say("%s: %s", t->file, t->parent_note.c_str());
    if (t->plan.header.cut) say("%s: %s", t->file, TRACE_CUT_NOTE);
    t->status = 0;
    return true;
}

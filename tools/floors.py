"""The pool's instructions per request on a recorded trace, beside the
trace's floor: every request of the trace at the cheapest path for its
size, as measured in a near-empty pool (a probe trace of one size, a
block allocated and given back over and over).

Both are counted by callgrind over zolbin_replay's zb_alloc side, with
collection on inside zb_alloc and zb_free only; the pool's realloc is an
allocation and a release, as the replay makes it.
"""

import glob
import os
import re
import shutil
import subprocess
import tempfile

# Trace kinds (trace/trace_format.h).
MALLOC, CALLOC, REALLOC, FREE = 1, 2, 3, 4
ALIGNED = (5, 6, 7)
VALLOC, FORK = 8, 9
ENTRY_POINTS = ("zb_alloc", "zb_free")
PROBE_PAIRS = 2000
PROBE_KEPT = 8


def varints(data, offset, count):
    """count unsigned LEB128 numbers from data at offset: (values, new offset)."""
    values = []
    for _ in range(count):
        value = shift = 0
        while True:
            byte = data[offset]
            offset += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                break
        values.append(value)
    return values, offset


def pool_ops(path):
    """What the pool side does for a trace: {("alloc"|"free", size): count},
    and the count of requests it replays. Failed requests are not replayed;
    a release of a block the trace never allocated (inherited from a parent)
    is left out."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"ZBTR":
        raise ValueError(f"{path}: not a trace")
    version = (data[4] | data[5] << 8) & 0x7FFF  # without the recorder's cut mark
    (_, _, name_length), at = varints(data, 6, 3)
    at += name_length
    if version >= 2:
        (parent_length,), at = varints(data, at, 1)
        at += parent_length
        _, at = varints(data, at, 1)
    live = {}
    ops = {}
    requests = 0

    def add(kind, size):
        ops[(kind, size)] = ops.get((kind, size), 0) + 1

    end = len(data)
    while at < end:
        kind = data[at]
        at += 1
        if kind == FORK:
            _, at = varints(data, at, 2)
            continue
        fields = 1 + (1 if kind in ALIGNED else 0) + (1 if kind == REALLOC else 0) + \
            (0 if kind == FREE else 1) + 1
        values, at = varints(data, at, fields)
        block = values[-1]
        if kind == FREE:
            size = live.pop(block, None)
            if size is not None:
                add("free", size)
                requests += 1
            continue
        size = max(values[-2], 1)
        if kind == REALLOC:
            old = values[1]
            if block == 0 and values[-2] != 0:
                continue  # failed in the program
            old_size = live.pop(old, None) if old else None
            if block:
                add("alloc", size)
                live[block] = size
            if old_size is not None:
                add("free", old_size)
            requests += 1
            continue
        if block == 0:
            continue
        add("alloc", size)
        live[block] = size
        requests += 1
    return ops, requests


def probe_sizes(classes):
    """The sizes probed: each class's smallest and largest, and the powers
    of two between; classes as [(min_size, max_size)]."""
    sizes = set()
    for low, high in classes:
        sizes.update((low, high))
        power = 1
        while power < high:
            if power > low:
                sizes.add(power)
            power *= 2
    return sorted(sizes)


def floor_per_request(ops, requests, costs):
    """Instructions per request with every op at the cost probed for the
    largest probed size at or below its own (each class's smallest size is
    probed, so that is in the op's own class, and at most its cost: a
    floor); costs maps ("alloc"|"free", size) to instructions. None when
    nothing is replayed."""
    if requests <= 0:
        return None
    sizes = sorted({size for _, size in costs})
    total = 0.0
    for (kind, size), count in ops.items():
        probed = max((s for s in sizes if s <= size), default=sizes[0])
        total += costs[(kind, probed)] * count
    return total / requests


def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    return bytes(out + bytes([value]))


def trace_header(program, pid=1):
    """A version 2 header of a process that is not a fork child."""
    return b"ZBTR\x02\x00" + varint(pid) + varint(0) + varint(len(program)) + program + \
        varint(0) + varint(0)


def trace_event(kind, fields):
    """An event: its kind byte, then its fields (the thread first) as stored."""
    return bytes([kind]) + b"".join(varint(f) for f in fields)


def write_probe(path, size, pairs=PROBE_PAIRS, kept=PROBE_KEPT):
    """A trace of kept blocks of the size allocated, then pairs of
    malloc(size) and free of the same block: a near-empty pool whose
    chunk is never emptied."""
    header = trace_header(b"probe")
    block = 0x100000
    first = b"".join(trace_event(MALLOC, [1, size, block * (2 + i)]) for i in range(kept))
    pair = trace_event(MALLOC, [1, size, block]) + trace_event(FREE, [1, block])
    with open(path, "wb") as f:
        f.write(header + first + pair * pairs)


def zb_side_instructions(replay, trace, function, scratch):
    """Instructions inside one entry point on the zb_alloc side of a replay
    of one trace (the largest count of the replay's children)."""
    folder = tempfile.mkdtemp(dir=scratch)
    try:
        subprocess.run(["valgrind", "--tool=callgrind", f"--toggle-collect={function}",
                        f"--callgrind-out-file={folder}/%p.out", replay, "--runs", "1", trace],
                       stdin=subprocess.DEVNULL, capture_output=True, check=False)
        totals = []
        for out in glob.glob(os.path.join(folder, "*.out")):
            with open(out, encoding="utf-8", errors="replace") as f:
                found = re.search(r"^totals:\s*(\d+)", f.read(), re.MULTILINE)
            if found:
                totals.append(int(found.group(1)))
        return max(totals or [0])
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def probe_costs(replay, classes, scratch):
    """{("alloc"|"free", size): instructions} in a near-empty pool."""
    costs = {}
    for size in probe_sizes(classes):
        trace = os.path.join(scratch, f"probe-{size}.zbt")
        write_probe(trace, size)
        for kind, function in zip(("alloc", "free"), ENTRY_POINTS):
            costs[(kind, size)] = zb_side_instructions(replay, trace, function, scratch) / \
                PROBE_PAIRS
    return costs

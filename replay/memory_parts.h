// The pool's bytes in a memory sample, divided as the reports show them:
// the breakdown's rows, and the groups the chart stacks, which add up to
// pool_held.
#pragma once

#include <cstdint>
#include <span>

#include "replay/footprint.h"

// One row of the breakdown: the part in each class, and beyond the classes.
struct part_row {
    const char* name;
    const char* key;                  // in the JSON's shares
    uint64_t class_sample::*field;    // null: not a part of the classes
    uint64_t memory_sample::*beyond;  // the part's bytes beyond the classes, or null
};

std::span<const part_row> part_rows();

uint64_t part_total(const part_row& row, const memory_sample& s);

// The groups, in the order the chart stacks them.
struct pool_groups {
    uint64_t requested;    // in the classes
    uint64_t large;        // blocks above every class, as requested
    uint64_t rounding;     // slots beyond the request
    uint64_t free_slots;   // in the chunks held
    uint64_t bookkeeping;  // headers, free bits, maps, ring entries, the index, the heap's records
    uint64_t heap;         // the heap's rounding and what it keeps free
};

pool_groups groups_of(const memory_sample& s);

// A group's series in the JSON: its key, and the label a chart gives it.
struct group_series {
    const char* key;
    uint64_t pool_groups::*part;
    char label[96];
};

std::span<const group_series> group_series_list();

double mib(double bytes);

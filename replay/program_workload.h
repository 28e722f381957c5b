// The benchmark's own three tests as a workload of the replay: every
// request its zb_alloc side makes, in the program's order, so that the
// replay's tables exist for the workloads of the program's report too.
#pragma once

#include "replay/plan.h"

// What the replay calls the workload in its tables.
inline constexpr const char* PROGRAM_WORKLOAD = "program";

// The plan of the program's six passes. The requests depend on the
// allocator's draws, so they are made in a process of its own, through
// zb_alloc as the program makes them, and the replay's sides start from a
// fresh allocator, drawing as the program draws. False, with `why` set, when
// that process could not run.
bool program_plan(replay_plan* plan, const char** why);

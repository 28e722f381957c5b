// Replays a plan through one side in a process of its own, so that neither
// side's heap state reaches the other's figures.
#pragma once

#include <cstddef>
#include <cstdint>

#include "replay/loop.h"
#include "replay/plan.h"
#include "replay/side.h"

// Forks, replays every op of `plan` through `side` in the child, and
// returns what the child measured; a child that dies is reported as a
// fault at the op it had reached, as far as known. Inherited blocks are
// made before the timed loop.
side_result replay_side(side_kind side, const replay_plan& plan, const replay_options& options);

// Zeroed pages a pass's child writes and its parent reads, `bytes` long; null
// with `fault` saying so (the tool's own memory) when there are none.
void* replay_shared_pages(size_t bytes, const char* pass, side_result* fault);

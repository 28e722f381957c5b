// Replays a plan through one side in a process of its own, so that neither
// side's heap state reaches the other's figures.
#pragma once

#include <cstdint>

#include "replay/loop.h"
#include "replay/plan.h"
#include "replay/side.h"

// Forks, replays every op of `plan` through `side` in the child, and
// returns what the child measured; a child that dies is reported as a
// fault at the op it had reached, as far as known. Inherited blocks are
// made before the timed loop.
side_result replay_side(side_kind side, const replay_plan& plan, const replay_options& options);

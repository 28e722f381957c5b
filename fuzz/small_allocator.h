#pragma once

#include "tests/support/allocator_state.h"

// zb_alloc's and zb_free's code over small_config, as the harness drives it.
allocator_view small_allocator();

// The allocator's code for small_config, in a file of its own so that it is
// the one place coverage is measured (see coverage_ignore.txt).
#include "fuzz/small_allocator.h"

#include "tests/support/small_config.h"

allocator_view small_allocator() {
    return view_of<small_config>();
}

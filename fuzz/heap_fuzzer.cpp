// Fuzzes the Linux heap against the model of what it promises
// (tests/support/heap_model.h): the input is a stream of requests,
// releases, bad releases and changes of the limits and of the pages'
// address-space budget; the checker and the model's checks run after each
// one. Any fault aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/support/heap_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    heap_model_tally tally{};
    if (const char* fault = heap_model_run(data, size, LIMIT_BUDGET, &tally)) {
        std::fprintf(stderr, "heap fault: %s\n", fault);
        std::abort();
    }
    return 0;
}

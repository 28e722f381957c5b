#include "common/random_source.h"

namespace zb {

uint32_t random_source = RANDOM_START;

}  // namespace zb

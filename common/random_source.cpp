#include "common/random_source.h"

uint32_t random_source = 1;

/* What the hostile program and the recorder's tests agree on. */
#pragma once

#define HOSTILE_MARKS 5
#define HOSTILE_MARK_SIZE 123459
/* A block that starts with these bytes makes the free hook raise SIGALRM. */
#define HOSTILE_RAISE "raise!!"
/* A write of this many bytes or more raises SIGALRM as it returns. */
#define HOSTILE_RAISE_WRITE (128 * 1024)

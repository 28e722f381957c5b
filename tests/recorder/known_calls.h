// The marker requests that open and close the known calls of each thread.
#pragma once

inline constexpr unsigned KNOWN_CALLS_BEGIN = 123457;
inline constexpr unsigned KNOWN_CALLS_END = 123458;

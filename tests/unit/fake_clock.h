// fake_clock.h: the tests' clock. gettimeofday in the test binary first
// moves fake_now on by fake_jump_us (once: a fake server sets it before it
// answers, to make a transit time), returns it, then moves it on by
// fake_step_us. While fake_clock_fails is set it fails and leaves errno as it
// was, so that a reason shows who set it. Sockets get no kernel receive
// stamps (SO_TIMESTAMPNS is refused): those are on the real clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <sys/time.h>

extern timeval fake_now;
extern std::int64_t fake_step_us;
extern std::atomic<std::int64_t> fake_jump_us;
extern int fake_clock_fails;

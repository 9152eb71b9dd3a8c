// fake_clock.h: the unit tests' clock. gettimeofday in the test binary returns
// fake_now, or fails with EPERM while fake_clock_fails is set.
#pragma once

#include <sys/time.h>

extern timeval fake_now;
extern int fake_clock_fails;

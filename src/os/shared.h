// shared.h: for the os module's own files only: the state it keeps for the
// whole run (the services looked up, the run's bounds and notices) and the
// clock arithmetic its look-ups and waits share.
#pragma once

#include "os/os.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <pthread.h>

// The services of a run, looked up once: every source asks the same ones,
// and each look-up reads the databases anew.
struct known_service {
    const char *service;
    const char *proto_name;
    in_port_t port;
    int protocol;
};
struct service_memo {
    pthread_mutex_t lock;
    std::array<known_service, 4> known;
    std::size_t count;
};

// The bounds of the run: --timeout's end and, once the run of several
// sources is decided, its stop time (monotonic milliseconds, -1 for none;
// read without the lock), and the lock and condition that bounded look-ups
// wait on.
struct bounds_state {
    pthread_mutex_t lock;
    pthread_cond_t changed;  // on the monotonic clock
    std::int64_t deadline;
    const char *deadline_text;
    int stop_fd;              // an eventfd, readable once stop_at is set
    std::int64_t stop_at;
    int notice_fd;            // an eventfd, readable once a helper thread gave notice
};

// What the os module keeps for the whole run but its diagnostics, shared by
// every thread, each part under its lock: static, not on a stack, because
// it outlives every call and a thread's stack is small.
struct os_state {
    service_memo services;
    bounds_state bounds;
};
extern os_state os_shared;

// The monotonic clock in milliseconds.
[[nodiscard]] std::int64_t os_monotonic_ms();
// The condition of the bounds waits on the monotonic clock, as every bound
// is measured; set up before the first bounded look-up.
void os_bounds_init();
// The end of every bound of the run: --timeout's and the stop's; -1 for none.
[[nodiscard]] std::int64_t os_run_end();
// A point of the monotonic clock (milliseconds) as a timespec.
[[nodiscard]] timespec os_timespec_at(std::int64_t ms);

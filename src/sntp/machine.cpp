// machine.cpp: one source of the SNTP engine as a machine: fed the send
// times of its requests, the datagrams that come back with their arrival
// and the ends of its waits, it says what it needs next (its phase). It
// opens, reads and waits on nothing; the loop does. Relies on the codec,
// the judging and sampling rules, and the source's envelope.
#include "sntp/sntp.h"

#include "protocol/protocol.h"

#include "ntpleaps/ntpleaps.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <net/if.h>

namespace {

constexpr std::int64_t reply_wait_ms = 600;
// The wait for a reply after a source's first sample in a burst: 4 times
// its shortest round trip, within these.
constexpr double burst_wait_factor = 4.0;
constexpr double burst_wait_least_s = 0.05;
// After a kiss RATE the next request waits this long, after each further
// one twice the wait before.
constexpr double first_rate_wait_s = 2.0;
// Several sources: an exchange across which the wall clock and the
// monotonic clock disagree by more than this was stepped.
constexpr double stepped_exchange_s = 0.001;

void label_update(sntp_source *src) {
    if (src->server.address.count > src->sampling.index)
        sntp_source_label(src, &src->server.address.item[src->sampling.index]);
}

// No request sent yet, no RATE to heed, nothing due.
void attempts_afresh(sntp_source *src) {
    src->stamps.count = 0;
    src->rate_wait_s = 0;
    src->next_request_at = 0;
    src->rate_due = src->done_due = src->move_due = false;
}

// The wait of an attempt for its reply: 0.6 s; in a burst, once the source
// has a sample, 4 times its shortest round trip, at least 50 ms.
std::int64_t reply_wait(const sntp_sampling *s) {
    if (!s->burst || s->good_count == 0)
        return reply_wait_ms;
    double ms = 1000 * std::clamp(burst_wait_factor * s->least_round_trip, burst_wait_least_s,
                                  static_cast<double>(reply_wait_ms) / 1000);
    auto whole = static_cast<std::int64_t>(ms);  // up to the next millisecond, without libm
    return static_cast<double>(whole) < ms ? whole + 1 : whole;
}

// Several sources: carries the valid sample of *a, whose reply *rec came at
// the monotonic time arrival_mono, to the run's base. False when the wall
// clock was stepped across the exchange: then the attempt failed.
bool carry_sample(const sntp_source *src, const ntp_record *rec, double arrival_mono,
                  sntp_attempt *a) {
    ntp_stamp originate = ntp_timestamp_encode(rec->originate_timestamp);
    for (std::size_t i = 0; i < src->stamps.count; i++) {
        if (src->stamps.item[i] != originate)
            continue;
        double wall = rec->arrival_time - rec->originate_timestamp;
        double mono = arrival_mono - src->sent_mono[i];
        if (std::fabs(wall - mono) > stepped_exchange_s)
            return false;
        a->sample.base_offset =
            a->sample.offset + sntp_clock_step(rec->arrival_time, arrival_mono, src->base);
        return true;
    }
    return false;
}

// The figures of a reply judged valid (a->valid) in *a; with several sources
// the sample carried to the run's base, and its server's right to vote:
// false with *f when it has none.
bool take_sample(sntp_source *src, double arrival_mono, sntp_attempt *a, os_failure *f) {
    const ntp_record &rec = src->rec;
    sntp_sample &got = a->sample;
    got.transmit = rec.transmit_timestamp;
    got.stratum = rec.stratum;
    got.root_delay = rec.root_delay;
    got.root_dispersion = rec.root_dispersion;
    got.round_trip = rec.arrival_time - rec.originate_timestamp;
    got.delay = got.round_trip - (rec.transmit_timestamp - rec.receive_timestamp);
    // The byte is a signed power of two.
    got.precision = rec.precision < 128 ? rec.precision : rec.precision - 256;
    if (!a->valid || src->base == nullptr)
        return true;
    a->valid = carry_sample(src, &rec, arrival_mono, a);
    // Whether its root distance lets it vote is judged on the source's
    // result: a later sample that queued at a slow server ends nothing.
    return !a->valid || sntp_header_may_vote(&rec, src->envelope->judges_header, f);
}

// The sampling ended with a sample: the result, whether its server may
// vote (several sources) and the envelope's own checks.
void finish(sntp_source *src) {
    const sntp_sampling &s = src->sampling;
    sntp_result *r = &src->result;
    r->sample = s.best;
    r->jitter = sntp_jitter(s.sample_offset.items(), s.sample_error.items(), s.best_sample,
                            s.best.offset);
    r->root_distance =
        src->base == nullptr
            ? sntp_root_distance(s.best.error, s.best.root_delay, s.best.root_dispersion)
            : sntp_root_dist(s.best.root_delay, s.best.delay, s.best.root_dispersion,
                             s.best.precision, s.best.round_trip, r->jitter);
    r->address = src->server.address.item[s.best_index];
    r->samples = s.good_count;
    const sntp_envelope *env = src->envelope;
    bool ok = (src->base == nullptr || sntp_distance_may_vote(r->root_distance, &src->failure)) &&
              (env->check_result == nullptr || env->check_result(src, r, &src->failure));
    src->phase = ok ? sntp_phase::done : sntp_phase::failed;
}

// The attempt is over: its count, and what the sampling does next.
void attempt_end(sntp_source *src) {
    const sntp_envelope *env = src->envelope;
    const sntp_attempt &a = src->attempt;
    if (a.nak && env->after_nak != nullptr && !env->after_nak(src, &src->failure)) {
        src->phase = sntp_phase::failed;
        return;
    }
    bool became_best = false;
    sntp_count_result counted = sntp_sampling_count(&src->sampling, &a, &became_best, &src->failure);
    if (became_best && env->became_best != nullptr)
        env->became_best(src);
    if (counted == sntp_count_result::failed) {
        if (!a.valid && env->reword_ending != nullptr)
            env->reword_ending(src, sntp_ending::too_many, &src->failure);
        src->phase = sntp_phase::failed;
        return;
    }
    src->rate_due = a.slow_down;
    src->done_due = counted == sntp_count_result::done;
    src->move_due = !src->done_due && env->moves && sntp_sampling_may_move(&src->sampling);
    src->phase = sntp_phase::next;
}

// After a kiss RATE at now: the next request waits, twice as long after
// each further one. False (failed) when it would begin after the window.
bool slow_down(sntp_source *src, double now) {
    src->rate_wait_s = src->rate_wait_s > 0 ? 2 * src->rate_wait_s : first_rate_wait_s;
    src->next_request_at = now + src->rate_wait_s;
    if (src->next_request_at <= src->sampling.deadline)
        return true;
    os_failx(&src->failure, "the server asked to slow down (RATE)");
    if (src->envelope->reword_ending != nullptr)
        src->envelope->reword_ending(src, sntp_ending::slow_down, &src->failure);
    src->phase = sntp_phase::failed;
    return false;
}

}  // namespace

void sntp_source_init(sntp_source *src, const char *host, const sntp_envelope *envelope,
                      void *envelope_state, const os_addresses *given, const sntp_base *base,
                      int leap_flag, bool burst) {
    src->host = host;
    src->envelope = envelope;
    src->envelope_state = envelope_state;
    src->given = given;
    src->base = base;
    src->leap_flag = leap_flag;
    src->held_after_begin = base != nullptr && envelope->merges_after_begin;
    src->phase = sntp_phase::begin;
    src->server.address.count = 0;
    src->sampling = sntp_sampling{};
    attempts_afresh(src);
    src->burst = burst || base != nullptr;  // several sources: the extension runs' rules
    (void)std::snprintf(src->label.data(), src->label.size(), "%.255s", host);
}

void sntp_source_begun(sntp_source *src, bool ok) {
    src->phase = !ok                    ? sntp_phase::failed
                 : src->held_after_begin ? sntp_phase::begun
                                         : sntp_phase::start;
}

void sntp_source_go(sntp_source *src) { src->phase = sntp_phase::start; }

void sntp_source_drop(sntp_source *src) { src->phase = sntp_phase::dropped; }

void sntp_source_start(sntp_source *src, std::size_t index, double now, double window_s) {
    sntp_sampling_start(&src->sampling, &src->server, index, src->base != nullptr,
                        src->leap_flag, now, window_s);
    src->sampling.burst = src->burst;
    attempts_afresh(src);
    label_update(src);
    src->phase = sntp_phase::next;
}

void sntp_source_next(sntp_source *src, double now, bool stopped) {
    const sntp_sampling *s = &src->sampling;
    const sntp_envelope *env = src->envelope;
    if (src->rate_due) {
        src->rate_due = false;
        if (!slow_down(src, now))
            return;
    }
    if (src->done_due) {
        finish(src);
        return;
    }
    // Several sources: the others decided the run, or its bound came. In a
    // burst a source that has a valid sample gives its best, however it ends.
    bool keeps = s->burst && s->good_count > 0;
    if (stopped) {
        if (keeps)
            finish(src);
        else {
            os_failx(&src->failure, "not needed: the others agreed first");
            src->phase = sntp_phase::failed;
        }
        return;
    }
    if (now > s->deadline) {
        if (keeps) {
            finish(src);
        } else {
            sntp_source_window_failure(src, &src->failure);
            src->phase = sntp_phase::failed;
        }
        return;
    }
    if (src->next_request_at > 0) {
        double wait_s = src->next_request_at - now;
        src->next_request_at = 0;
        if (wait_s > 0) {
            src->wait_ms = static_cast<std::int64_t>(wait_s * 1000) + 1;
            src->phase = sntp_phase::pause;
            return;
        }
    }
    if (keeps && env->may_send != nullptr && !env->may_send(src)) {
        finish(src);
        return;
    }
    src->phase = env->prepare != nullptr ? sntp_phase::prepare : sntp_phase::send;
}

void sntp_source_prepared(sntp_source *src, bool ok) {
    src->phase = ok ? sntp_phase::send : sntp_phase::failed;
}

bool sntp_source_request(sntp_source *src, double wall, double mono) {
    const sntp_envelope *env = src->envelope;
    src->attempt = sntp_attempt{};
    src->rec = ntp_record{};
    src->rec.version_number = env->version;
    src->rec.mode = 3;
    src->rec.transmit_timestamp = wall;
    src->rec.arrival_time = wall;
    src->request_mono = mono;
    std::array<unsigned char, ntp_packet_size> header{};
    ntp_packet_encode(header, &src->rec);
    if (!env->seal(src, header, src->request, &src->request_len, &src->failure)) {
        src->phase = sntp_phase::failed;
        return false;
    }
    return true;
}

void sntp_source_sent(sntp_source *src, bool sent) {
    if (sent) {
        ntp_stamp stamp{};
        std::memcpy(stamp.data(), src->request.data() + 40, stamp.size());
        std::size_t before = src->stamps.count;
        if (src->stamps.push(stamp))  // a 65th send answers nothing: at most 50 are made
            src->sent_mono[before] = src->request_mono;
        if (src->envelope->sent != nullptr)
            src->envelope->sent(src);
    }
    src->wait_ms = reply_wait(&src->sampling);
    src->phase = sntp_phase::reply;
}

bool sntp_source_datagram(sntp_source *src, std::span<const unsigned char> datagram) {
    const sntp_envelope *env = src->envelope;
    sntp_attempt *a = &src->attempt;
    a->heard = true;
    sntp_reject why = sntp_reject::none;
    switch (env->open(src, datagram, &why)) {
    case sntp_opened::not_ours:
        return false;
    case sntp_opened::nak:
        a->nak = true;  // it cannot be a reply: a genuine one may follow
        return false;
    case sntp_opened::rejected:
        if (const char *text = sntp_reject_text(why))
            os_warnx("%s", text);
        attempt_end(src);
        return false;
    case sntp_opened::reply:
        break;
    }
    a->nak = false;
    if (env->judge == nullptr)
        return true;
    sntp_header_verdict v = env->judge(src, datagram.first<ntp_packet_size>());
    if (v.rule == sntp_header_rule::refuse) {
        os_failx(&src->failure, "%s", v.text.data());
        src->phase = sntp_phase::failed;
        return false;
    }
    if (v.rule != sntp_header_rule::accept) {
        os_warnx("%s", v.text.data());
        a->slow_down = v.rule == sntp_header_rule::slow_down;
        attempt_end(src);
        return false;
    }
    return true;
}

void sntp_source_reply(sntp_source *src, std::span<const unsigned char> datagram,
                       sntp_arrival *at) {
    sntp_attempt *a = &src->attempt;
    ntp_packet_decode_at(&src->rec, datagram.first<ntp_packet_size>(), at->wall);
    sntp_arrival_from_stamp(&src->rec, at);
    sntp_reject why = sntp_judge_record(&src->rec, datagram.data() + 24, &src->stamps,
                                        src->envelope->rules, &a->sample.offset,
                                        &a->sample.error);
    if (const char *text = sntp_reject_text(why))
        os_warnx("%s", text);
    a->valid = why == sntp_reject::none;
    if (!take_sample(src, at->mono, a, &src->failure)) {
        src->phase = sntp_phase::failed;
        return;
    }
    attempt_end(src);
}

void sntp_source_expired(sntp_source *src) { attempt_end(src); }

void sntp_source_moved(sntp_source *src, std::size_t index) {
    src->move_due = false;
    sntp_sampling *s = &src->sampling;
    if (index == s->index)
        return;
    s->index = index;
    s->silent = 0;
    s->moved++;
    src->stamps.count = 0;
    label_update(src);
}

void sntp_source_set_server(sntp_source *src, const os_server *server) {
    if (src->phase == sntp_phase::begin) {
        src->server = *server;
        return;
    }
    // A new session reached another server: asked from its first address.
    const os_address *now = sntp_source_asked(src);
    const os_address &then = server->address.item[0];
    if (now != nullptr && then.len == now->len && os_same_address(&then.addr, then.len, now))
        return;
    src->server = *server;
    src->sampling.index = 0;
    src->sampling.moved++;
    src->stamps.count = 0;
    label_update(src);
}

const os_address *sntp_source_asked(const sntp_source *src) {
    return src->server.address.count > src->sampling.index
               ? &src->server.address.item[src->sampling.index]
               : nullptr;
}

void sntp_source_label(sntp_source *src, const os_address *a) {
    sntp_source_relabel(src, src->host, a);
}

void sntp_source_relabel(sntp_source *src, const char *host, const os_address *a) {
    sntp_label_text(host, a, src->label.data(), src->label.size());
}

void sntp_label_text(const char *host, const os_address *a, char *out, std::size_t size) {
    char address[proto_address_text_size] = "?";
    if (a != nullptr)
        os_address_text(a, address, sizeof address);
    (void)std::snprintf(out, size, PROTO_LABEL_FORMAT, host, address);
}

bool sntp_source_outcome(const sntp_source *src, sntp_result *out, os_failure *f) {
    if (src->phase != sntp_phase::done) {
        *f = src->failure;
        return false;
    }
    *out = src->result;
    return true;
}

void sntp_source_prepare_leaps(const sntp_source *src) {
    if (src->leap_flag)
        (void)leap_table_prepare();  // without a table the readings stay uncorrected
}

void sntp_source_window_failure(sntp_source *src, os_failure *f) {
    os_failx(f, "Not enough valid responses received in time");
    if (src->envelope->reword_ending != nullptr)
        src->envelope->reword_ending(src, sntp_ending::window, f);
}

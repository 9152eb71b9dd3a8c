// sntp.h: the SNTP engine. The 48-byte packet and its record, the clock in
// NTP seconds (double, since 1900-01-01 00:00:00 UTC), each source's
// sampling as a machine inside an envelope (plain SNTP, here, or another
// that seals its requests and opens its replies: NTS, beside this module),
// and the one loop that drives every source of a run.
#pragma once

#include "os/os.h"
#include "protocol/protocol.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <sys/time.h>

// Seconds from 1900-01-01 to 1970-01-01; every clock reading passes it.
constexpr double ntp_epoch_offset = proto_ntp_epoch_offset;
constexpr std::size_t ntp_packet_size = 48;
// A request and the reply it draws each stay within the UDP payload that
// IPv6's minimum MTU carries (1280 less the IPv6 and UDP headers); a reply
// up to 1280 bytes is still read.
constexpr std::size_t sntp_max_datagram = 1232;
constexpr std::size_t sntp_max_receive = 1281;

// A decoded NTP packet; every timestamp in NTP seconds.
struct ntp_record {
    std::uint8_t leap_indicator;
    std::uint8_t version_number;
    std::uint8_t mode;            // 3 client, 4 server
    std::uint8_t stratum;         // raw packet bytes
    std::uint8_t poll_interval;
    std::uint8_t precision;
    double root_delay;            // seconds
    double root_dispersion;       // seconds
    std::uint32_t reference_id;   // a kiss code's four letters when stratum is 0
    double reference_timestamp;
    double originate_timestamp;
    double receive_timestamp;
    double transmit_timestamp;
    double arrival_time;          // local clock when filled; never on the wire
};

using ntp_stamp = std::array<unsigned char, 8>;

// Transmit stamps (packet bytes 40..47) of the requests sent to the address
// being asked: a reply counts only if its originate stamp is one of them.
using sntp_sent_stamps = fixed_list<ntp_stamp, 64>;  // a query makes at most 50 attempts

// The host clock plus epoch_offset, less the leap seconds before it when
// leap_flag, into *t. False with *f "Could not get local time of day" and
// the system's reason when the clock cannot be read.
[[nodiscard]] bool ntp_clock_now(double epoch_offset, int leap_flag, double *t, os_failure *f);
// *adjustment from offset, then *new_time = host clock + offset, normalised
// once. False with *f when the clock cannot be read.
[[nodiscard]] bool ntp_offset_to_timeval(double offset, timeval *new_time, timeval *adjustment,
                                         os_failure *f);

// Fills *rec as a client request (version 3, mode 3) stamped with the clock.
// False with *f when the clock cannot be read.
[[nodiscard]] bool ntp_request_init(ntp_record *rec, int leap_flag, os_failure *f);
// Writes *rec as the 48-byte packet: bytes 0..3 and the three timestamps in
// bytes 24..47, the rest zero. Cannot fail.
void ntp_packet_encode(std::span<unsigned char, ntp_packet_size> out, const ntp_record *rec);
// Overwrites every field of *rec from the 48 bytes of in and stamps
// arrival_time with the clock. False with *f when the clock cannot be read.
[[nodiscard]] bool ntp_packet_decode(ntp_record *rec, std::span<const unsigned char, ntp_packet_size> in,
                                     int leap_flag, os_failure *f);
// The same with an arrival time read before.
void ntp_packet_decode_at(ntp_record *rec, std::span<const unsigned char, ntp_packet_size> in,
                          double arrival_time);
// The 32.32 form of one timestamp: NTP seconds below 2^32 (era 0) as they
// are, from 2^32 to 2^33 (era 1) less 2^32; 2^33 and more give eight 0xFF.
[[nodiscard]] ntp_stamp ntp_timestamp_encode(double value);
// A 32.32 timestamp in NTP seconds: top bit set, era 0 (1968-2036); top bit
// clear, era 1 (2036-2104); all zero, 0.
[[nodiscard]] double ntp_timestamp_decode(std::span<const unsigned char, 8> in);

// Why a reply is rejected; sntp_reject_text gives each its warning.
enum class sntp_reject { none, size, version, mode, incomprehensible, unanswered };
// The warning of a rejection, or null for one that is silent (none, and a
// reply that answers none of the requests).
[[nodiscard]] const char *sntp_reject_text(sntp_reject r);
// Which plausibility rules a reply is judged by: the plain ones, or those
// that take a zero reference timestamp, as a server without upstream
// (orphan mode) sends, from a server that authenticates itself.
enum class sntp_rules { plain, zero_reference };
// The size rule of a plain reply: 48 to 68 bytes.
[[nodiscard]] sntp_reject sntp_judge_size(std::size_t n);
// The judging of a decoded reply (*rec, its originate stamp at originate):
// version, mode, plausibility by rules, then the answer to one of *sent.
// none with *offset and *error (seconds); else both untouched.
[[nodiscard]] sntp_reject sntp_judge_record(const ntp_record *rec, const unsigned char *originate,
                                            const sntp_sent_stamps *sent, sntp_rules rules,
                                            double *offset, double *error);

// When a reply came: the reading after receipt (NTP seconds) and, with
// several sources, the monotonic clock (seconds); the age of the kernel's
// receive stamp at each reading (seconds, -1 without a stamp).
struct sntp_arrival {
    double wall;
    double mono;
    double wall_age = -1;
    double mono_age = -1;
    bool stamped;
    timespec stamp;  // the kernel's receive time, on CLOCK_REALTIME
};
// The seconds since the kernel's stamp, on the kernel's clock; -1 when
// there is none, or it lies ahead.
[[nodiscard]] double sntp_stamp_age(bool stamped, const timespec *stamp);
// The arrival of *rec (decoded at at->wall) moved back to the kernel's
// stamp, and at->mono with it, when the stamp lies after the request's
// transmit reading; else both readings stand.
void sntp_arrival_from_stamp(ntp_record *rec, sntp_arrival *at);

// The clock of a run of several sources, read at its start: each sample is
// carried on the monotonic clock from it, so that a step of the wall clock
// during the run changes nothing.
struct sntp_base {
    double wall;  // NTP seconds
    double mono;  // monotonic seconds, read together with wall
};

// One valid sample, from the attempt that took it to the source's result.
struct sntp_sample {
    double offset;         // seconds, server minus local clock
    double error;          // the sample's error bound, seconds
    double transmit;       // the server's transmit timestamp, NTP seconds
    double root_delay;     // seconds, of the reply
    double root_dispersion;
    double base_offset;    // several sources: the offset carried to the run's base
    double round_trip;     // T4 - T1, seconds
    double delay;          // the round trip less the server's hold, seconds
    int precision;         // the server's, log2 seconds
    std::uint8_t stratum;
};

// The sampling of one source: its window, its counts, its best sample, and
// the address being asked.
struct sntp_sampling {
    bool monotonic;        // the window on the monotonic clock (several sources)
    int leap_flag;         // the clock readings less the leap seconds
    double deadline;       // NTP seconds, or monotonic seconds
    int good_count;
    int bad_count;
    sntp_sample best;      // offset 0 and bound 3600 s before the first
    std::size_t best_index;  // the address that gave the best sample
    // The rules of the extension runs (several sources, NTS, a burst):
    // the sample of least delay among at most 4, a window that keeps what
    // it measured, the wait after the shortest round trip.
    bool burst;
    double least_round_trip;      // of the valid samples so far, seconds
    fixed_list<double, 25> sample_offset;  // each valid sample's offset and bound
    fixed_list<double, 25> sample_error;
    std::size_t best_sample;      // the best's place in those
    const os_server *server;
    std::size_t index;     // the address being asked
    unsigned moved;        // counts each change of the address asked
    bool heard;            // it has sent something back
    int silent;            // attempts in a row without a datagram from it
};
// What one attempt gave.
struct sntp_attempt {
    bool valid;            // a sample: sample set
    sntp_sample sample;
    bool heard;            // a datagram came from the address asked
    bool slow_down;        // the server's kiss RATE, which its envelope judged
    bool nak;              // the envelope opened a negative answer and no reply
};
// Starts the sampling of *server at the address index (the first whose
// family the system can open) and its window of window_s from now, on the
// window's clock (monotonic when monotonic).
void sntp_sampling_start(sntp_sampling *s, const os_server *server, std::size_t index,
                         bool monotonic, int leap_flag, double now, double window_s);
enum class sntp_count_result { more, done, failed };
// Counts one attempt: done at the error goal or after 25 samples (a
// burst: a bound within 1 ms, or 4 samples); failed, with *f, on too many
// failures or inconsistent samples. *became_best when the attempt's sample
// is now the best: the least bound (a burst: the least delay), the earlier
// of equals.
[[nodiscard]] sntp_count_result sntp_sampling_count(sntp_sampling *s, const sntp_attempt *a,
                                                    bool *became_best, os_failure *f);
// True when the next attempt asks the next address: 3 silent attempts, and
// the address has sent nothing back and is not the last.
[[nodiscard]] bool sntp_sampling_may_move(const sntp_sampling *s);

// What a source gives when its sampling ends well: its best sample.
struct sntp_result {
    sntp_sample sample;
    // Alone: error plus half the root delay plus the root dispersion. With
    // several sources, RFC 5905's root_dist(): max(0.01 s, root delay +
    // delay) / 2 + root dispersion + dispersion + jitter, the dispersion the
    // server's precision, the readings' resolution and 15 ppm of the round
    // trip.
    double root_distance;
    double jitter;         // RMS from offset of the other samples that hold it; 0 for one
    os_address address;    // the address that answered
    int samples;           // valid samples taken
};

struct sntp_source;

// What an envelope makes of one datagram from the address asked.
enum class sntp_opened { not_ours, nak, rejected, reply };
// The envelope's own rules for the header of a reply it opened.
enum class sntp_header_rule { accept, reject, slow_down, refuse };
struct sntp_header_verdict {
    sntp_header_rule rule;
    std::array<char, 160> text;  // the warning (reject, slow_down) or the failure (refuse)
};
// Why a source's sampling ended without a sample, for the envelope to say:
// its window passed, too many attempts failed, or a kiss RATE asked for a
// wait beyond the window.
enum class sntp_ending { window, too_many, slow_down };

// The envelope a source's requests and replies travel in: how the engine
// begins the source, seals each request and opens each reply, and what it
// asks of it between attempts and at the end. A function may be null where
// the envelope has nothing to do. The engine knows no envelope but plain
// SNTP's; another is one more of these.
struct sntp_envelope {
    // The source's NTP server (sntp_source_set_server) and its label: a
    // look-up, the addresses given, a key establishment. False with *f.
    bool (*begin)(sntp_source *src, os_failure *f);
    // Before each attempt: what the envelope needs first (a new session).
    bool (*prepare)(sntp_source *src, os_failure *f);
    // Whether begin (beginning) or prepare may wait on the network for this
    // source now, so that a run of several does it in a thread of its own.
    bool (*blocks)(const sntp_source *src, bool beginning);
    // The request of one attempt, from its 48-byte header, into out; its
    // length into *len. False with *f.
    bool (*seal)(sntp_source *src, std::span<const unsigned char, ntp_packet_size> header,
                 std::span<unsigned char, sntp_max_datagram> out, std::size_t *len,
                 os_failure *f);
    // The request just sealed went out.
    void (*sent)(sntp_source *src);
    // One datagram from the address asked: not ours, a negative answer
    // that cannot be a reply (NTS's crypto-NAK), one rejected (*why, with
    // its warning), or a reply whose header is its first 48 bytes.
    sntp_opened (*open)(sntp_source *src, std::span<const unsigned char> datagram,
                        sntp_reject *why);
    // Its rules for a reply's header, before the sampling rules; null: none.
    sntp_header_verdict (*judge)(sntp_source *src,
                                 std::span<const unsigned char, ntp_packet_size> header);
    // After an attempt that drew a negative answer and no reply. False with *f.
    bool (*after_nak)(sntp_source *src, os_failure *f);
    // The attempt's sample is now the source's best.
    void (*became_best)(sntp_source *src);
    // The failure an ending without a sample gives (*f, formed by the
    // engine), which the envelope may put in its own words.
    void (*reword_ending)(sntp_source *src, sntp_ending why, os_failure *f);
    // After the sampling, the best sample in *r: checks of its own. False with *f.
    bool (*check_result)(sntp_source *src, const sntp_result *r, os_failure *f);
    // Whether a run of several merges its sources only after begin (the
    // NTP server is known then: a key establishment names it).
    bool merges_after_begin;
    // The stack a thread of its own needs for begin or prepare, bytes.
    std::size_t helper_stack;
    sntp_rules rules;
    std::uint8_t version;      // of its requests
    std::size_t receive_size;  // the most of a datagram read, one more than it accepts
    // The attempt ends with the first datagram, and a signal starts the
    // wait again in full; else a datagram not ours is dropped and the wait
    // goes on to its deadline.
    bool one_datagram;
    // A reply's arrival is read when it is received, before it is opened
    // (an envelope that decrypts); else when it is decoded.
    bool arrival_first;
    // Whether its header rules judged stratum and leap (several sources
    // need not judge them again).
    bool judges_header;
    // Moves to the next address after silent attempts; else it stays with
    // the address its session gave.
    bool moves;
    // Whether another request may go out (a server that allows one a run),
    // or null for always: when not, a source with a sample ends with it.
    bool (*may_send)(const sntp_source *src);
};

// Plain SNTP: 48-byte requests, replies judged by the plain rules alone.
extern const sntp_envelope sntp_plain;

// Where a source stands, which says what its driver does next.
enum class sntp_phase {
    begin,    // the envelope's begin is due (it may block)
    begun,    // begun; its owner says go on (sntp_source_go) or drop it
    start,    // its sampling starts: a socket for its first address
    next,     // between attempts: sntp_source_next, at the window's clock
    prepare,  // the envelope's prepare is due (it may block)
    send,     // a request is due: sntp_source_request, then sntp_source_sent
    reply,    // a reply is awaited for wait_ms: sntp_source_datagram, sntp_source_expired
    pause,    // after a RATE: nothing for wait_ms, then next
    done,     // ended with result
    failed,   // ended with failure
    dropped,  // its owner counts it as another source
};

// One source: a server and the envelope it is asked in, with all the state
// of its query: a machine fed requests' send times, datagrams with their
// arrival and the ends of its waits, which answers with what it needs next
// (phase). It opens, reads and waits on nothing itself; the engine's loop
// (sntp_loop) drives it. sntp_source_init sets what needs a value.
struct sntp_source {
    const char *host;
    const sntp_envelope *envelope;
    void *envelope_state;          // the envelope's own per-source state, or null
    const os_addresses *given;     // addresses looked up before (a pool's one), or null
    const sntp_base *base;         // several sources: the run's clock base; null alone
    int leap_flag;                 // the clock readings less the leap seconds
    bool burst;                    // the extension runs' rules (sntp_sampling's burst)
    bool held_after_begin;         // its owner looks at it once begun (phase begun)
    sntp_phase phase;
    os_server server;              // the NTP server's addresses
    sntp_sampling sampling;
    sntp_attempt attempt;          // the attempt going on
    ntp_record rec;
    sntp_sent_stamps stamps;
    std::array<double, 64> sent_mono;  // several sources: the monotonic clock at each send
    double rate_wait_s;            // the wait after the last kiss RATE, or 0
    double next_request_at;        // after a RATE, on the window's clock; 0 for at once
    bool rate_due;                 // the attempt drew a RATE: the next one waits
    bool done_due;                 // the attempt ended the sampling
    bool move_due;                 // the next attempt asks the next address
    double request_mono;           // several sources: the monotonic clock of the request
    std::int64_t wait_ms;          // of the reply awaited, or of the pause
    std::array<unsigned char, sntp_max_datagram> request;
    std::size_t request_len;
    std::array<char, 320> label;   // "<host> (<address>)", for its warnings
    sntp_result result;            // phase done
    os_failure failure;            // phase failed
};
// Several sources (base given) take the extension runs' rules, and one
// whose envelope merges after begin is held for its owner once begun;
// burst gives one source alone those rules too.
void sntp_source_init(sntp_source *src, const char *host, const sntp_envelope *envelope,
                      void *envelope_state, const os_addresses *given, const sntp_base *base,
                      int leap_flag, bool burst = false);
// How its query ended, once ended: true with its result in *out, false
// with its failure in *f.
[[nodiscard]] bool sntp_source_outcome(const sntp_source *src, sntp_result *out, os_failure *f);
// Its label from now on: "<host> (<address>)" at *a, or "<host> (?)" for null.
void sntp_source_relabel(sntp_source *src, const char *host, const os_address *a);
// That text of a label, into out.
void sntp_label_text(const char *host, const os_address *a, char *out, std::size_t size);

// The machine's steps, for the loop. Between attempts, at now on the
// window's clock, with stopped when the run no longer needs the source:
// ends it (done, failed), pauses it, or asks for prepare or a request.
void sntp_source_next(sntp_source *src, double now, bool stopped);
// The envelope's prepare ended (ok, else failure set): a request is due.
void sntp_source_prepared(sntp_source *src, bool ok);
// The request of this attempt, stamped with the wall clock (NTP seconds)
// and with several sources the monotonic one, into src->request. False:
// failed.
[[nodiscard]] bool sntp_source_request(sntp_source *src, double wall, double mono);
// The request went out (sent) or not: its stamp is kept, and a reply is
// awaited for wait_ms (a lost send still waits).
void sntp_source_sent(sntp_source *src, bool sent);
// The sampling starts at the address index of its server, its window of
// window_s from now on the window's clock.
void sntp_source_start(sntp_source *src, std::size_t index, double now, double window_s);
// A datagram from the address asked, opened by the envelope: true when it
// is a reply its rules accept, whose arrival (read now, unless the
// envelope reads it first) sntp_source_reply takes; else the attempt went
// on waiting, ended or failed.
[[nodiscard]] bool sntp_source_datagram(sntp_source *src, std::span<const unsigned char> datagram);
// That reply, which came at *at: its sample, and the attempt ends.
void sntp_source_reply(sntp_source *src, std::span<const unsigned char> datagram,
                       sntp_arrival *at);
// The wait of the attempt ended without a reply (its time passed, the run
// stopped, a datagram from elsewhere ended it, a receive failed).
void sntp_source_expired(sntp_source *src);
// The address asked moved to index (after sntp_sampling_may_move, or to
// stay where it was: the socket of the next could not be had).
void sntp_source_moved(sntp_source *src, std::size_t index);
// The envelope's begin ended (ok, else failure set).
void sntp_source_begun(sntp_source *src, bool ok);
// Its owner's word after phase begun: go on, or it counts as another.
void sntp_source_go(sntp_source *src);
void sntp_source_drop(sntp_source *src);
// For envelopes and tests: the NTP server is *server, its first address
// asked first, with fresh stamps and its label; a source not yet started
// is begun with it.
void sntp_source_set_server(sntp_source *src, const os_server *server);
// The address being asked, or null before the server is known.
[[nodiscard]] const os_address *sntp_source_asked(const sntp_source *src);

// Asks one source from its phase on the calling thread: its envelope's
// beginning, its sampling within the 15 s window, and its envelope's
// checks. True with *out; false with *f, the text a query of this one
// source ends with.
[[nodiscard]] bool sntp_source_query(sntp_source *src, sntp_result *out, os_failure *f);

// For envelopes: the label "<host> (<address>)" at the address *a.
void sntp_source_label(sntp_source *src, const os_address *a);
// For envelopes: with the leap flag, the leap-second table is loaded after
// the look-ups (without it the readings stay uncorrected).
void sntp_source_prepare_leaps(const sntp_source *src);
// For envelopes: the seconds left of the source's window (0 once it passed).
// False with *f when the clock cannot be read.
[[nodiscard]] bool sntp_source_window_left(const sntp_source *src, double *left_s,
                                           os_failure *f);
// For envelopes: the failure of a window that ended, in the envelope's words.
void sntp_source_window_failure(sntp_source *src, os_failure *f);

// The loop that drives sources on the calling thread: one poll over every
// source's socket, each with its own deadline. A step that may block
// (sntp_envelope's blocks) runs in a thread of its own when helpers is set
// and a thread can be had, else on the calling thread; such a thread
// touches only its source, and wakes the loop through os_notice.
constexpr std::size_t sntp_loop_max = 8;
struct sntp_loop_entry {
    sntp_source *src;
    os_held *held;          // its lines, held for its owner; null: at once
    int sock;               // for the address asked, or -1
    unsigned sock_moved;    // the sampling's moved count it was opened at
    std::int64_t deadline;  // of its reply wait or pause, monotonic milliseconds
    pthread_t helper;
    int helping;            // 0 none, 1 a thread runs its step, 2 that thread ended
    bool helper_beginning;  // the step is begin, else prepare
    bool helper_ok;
    bool told;              // its owner has been told of its phase
};
struct sntp_loop {
    fixed_list<sntp_loop_entry, sntp_loop_max> entry;
    bool helpers;
};
// What the loop tells its owner.
enum class sntp_news { begun, ended, notice, time, idle };
struct sntp_loop_event {
    sntp_news news;
    sntp_source *src;  // begun, ended
};
// Adds a source, whose lines go into *held (null: at once). False when the
// loop is full.
bool sntp_loop_add(sntp_loop *l, sntp_source *src, os_held *held);
// Drives every source until one is begun (held_after_begin) or ended, a
// helper thread or a look-up gave notice (os_notice), until (monotonic
// milliseconds, -1: none) or the run's stop came (time), or nothing is
// left to drive (idle).
[[nodiscard]] sntp_loop_event sntp_loop_run(sntp_loop *l, std::int64_t until);

// The largest root distance of a server that may vote (RFC 5905's MAXDIST).
constexpr double sntp_max_root_distance_s = 1.5;
// A sample's root distance: its error bound, which holds the round trip,
// plus half the server's root delay plus its root dispersion (seconds).
[[nodiscard]] constexpr double sntp_root_distance(double error, double root_delay,
                                                  double root_dispersion) {
    return error + root_delay / 2 + root_dispersion;
}
// Several sources: true when the server of a valid reply may vote. False
// with *f when it says it has no time to give: a kiss (stratum 0), leap
// indicator 3, stratum 16 or more (unless its envelope judged those
// before). Judged on every reply.
[[nodiscard]] bool sntp_header_may_vote(const ntp_record *rec, bool judged_before,
                                        os_failure *f);
// And false with *f when a source's result has a root distance above
// sntp_max_root_distance_s. Judged on the result.
[[nodiscard]] bool sntp_distance_may_vote(double root_distance, os_failure *f);
// RFC 5905's root distance of a result (see sntp_result).
[[nodiscard]] double sntp_root_dist(double root_delay, double delay, double root_dispersion,
                                    int precision, double round_trip, double jitter);
// The jitter of a result at offset: the RMS difference from it of the
// samples whose own interval (offset ± bound) holds it, but the result's
// own (at index best); 0 when there is none.
[[nodiscard]] double sntp_jitter(std::span<const double> offsets, std::span<const double> errors,
                                 std::size_t best, double offset);
// The four letters of a kiss code, each byte outside printable ASCII as '?'.
[[nodiscard]] std::array<char, 5> sntp_kiss_code(std::uint32_t reference_id);
// How far the wall clock (NTP seconds) has been stepped against the
// monotonic clock since the base was read; a difference within reading
// noise (50 us) is none.
[[nodiscard]] double sntp_clock_step(double wall, double mono, const sntp_base *base);

// For tests: the system clock's seconds (after any leap correction) and
// microseconds as seconds since epoch_offset before 1970, summed in long double.
[[nodiscard]] double ntp_seconds_from_host(std::uint64_t seconds_since_1970, std::int64_t usec,
                                           double epoch_offset);
// For tests: the floor of offset in seconds and the truncated fraction in
// microseconds (0..999999) into *adjustment.
void ntp_offset_to_adjustment(double offset, timeval *adjustment);

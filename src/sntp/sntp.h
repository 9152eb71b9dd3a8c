// sntp.h: SNTP client. The 48-byte packet and its record, the clock in NTP
// seconds (double, since 1900-01-01 00:00:00 UTC), and the sampling loop of
// one source, plain or in NTS's envelope.
#pragma once

#include "host/host.h"
#include "nts/nts.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/time.h>

// Seconds from 1900-01-01 to 1970-01-01; every clock reading passes it.
constexpr double ntp_epoch_offset = 2208988800.0;
constexpr std::size_t ntp_packet_size = 48;

// Nonzero: clock readings go through the leap-second table. Set by sntp_query.
extern int leap_correction_enabled;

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

// The host clock plus epoch_offset, leap-corrected when leap_correction_enabled.
// Ends the process with status 1 if the clock cannot be read.
[[nodiscard]] double ntp_clock_now(double epoch_offset);
// *adjustment from offset, then *new_time = host clock + offset, normalised
// once. Ends the process with status 1 if the clock cannot be read.
void ntp_offset_to_timeval(double offset, timeval *new_time, timeval *adjustment);

// Fills *rec as a client request (version 3, mode 3) stamped with the clock.
void ntp_request_init(ntp_record *rec);
// Writes *rec as the 48-byte packet: bytes 0..3 and the three timestamps in
// bytes 24..47, the rest zero. Cannot fail.
void ntp_packet_encode(std::span<unsigned char, ntp_packet_size> out, const ntp_record *rec);
// Overwrites every field of *rec from the 48 bytes of in and stamps
// arrival_time with the clock.
void ntp_packet_decode(ntp_record *rec, std::span<const unsigned char, ntp_packet_size> in);
// The same with an arrival time read before (an NTS reply's, read before it
// was decrypted).
void ntp_packet_decode_at(ntp_record *rec, std::span<const unsigned char, ntp_packet_size> in,
                          double arrival_time);
// The 32.32 form of one timestamp: NTP seconds below 2^32 (era 0) as they
// are, from 2^32 to 2^33 (era 1) less 2^32; 2^33 and more give eight 0xFF.
[[nodiscard]] ntp_stamp ntp_timestamp_encode(double value);
// A 32.32 timestamp in NTP seconds: top bit set, era 0 (1968-2036); top bit
// clear, era 1 (2036-2104); all zero, 0.
[[nodiscard]] double ntp_timestamp_decode(std::span<const unsigned char, 8> in);

// Sends packet (the 48-byte header and whatever follows it) to *server on
// sock and records its transmit stamp in *sent. True: sent. False: the send
// failed, after its two diagnostic lines (labelled and together in a thread
// that asks one of several sources).
[[nodiscard]] bool sntp_send_packet(int sock, const host_address *server,
                                    std::span<const unsigned char> packet, sntp_sent_stamps *sent);
// Judges n received bytes from the server: size, version, mode, plausibility
// (each with its warning), then whether they answer one of *sent (silently).
// True: valid, *offset and *error set (seconds). False: rejected, both untouched.
[[nodiscard]] bool sntp_judge_reply(ntp_record *rec, const unsigned char *in, std::size_t n,
                                    const sntp_sent_stamps *sent, double *offset, double *error);
// Which plausibility rules a reply is judged by. NTS accepts a zero
// reference timestamp: a server without upstream (orphan mode) sends one.
enum class sntp_rules { plain, nts };
// The judging of a decoded reply (*rec, its originate stamp at originate):
// version, mode, plausibility by rules, then the answer to one of *sent.
[[nodiscard]] bool sntp_judge_record(const ntp_record *rec, const unsigned char *originate,
                                     const sntp_sent_stamps *sent, sntp_rules rules,
                                     double *offset, double *error);

// The clock of a run of several sources, read at its start: each sample is
// carried on the monotonic clock from it, so that a step of the wall clock
// during the run changes nothing.
struct sntp_base {
    double wall;  // NTP seconds
    double mono;  // monotonic seconds, read together with wall
};

// The sampling of one source: its window, its counts, its best sample, and
// the address being asked with its socket.
struct sntp_sampling {
    bool monotonic;        // the window on the monotonic clock (several sources)
    double deadline;       // NTP seconds, or monotonic seconds
    int good_count;
    int bad_count;
    double best_offset;    // seconds
    double best_error;     // seconds
    double best_transmit;  // the best sample's transmit timestamp, NTP seconds
    double best_root_delay;       // seconds, of the best sample's reply
    double best_root_dispersion;  // seconds
    double best_base_offset;      // the best offset carried to the run's base
    std::uint8_t best_stratum;
    std::size_t best_index;  // the address that gave the best sample
    const host_server *server;
    std::size_t index;     // the address being asked
    int sock;              // its datagram socket
    bool heard;            // it has sent something back
    int silent;            // attempts in a row without a datagram from it
};
// What one attempt gave.
struct sntp_attempt {
    bool valid;            // a sample: offset, error, transmit and stratum set
    double offset;
    double error;
    double transmit;
    double root_delay;
    double root_dispersion;
    double base_offset;    // several sources: the offset carried to the run's base
    std::uint8_t stratum;
    bool heard;            // a datagram came from the address asked
    bool slow_down;        // NTS: an authenticated kiss RATE
};
// Opens a socket for the first address whose family the host can open and
// starts the 15 s window (shorter when the run's bound ends first), on the
// monotonic clock when monotonic. False with *f when no address gets a socket.
[[nodiscard]] bool sntp_sampling_start(sntp_sampling *s, const host_server *server,
                                       bool monotonic, host_failure *f);
// At the start of an attempt: false once the window has passed.
[[nodiscard]] bool sntp_sampling_in_window(const sntp_sampling *s);
enum class sntp_count_result { more, done, failed };
// Counts one attempt: done at the error goal or after 25 samples; failed,
// with *f, on too many failures or inconsistent samples. *became_best when
// the attempt's sample is now the best.
[[nodiscard]] sntp_count_result sntp_sampling_count(sntp_sampling *s, const sntp_attempt *a,
                                                    bool *became_best, host_failure *f);
// Moves to the next address after 3 silent attempts, unless the address has
// sent something back or is the last. True when it moved.
[[nodiscard]] bool sntp_sampling_next_address(sntp_sampling *s);

enum class sntp_kind { plain, nts };

// What a source gives when its sampling ends well: its best sample.
struct sntp_result {
    double offset;         // seconds, server minus local clock
    double error;          // the sample's error bound, seconds
    double root_distance;  // error plus half the root delay plus the root dispersion
    double base_offset;    // several sources: the offset carried to the run's base
    double transmit;       // the server's transmit timestamp, NTP seconds
    std::uint8_t stratum;
    host_address address;  // the address that answered
    int samples;           // valid samples taken
};

// One source: a server and the protocol it is asked by, with all the state
// of its query, so that several can be asked at once, each in a thread of
// its own. sntp_source_init sets what needs a value.
struct sntp_source {
    const char *host;
    sntp_kind kind;
    nts_client *nts;               // kind nts: the source's NTS state
    const host_addresses *given;   // addresses looked up before (a pool's one), or null
    const sntp_base *base;         // several sources: the run's clock base; null alone
    host_server server;            // the NTP server's addresses
    sntp_sampling sampling;
    ntp_record rec;
    sntp_sent_stamps stamps;
    std::array<double, 64> sent_mono;  // several sources: the monotonic clock at each send
    nts_path best_path;            // kind nts: the chain of the best sample's session
    bool last_nak;                 // kind nts: the last attempt drew a crypto-NAK only
    double rate_wait_s;            // kind nts: the wait after the last RATE, or 0
    double next_request_at;        // kind nts: on the window's clock; 0 for at once
    std::array<char, 320> label;   // "<host> (<address>)", for its warnings
};
void sntp_source_init(sntp_source *src, const char *host, sntp_kind kind, nts_client *nts,
                      const host_addresses *given, const sntp_base *base);
// Asks the source: its look-ups, its key establishment (NTS), its sampling
// within the 15 s window, and (NTS) the check of the certificates' dates
// against the authenticated time. True with *out; false with *f, the text a
// query of this one source ends with. The same as sntp_source_begin, then
// sntp_source_finish.
[[nodiscard]] bool sntp_source_query(sntp_source *src, sntp_result *out, host_failure *f);
// The first part: the look-ups and (NTS) the key establishment, up to the
// NTP server in src->server.
[[nodiscard]] bool sntp_source_begin(sntp_source *src, host_failure *f);
// The rest: the sampling and (NTS) the check of the dates.
[[nodiscard]] bool sntp_source_finish(sntp_source *src, sntp_result *out, host_failure *f);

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
// indicator 3, stratum 16 or more (plain replies; NTS has judged those
// before), or a root distance above sntp_max_root_distance_s.
[[nodiscard]] bool sntp_may_vote(const ntp_record *rec, double root_distance, bool judged_before,
                                 host_failure *f);
// The four letters of a kiss code, each byte outside printable ASCII as '?'.
[[nodiscard]] std::array<char, 5> sntp_kiss_code(std::uint32_t reference_id);
// How far the wall clock (NTP seconds) has been stepped against the
// monotonic clock since the base was read; a difference within reading
// noise (50 us) is none.
[[nodiscard]] double sntp_clock_step(double wall, double mono, const sntp_base *base);

// Asks host by SNTP and fills *new_time and *adjustment, and *details when
// given. Returns only on success: every failure ends the process with status 1.
void sntp_query(const char *host, timeval *new_time, timeval *adjustment, int leap_flag,
                sntp_result *details = nullptr);

// For tests: the host clock's seconds (after any leap correction) and
// microseconds as seconds since epoch_offset before 1970, summed in long double.
[[nodiscard]] double ntp_seconds_from_host(std::uint64_t seconds_since_1970, std::int64_t usec,
                                           double epoch_offset);
// For tests: the floor of offset in seconds and the truncated fraction in
// microseconds (0..999999) into *adjustment.
void ntp_offset_to_adjustment(double offset, timeval *adjustment);
// For tests: sends *rec as a 48-byte request to *server on sock and records its
// transmit stamp in *sent. 0: sent. 1: the send failed, after its two lines.
[[nodiscard]] int sntp_send_request(int sock, const host_address *server, const ntp_record *rec,
                                    sntp_sent_stamps *sent);
// For tests: waits up to 0.6 s for one datagram on sock; *heard is set when
// it came from *server, and the datagram is judged. 0: valid sample in
// *offset and *error. 1: any failure, both untouched. *arrival_mono, when
// given, gets the monotonic clock at the datagram's receipt.
[[nodiscard]] int sntp_receive_reply(int sock, const host_address *server, ntp_record *rec,
                                     const sntp_sent_stamps *sent, double *offset,
                                     double *error, bool *heard, double *arrival_mono = nullptr);
// For tests: the sampling loop of src over the addresses in src->server
// (looked up before). True with the best sample in *out, false with *f.
[[nodiscard]] bool sntp_sample(sntp_source *src, sntp_result *out, host_failure *f);

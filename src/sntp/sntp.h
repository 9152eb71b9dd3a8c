// sntp.h: SNTP client. The 48-byte packet and its record, the clock in NTP
// seconds (double, since 1900-01-01 00:00:00 UTC), one sampling query.
#pragma once

#include "host/host.h"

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
    std::uint8_t stratum;         // raw packet bytes, never interpreted
    std::uint8_t poll_interval;
    std::uint8_t precision;
    double root_dispersion;       // seconds
    double reference_timestamp;
    double originate_timestamp;
    double receive_timestamp;
    double transmit_timestamp;
    double arrival_time;          // local clock when filled; never on the wire
};

using ntp_stamp = std::array<unsigned char, 8>;

// Transmit stamps (packet bytes 40..47) of the requests sent to the address
// being asked: a reply counts only if its originate stamp is one of them.
struct sntp_sent_stamps {
    std::array<ntp_stamp, 64> stamp;  // a query makes at most 50 attempts
    std::size_t count;
};

// The host clock plus epoch_offset, leap-corrected when leap_correction_enabled.
// Ends the process with status 1 if the clock cannot be read.
double ntp_clock_now(double epoch_offset);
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
// The 32.32 form of one timestamp: NTP seconds below 2^32 (era 0) as they
// are, from 2^32 to 2^33 (era 1) less 2^32; 2^33 and more give eight 0xFF.
ntp_stamp ntp_timestamp_encode(double value);
// A 32.32 timestamp in NTP seconds: top bit set, era 0 (1968-2036); top bit
// clear, era 1 (2036-2104); all zero, 0.
double ntp_timestamp_decode(std::span<const unsigned char, 8> in);

// Sends packet (the 48-byte header and whatever follows it) to *server on
// sock and records its transmit stamp in *sent. 0: sent. 1: the send failed,
// after its two diagnostic lines.
int sntp_send_packet(int sock, const host_address *server, std::span<const unsigned char> packet,
                     sntp_sent_stamps *sent);
// Judges n received bytes from the server: size, version, mode, plausibility
// (each with its warning), then whether they answer one of *sent (silently).
// 0: valid, *offset and *error set (seconds). 1: rejected, both untouched.
int sntp_judge_reply(ntp_record *rec, const unsigned char *in, std::size_t n,
                     const sntp_sent_stamps *sent, double *offset, double *error);

// One sampling query, shared by SNTP and NTS: its window, its counts, its
// best sample, and the address being asked with its socket.
struct sntp_sampling {
    double deadline;       // NTP seconds
    int good_count;
    int bad_count;
    double best_offset;    // seconds
    double best_error;     // seconds
    double best_transmit;  // the best sample's transmit timestamp, NTP seconds
    const host_server *server;
    std::size_t index;     // the address being asked
    int sock;              // its datagram socket
    bool heard;            // it has sent something back
    int silent;            // attempts in a row without a datagram from it
};
// Opens a socket for the first address whose family the host can open and
// starts the 15 s window. Ends the process when no address gets a socket.
void sntp_sampling_start(sntp_sampling *s, const host_server *server);
// At the start of an attempt: ends the process when the window has passed.
void sntp_sampling_check_window(const sntp_sampling *s);
// Counts one attempt, a valid sample or a failure; heard: a datagram came
// from the address asked. True when sampling is done (error goal or 25
// samples); ends the process on too many failures or inconsistent samples.
bool sntp_sampling_count(sntp_sampling *s, bool valid, double offset, double error,
                         double transmit, bool heard);
// Moves to the next address after 3 silent attempts, unless the address has
// sent something back or is the last. True when it moved.
bool sntp_sampling_next_address(sntp_sampling *s);

// Asks host by SNTP and fills *new_time and *adjustment. Returns only on
// success: every failure ends the process with status 1.
void sntp_query(const char *host, timeval *new_time, timeval *adjustment, int leap_flag);

// For tests: the host clock's seconds (after any leap correction) and
// microseconds as seconds since epoch_offset before 1970, summed in long double.
double ntp_seconds_from_host(std::uint64_t seconds_since_1970, std::int64_t usec,
                             double epoch_offset);
// For tests: the floor of offset in seconds and the truncated fraction in
// microseconds (0..999999) into *adjustment.
void ntp_offset_to_adjustment(double offset, timeval *adjustment);
// For tests: sends *rec as a 48-byte request to *server on sock and records its
// transmit stamp in *sent. 0: sent. 1: the send failed, after its two lines.
int sntp_send_request(int sock, const host_address *server, const ntp_record *rec,
                      sntp_sent_stamps *sent);
// For tests: waits up to 0.6 s for one datagram on sock; *heard is set when
// it came from *server, and the datagram is judged. 0: valid sample in
// *offset and *error. 1: any failure, both untouched.
int sntp_receive_reply(int sock, const host_address *server, ntp_record *rec,
                       const sntp_sent_stamps *sent, double *offset, double *error,
                       bool *heard);
// For tests: the sampling loop over the server's addresses, asked one at a
// time. Returns the number of valid samples (1..25) with the best sample in
// *best_offset and *best_error; ends the process on the fatal cases.
int sntp_collect(const host_server *server, double *best_offset, double *best_error);

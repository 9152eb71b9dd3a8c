// nts.h: NTS (RFC 8915) for NTPv4, an envelope of the SNTP engine beside
// it, a file for each job: the modules' loading (load), the key
// establishment and its records (ke), the NTS extension fields and the
// cookie pool (cookies), what a genuine reply says (rules), the sessions
// that --nts-state keeps between runs (keep), and the envelope itself.
// AES-SIV comes from horal-siv.so, TLS from horal-nts.so, which is opened
// only for a key establishment.
#pragma once

#include "os/os.h"
#include "nts/ntsframes.h"
#include "nts/ntsmodule.h"
#include "nts/ntsstate.h"
#include "sntp/sntp.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

constexpr std::size_t nts_uid_size = 32;
constexpr std::size_t nts_nonce_size = 16;
constexpr std::size_t nts_max_placeholders = 7;  // chronyd ignores a request with more
// A request and the reply it draws each stay within the UDP payload that
// IPv6's minimum MTU carries (1280 less the IPv6 and UDP headers).
constexpr std::size_t nts_max_datagram = sntp_max_datagram;
constexpr std::size_t nts_max_request = nts_max_datagram;
// The receive buffer: a reply larger than a request's can still be read.
constexpr std::size_t nts_max_reply = sntp_max_receive - 1;
constexpr std::size_t nts_header_size = ntp_packet_size;

using nts_uid = std::array<unsigned char, nts_uid_size>;

// What a valid NTS-KE response gives.
struct nts_ke_result {
    std::array<char, 256> server;  // NTPv4 Server Negotiation, or empty; NUL-terminated
    std::uint16_t port;            // NTPv4 Port Negotiation, or 0
    nts_pool cookies;              // last: its room is touched only as far as it is used
};

// What every source of a run shares: AES-SIV, the TLS module and the
// trust anchors, and the state folder. Without a state folder the TLS
// module and the anchors are loaded before any look-up; with one, by the
// first source that needs a key establishment (a run whose sessions are
// all kept loads no TLS library).
struct nts_shared {
    const nts_aead *aead;
    const nts_module *module;      // null until loaded
    const nts_trust *trust;
    const char *ca_file;
    nts_state *state;              // null without --nts-state (or when refused)
    pthread_mutex_t tls_lock;
    bool tls_tried;
    os_failure tls_failure;      // when loading failed
};
// The address space a run that loads GnuTLS needs, with margin: measured
// with GnuTLS 3.7.9, whose libraries crash on some failed allocations
// (one source needs 12.5 MiB there, eight 23 MiB).
constexpr std::uint64_t nts_address_space_mib = 14;
constexpr std::uint64_t nts_address_space_per_source_mib = 2;
// Opens AES-SIV and, without state_dir, the TLS module and the anchors of
// ca_file (or of the system's store when null), for a run of that many
// sources; with state_dir (which may be null), the state folder into
// *state. False with *f when any cannot be had, or when the address-space
// limit is below what the run needs.
[[nodiscard]] bool nts_open(const char *ca_file, std::size_t sources, const char *state_dir,
                            nts_state *state, nts_shared *out, os_failure *f);
// The TLS module and the anchors, loaded once by whichever source needs
// them first. False with *f (the same for every source) when they cannot be.
[[nodiscard]] bool nts_tls_ready(nts_shared *shared, os_failure *f);
// Why a build without the module cannot use NTS, into *f.
void nts_unavailable(os_failure *f);

// NTS as the engine's envelope; a source's envelope state is its nts_client.
extern const sntp_envelope nts_envelope;

// Where a client's session came from, which says whether the state keeps it.
enum class nts_origin {
    none,   // no session yet
    kept,   // taken from the state folder
    fresh,  // a key establishment of this run: the state gets it
    spent,  // the server refused its cookies, or its path failed: never kept
};

// The NTS state of one source: its key-establishment server, the session
// (keys, cookies, the verified path), the identifiers of the requests not yet
// answered, and the buffers of its exchanges. Large: it lives with the
// source, never on a thread's stack; nts_client_start sets what needs a value.
// A page of its own at a time, what every run touches first: each page a
// run touches first can be a fault (about 2.5 us on a virtual machine), and a
// kept session's client touches two.
struct alignas(4096) nts_client {
    nts_shared *shared;
    const char *host;              // the name verified, as given
    nts_origin origin;             // of the session, none before one
    bool by_address;               // a pool's source: its entry names its address
    bool ke_started;               // the key-establishment server is known
    bool session_nak;              // a crypto-NAK came in this session
    bool previous_naks_only;       // the session before drew only NAKs
    bool last_nak;                 // the last attempt with an answer drew only a NAK
    // What the kept records ask of this run, and what it drew.
    bool refused_kept;             // a refusal of the last day: not asked
    bool rate_kept;                // a RATE not yet cleared: one request
    bool refused_now;              // this run drew an authenticated DENY or RSTR
    int session_replies;           // genuine replies in this session
    int requests_sent;
    int state_fd;                  // its entry's file, held from the take to the keep, or -1
    std::size_t ke_index;          // the address the last key establishment reached
    std::int64_t ke_time_us;       // of the session, microseconds since 1970
    // What the server said that later runs remember (as kept, then as this
    // run changed it).
    nts_state_records records;
    std::array<unsigned char, NTS_KEY_SIZE> c2s;
    std::array<unsigned char, NTS_KEY_SIZE> s2c;
    nts_uid pending;               // of the request just built
    nts_path path;                 // of this session's chain
    nts_path best_path;            // of the session that gave the best sample
    // With a state folder: the entry of this source.
    std::array<char, 320> state_key;
    fixed_list<nts_uid, 64> uids;  // a query makes at most 50 attempts
    std::array<unsigned char, nts_max_reply> plain;
    nts_ke_result ke;              // its cookies' room last of what a kept session touches
    os_server ke_server;
    // Last, past every field a run with a kept session touches: 64 KiB
    // that only a key establishment uses.
    nts_ke_exchange exchange;
};

// With a state folder, before the first request of the run: each source's
// kept session (every cookie of it, which the entry then no longer holds)
// and records, all under one lock of the folder. Sets the clients' state
// fields also without one. Called on the calling thread.
void nts_take_kept(nts_shared *shared, std::span<sntp_source *const> srcs);
// After the last reply of the run (every source ended): each
// source's session and its unsent and new cookies, and its records, kept
// under one lock of the folder.
void nts_keep_all(nts_shared *shared, std::span<sntp_source *const> srcs);
// The NTS state of the k-th source of a run (k < sntp_loop_max), as the
// envelope state of its sntp_source: its client, which NTS keeps (90 KiB
// of buffers each, touched only as far as they are used), set up for the
// run's shared records; by_address: a pool's source, whose session is kept
// by its address.
[[nodiscard]] void *nts_source_state(std::size_t k, nts_shared *shared, bool by_address);
// True when the source has a kept session: it needs no look-up and no key
// establishment to begin.
[[nodiscard]] bool nts_source_kept(const sntp_source *src);
// True when the source ended on a server's refusal: an authenticated DENY
// or RSTR, now or remembered.
[[nodiscard]] bool nts_source_refused(const sntp_source *src);

// The cookie pool of a session: at most nts_pool_size cookies of 1 to
// nts_max_cookie bytes, each given to one request only, the newest first.
// nts_pool_add, these two and the session's start (nts_pool_copy) are the
// only writers of a client's pool.
// The newest cookie, which leaves the pool (valid until the next add), or
// empty when there is none.
[[nodiscard]] std::span<const unsigned char> nts_pool_take(nts_pool *pool);
// Every cookie goes: the server refused them, or their session is dropped.
void nts_pool_drop(nts_pool *pool);

// The key-establishment server of host into c->ke_server: the addresses
// given, or those of its look-up. False with *f when host has no address.
[[nodiscard]] bool nts_ke_server_find(nts_client *c, const char *host, const os_addresses *given,
                                      os_failure *f);
// Starts *c (whose owner has set c->shared) for host: its NTS-KE service at
// the addresses given, or at the addresses of its look-up. False with *f when
// host has no address.
[[nodiscard]] bool nts_client_start(nts_client *c, const char *host, const os_addresses *given,
                                    os_failure *f);
// True when the next request needs a new key establishment: no cookie is
// left, or the last attempt drew only a crypto-NAK.
[[nodiscard]] bool nts_needs_session(const nts_client *c);
// A session starts: its origin, keys (NTS_KEY_SIZE bytes each), cookies
// (which may be the client's own pool) and path; the identifiers of the
// requests of the one before are forgotten. The one start of every session:
// a key establishment's, a kept one's, a test's.
void nts_session_start(nts_client *c, nts_origin origin, const unsigned char *c2s,
                       const unsigned char *s2c, const nts_pool *cookies, const nts_path *path);
// How a key establishment ended.
enum class nts_ke_end { established, failed, timed_out };
// One key establishment within bound_ms, to the address of the last one
// first: each address gets an equal share of what is left (the last all of
// it) for its connection, TLS and records, and one that fails in any of
// them gives way to the next. When every address of several fails, each
// but the last is named in a warning and *f is the last one's failure
// (timed_out when its deadline ended it). A new session replaces the old.
[[nodiscard]] nts_ke_end nts_establish(nts_client *c, std::int64_t bound_ms, os_failure *f);
// The NTP server of the session: the one the Server record names (looked
// up), or else the address the key establishment reached; the Port record's
// port, or else the service "ntp".
[[nodiscard]] bool nts_ntp_server(const nts_client *c, os_server *out, os_failure *f);
// Writes the request of one attempt into out: header, a fresh identifier,
// one cookie of the pool, placeholders for as many new cookies as keep the
// pool full while the request and its reply fit nts_max_datagram, and the
// Authenticator. Its length in *len. False when the random source or the
// seal fails.
[[nodiscard]] bool nts_make_request(nts_client *c, std::span<const unsigned char, 48> header,
                                    std::span<unsigned char, nts_max_request> out,
                                    std::size_t *len, os_failure *f);
// The request just made went out: its reply may now be taken.
void nts_request_sent(nts_client *c);

enum class nts_reply_kind { not_ours, nak, genuine };
// One datagram from the NTP server: genuine when it echoes an identifier of
// ours and authenticates under the session's S2C (its cookies join the
// pool, and the identifier is retired); nak for an unauthenticated
// crypto-NAK that echoes one (noted, the identifier kept); anything else is
// not ours.
[[nodiscard]] nts_reply_kind nts_take_reply(nts_client *c, std::span<const unsigned char> datagram);
// After an attempt that drew a crypto-NAK and no genuine reply: the pool is
// dropped, so that the next attempt makes a new key establishment. False
// when this session and the one before it drew only NAKs.
[[nodiscard]] bool nts_after_nak(nts_client *c);
// The query ends on crypto-NAKs: *f says so.
void nts_fail_nak(os_failure *f);

// What the header of a genuine reply says, by NTS's rules: a kiss (stratum
// 0, whatever the leap indicator): DENY or RSTR (stop asking), RATE (ask
// less often), another code; else a server that is not synchronised (leap
// indicator 3, stratum 16 or more); else a time to take.
enum class nts_header { accept, leap_indicator_3, stratum, kiss, rate, refused };
struct nts_header_verdict {
    nts_header says;
    unsigned stratum;
    std::array<char, 5> code;  // a kiss's four letters
};
[[nodiscard]] nts_header_verdict nts_judge_header(std::span<const unsigned char, 48> header);
// Its warning (the reply rejected) or, for refused, the failure, into out.
void nts_header_text(const nts_header_verdict *v, char *out, std::size_t size);
// Before the clock is set: the authenticated server time (seconds since
// 1970) must lie within every certificate's validity and after this program
// was built, for the key establishment checked the chain and the name but
// not the dates.
[[nodiscard]] bool nts_check_time(const nts_path *path, std::int64_t server_seconds,
                                  os_failure *f);

// For the module's files: the wall clock in microseconds since 1970, for
// the dates of kept sessions and records; 0 when it cannot be read or is
// before 1970 (every kept session is then too old, every record ignored).
[[nodiscard]] std::int64_t nts_wall_us();
// A time of the state as the lines give it: "2027-01-02 10:00:00 UTC".
void nts_utc_text(std::int64_t at_us, char *out, std::size_t size);

// For tests: the client's NTS-KE request: Next Protocol NTPv4, AEAD
// AES-SIV-CMAC-256, End of Message.
std::array<unsigned char, 16> nts_ke_request();
// For tests: parses the server's records (in any order, up to End of
// Message). True and *out filled, or false and *f says what is wrong.
[[nodiscard]] bool nts_ke_parse(std::span<const unsigned char> in, nts_ke_result *out,
                                os_failure *f);

// The parts of a received NTS reply that its checks need; offsets into it.
struct nts_reply_view {
    const unsigned char *uid;      // the Unique Identifier's value, or null
    std::size_t uid_len;
    std::size_t auth_offset;       // where the Authenticator begins: the end of the AD
    const unsigned char *nonce;    // null when there is no Authenticator
    std::size_t nonce_len;
    const unsigned char *sealed;   // tag and ciphertext
    std::size_t sealed_len;
};
// For tests: walks the extension fields after the 48-byte header, every
// length checked against what arrived. True and *v set, or false when malformed.
[[nodiscard]] bool nts_reply_parse(std::span<const unsigned char> in, nts_reply_view *v);
// For tests: the new cookies among decrypted extension fields, into *pool
// (at most 8 kept). False when the fields are malformed.
[[nodiscard]] bool nts_take_cookies(std::span<const unsigned char> plain, nts_pool *pool);
// For tests: the most placeholders for cookies of len bytes that keep a
// request (and a reply that returns one cookie for each) within
// nts_max_datagram, at most nts_max_placeholders.
[[nodiscard]] std::size_t nts_placeholders_that_fit(std::size_t len);
// For tests: writes into out the request with header (48 bytes, version 4),
// uid, cookie, placeholders (at most what fits) and the Authenticator with
// nonce, sealed by aead with key c2s. Its length, or 0 when the seal failed.
[[nodiscard]] std::size_t nts_build_request(std::span<const unsigned char, 48> header,
                                            const nts_uid &uid,
                                            std::span<const unsigned char> cookie,
                                            std::size_t placeholders, const unsigned char *nonce,
                                            const nts_aead *aead, const unsigned char *c2s,
                                            std::span<unsigned char, nts_max_request> out);

// nts.h: NTS (RFC 8915) for SNTP: the NTS-KE records, the NTS extension
// fields of requests and replies, and one authenticated sampling query. TLS
// and AES-SIV come from horal-nts.so, which only nts_query opens.
#pragma once

#include "nts/ntsmodule.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/time.h>

constexpr std::size_t nts_max_cookie = 1024;
constexpr std::size_t nts_pool_size = 8;
constexpr std::size_t nts_uid_size = 32;
constexpr std::size_t nts_nonce_size = 16;
constexpr std::size_t nts_max_reply = 1280;
constexpr std::size_t nts_max_placeholders = 7;  // chronyd ignores a request with more
// Header, identifier, a cookie and its placeholders, the Authenticator.
constexpr std::size_t nts_max_request =
    48 + 36 + (1 + nts_max_placeholders) * (4 + nts_max_cookie) + 40;

// Fixed sizes throughout: the program carries no C++ runtime.
struct nts_cookie {
    std::array<unsigned char, nts_max_cookie> data;
    std::size_t len;
};
struct nts_pool {
    std::array<nts_cookie, nts_pool_size> cookie;
    std::size_t count;
};
using nts_uid = std::array<unsigned char, nts_uid_size>;

// What a valid NTS-KE response gives.
struct nts_ke_result {
    nts_pool cookies;
    std::array<char, 256> server;  // NTPv4 Server Negotiation, or empty; NUL-terminated
    std::uint16_t port;            // NTPv4 Port Negotiation, or 0
};

// Asks host by NTS-protected NTPv4, trusting ca_file (or the system's trust
// store when null), and fills *new_time and *adjustment. Returns only on
// success: every failure ends the process with status 1.
void nts_query(const char *host, const char *ca_file, timeval *new_time, timeval *adjustment,
               int leap_flag);

// For tests: the client's NTS-KE request: Next Protocol NTPv4, AEAD
// AES-SIV-CMAC-256, End of Message.
std::array<unsigned char, 16> nts_ke_request();
// For tests: parses the server's records (in any order, up to End of
// Message). nullptr and *out filled, or what is wrong with them.
const char *nts_ke_parse(std::span<const unsigned char> in, nts_ke_result *out);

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
// length checked against what arrived. 0 and *v set, or 1 when malformed.
int nts_reply_parse(std::span<const unsigned char> in, nts_reply_view *v);
// For tests: the new cookies among decrypted extension fields, into *pool
// (at most 8 kept). 0, or 1 when the fields are malformed.
int nts_take_cookies(std::span<const unsigned char> plain, nts_pool *pool);
// For tests: writes into out the request with header (48 bytes, version 4),
// uid, cookie, placeholders (at most 7) and the Authenticator with nonce,
// sealed by module with key c2s. Returns its length.
std::size_t nts_build_request(std::span<const unsigned char, 48> header, const nts_uid &uid,
                              const nts_cookie &cookie, std::size_t placeholders,
                              const unsigned char *nonce, const nts_module *module,
                              const unsigned char *c2s,
                              std::span<unsigned char, nts_max_request> out);

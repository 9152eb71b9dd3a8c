// protocol.h: the numbers of the protocols horal speaks, each under its own
// name, for every module: the services and their fallbacks, the bounds of
// a run's steps, the epochs, and the shape of a source's label. Constants
// only; relies on nothing but the C library's address sizes.
#pragma once

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <net/if.h>

// The services, by name in the services database, and the port and
// protocol number each has where the database lacks it.
constexpr std::uint16_t proto_ntp_port = 123;        // "ntp", UDP
constexpr std::uint16_t proto_ntske_port = 4460;     // "ntske", TCP (RFC 8915)
constexpr std::uint16_t proto_time_port = 37;        // "time", TCP (RFC 868)
constexpr int proto_udp = 17;
constexpr int proto_tcp = 6;

// The bounds of one run's steps, each 15 s and each its own.
constexpr double proto_sampling_window_s = 15.0;   // an SNTP source's attempts
constexpr std::int64_t proto_time_connect_ms = 15000;  // RFC 868: the connection
constexpr std::int64_t proto_time_read_ms = 15000;     // RFC 868: the four bytes
constexpr std::int64_t proto_ke_bound_ms = 15000;      // one NTS key establishment
constexpr std::int64_t proto_lookup_bound_ms = 15000;  // the look-ups of several sources

// Seconds from 1900-01-01 to 1970-01-01: the NTP timestamp's epoch, as
// seconds of the clock (every reading passes it), and the RFC 868 time's,
// as the 32-bit number on its wire.
constexpr double proto_ntp_epoch_offset = 2208988800.0;
constexpr std::uint32_t proto_time_epoch_offset = 2208988800U;

// An address as text: IPv6 with a %scope, and its NUL.
constexpr std::size_t proto_address_text_size = INET6_ADDRSTRLEN + IF_NAMESIZE + 2;
// A source's label: "<host> (<address>)", the host cut at 255 bytes.
#define PROTO_LABEL_FORMAT "%.255s (%s)"

// ntsframes.h: the two framings of NTS, shared by the program and its TLS
// module: NTS-KE records (RFC 8915 section 4) and NTP extension fields
// (RFC 7822). Every length is checked against the bytes that arrived.
#pragma once

#include "os/bytes.h"

#include <cstddef>
#include <cstring>
#include <span>

// NTS-KE record types, and the choices of the two that choose.
constexpr unsigned nts_ke_end_of_message = 0;
constexpr unsigned nts_ke_next_protocol = 1, nts_ke_error = 2, nts_ke_warning = 3,
                   nts_ke_aead = 4, nts_ke_cookie = 5, nts_ke_server_name = 6, nts_ke_port = 7;
constexpr std::uint16_t nts_protocol_ntpv4 = 0, nts_aead_siv_cmac_256 = 15;
// NTP extension field types.
constexpr unsigned nts_ef_uid = 0x0104, nts_ef_cookie = 0x0204, nts_ef_placeholder = 0x0304,
                   nts_ef_auth = 0x0404;

// A length padded to a multiple of 4, as fields and their values are.
[[nodiscard]] constexpr std::size_t nts_pad4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Bytes written into a buffer whose size the caller has made sufficient.
struct nts_writer {
    unsigned char *at;
    void put16(unsigned v) {
        be16_put(at, v);
        at += 2;
    }
    void put(const unsigned char *value, std::size_t len) {
        if (value != nullptr)
            std::memcpy(at, value, len);
        else
            std::memset(at, 0, len);
        at += len;
    }
    // One extension field: type, length of the whole field, the value padded.
    void field(unsigned type, const unsigned char *value, std::size_t len) {
        put16(type);
        put16(static_cast<unsigned>(4 + nts_pad4(len)));
        put(value, len);
        put(nullptr, nts_pad4(len) - len);
    }
};

// One NTS-KE record: critical bit, type, body.
struct nts_ke_record {
    bool critical;
    unsigned type;
    std::span<const unsigned char> body;
};

enum class nts_frame { whole, ends_in_header, ends_in_body };

// The record at in[*at..]: whole with *r set and *at moved past it, or
// where the bytes end before the record does.
[[nodiscard]] constexpr nts_frame nts_ke_next(std::span<const unsigned char> in, std::size_t *at,
                                             nts_ke_record *r) {
    if (*at + 4 > in.size())
        return nts_frame::ends_in_header;
    std::size_t len = be16_at(in, *at + 2);
    if (*at + 4 + len > in.size())
        return nts_frame::ends_in_body;
    r->critical = (in[*at] & 0x80) != 0;
    r->type = be16_at(in, *at) & 0x7FFFu;
    r->body = in.subspan(*at + 4, len);
    *at += 4 + len;
    return nts_frame::whole;
}

// The length of the records of in up to and including End of Message, or an
// Error record (which ends the exchange whether or not the server keeps
// the connection open), or 0 while neither has arrived whole.
[[nodiscard]] constexpr std::size_t nts_ke_message_length(std::span<const unsigned char> in) {
    std::size_t at = 0;
    nts_ke_record r{};
    while (nts_ke_next(in, &at, &r) == nts_frame::whole)
        if (r.type == nts_ke_end_of_message || r.type == nts_ke_error)
            return at;
    return 0;
}

enum class nts_field_walk { field, end, malformed };

// The extension field at in[*at..]: field with its type and value (padding
// included) and *at moved past it; end when no bytes are left; malformed for
// a length under 4, not a multiple of 4, or past what arrived.
[[nodiscard]] constexpr nts_field_walk nts_field_next(std::span<const unsigned char> in,
                                                      std::size_t *at, unsigned *type,
                                                      std::span<const unsigned char> *value) {
    if (*at >= in.size())
        return nts_field_walk::end;
    if (*at + 4 > in.size())
        return nts_field_walk::malformed;
    std::size_t len = be16_at(in, *at + 2);
    if (len < 4 || len % 4 != 0 || *at + len > in.size())
        return nts_field_walk::malformed;
    *type = be16_at(in, *at);
    *value = in.subspan(*at + 4, len - 4);
    *at += len;
    return nts_field_walk::field;
}

// ntsframes.h: the two framings of NTS, shared by the program and its TLS
// module: NTS-KE records (RFC 8915 section 4) and NTP extension fields
// (RFC 7822). Every length is checked against the bytes that arrived.
#pragma once

#include "host/bytes.h"

#include <cstddef>
#include <span>

constexpr unsigned nts_ke_end_of_message = 0;
constexpr unsigned nts_ke_error = 2;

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

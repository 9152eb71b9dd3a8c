// tzif.h: small TZif files for the tests, written under a temporary UNIXROOT.
#pragma once

#include "scratch.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

struct tzif_shape {
    std::vector<std::uint32_t> leaps;
    std::int64_t count = -1;  // -1: leaps.size()
    std::uint32_t transitions = 1, types = 1, chars = 4;
    char version = '2';
    std::size_t cut = SIZE_MAX;  // keep only the first cut bytes
    bool body = true;            // false: no bytes between header and records
};

// count leap-second times, the first at 78796800, ascending.
inline std::vector<std::uint32_t> leap_times(std::size_t count) {
    std::vector<std::uint32_t> t;
    for (std::uint32_t i = 0; i < count; i++)
        t.push_back(78796800 + i * 15778801);
    return t;
}

inline std::string tzif_bytes(const tzif_shape &s) {
    auto be32 = [](std::string &out, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out += static_cast<char>((v >> shift) & 0xFF);
    };
    std::string out = "TZif";
    out += s.version;
    out += std::string(15, '\0');
    be32(out, 0);
    be32(out, 0);
    be32(out, s.count < 0 ? static_cast<std::uint32_t>(s.leaps.size())
                          : static_cast<std::uint32_t>(s.count));
    be32(out, s.transitions);
    be32(out, s.types);
    be32(out, s.chars);
    if (s.body)
        out += std::string(5 * std::size_t{s.transitions} + 6 * std::size_t{s.types} + s.chars, '\0');
    for (std::size_t i = 0; i < s.leaps.size(); i++) {
        be32(out, s.leaps[i]);
        be32(out, static_cast<std::uint32_t>(i + 1));
    }
    return out.substr(0, s.cut);
}

// A fresh UNIXROOT with data as its usr/share/zoneinfo/right/UTC; set in the
// environment; removed at exit. Returns the root.
inline std::string tzif_root_with(const std::string &data) {
    std::string root = scratch_folder("horal-unit");
    std::string path = root;
    for (const char *part : {"/usr", "/share", "/zoneinfo", "/right"}) {
        path += part;
        mkdir(path.c_str(), 0755);
    }
    std::ofstream(path + "/UTC", std::ios::binary) << data;
    setenv("UNIXROOT", root.c_str(), 1);
    return root;
}

// scratch.h: temporary folders of the tests, removed with all they hold when
// the process that made them ends (not when a death test's child does).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <unistd.h>
#include <vector>

inline std::vector<std::string> &scratch_folders() {
    static std::vector<std::string> folders;
    return folders;
}

inline void scratch_remove_all() {
    static const pid_t owner = getpid();
    if (getpid() != owner)
        return;
    for (const std::string &folder : scratch_folders())
        (void)nftw(folder.c_str(),
                   [](const char *path, const struct stat *, int, FTW *) { return remove(path); },
                   16, FTW_DEPTH | FTW_PHYS);
}

// A new folder under /tmp, removed at exit. Aborts when none can be made.
inline std::string scratch_folder(const char *prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    if (scratch_folders().empty()) {
        scratch_remove_all();  // fixes the owner: this process
        (void)std::atexit(scratch_remove_all);
    }
    scratch_folders().push_back(pattern);
    return pattern;
}

// ntpleaps.cpp: the leap-second table, read from the first data block of a
// TZif file. Relies on POSIX open/fstat/lseek, the system's reads, the heap and
// a pthread mutex; writes only its fixed two-line warning.
#include "ntpleaps/ntpleaps.h"

#include "os/os.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <memory>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr char tzfile_suffix[] = "/usr/share/zoneinfo/right/UTC";
constexpr std::size_t path_max_chars = 260;
constexpr std::uint32_t min_leap_count = 20;
constexpr std::uint32_t max_leap_count = 60000;
// The first leap second, inserted at the end of 1972-06-30.
constexpr std::uint32_t first_leap_seconds = 78796800;
constexpr char leap_warning[] =
    "Warning: error reading tzfile. You will NOT be\n"
    "able to get legal time or posix compliance!\n";

// Kept from the first successful load to the end of the process.
tai64_label *leap_table = nullptr;
std::uint32_t leap_count = 0;
int leap_table_pending = 1;
int leap_warning_shown = 0;
// A key establishment's thread may read the clock beside the loop that
// asks the other sources: the load and the walk of the table are done
// under this lock.
pthread_mutex_t leap_lock = PTHREAD_MUTEX_INITIALIZER;

std::uint32_t read_be32(const unsigned char *p) {
    return be32_at(std::span(p, 4), 0);
}

// leap_table_prepare with leap_lock held.
int leap_table_prepare_locked() {
    if (!leap_table_pending)
        return 0;
    if (leap_table_load() == 0) {
        leap_table_pending = 0;
        return 0;
    }
    if (!leap_warning_shown) {
        (void)std::fwrite(leap_warning, 1, sizeof leap_warning - 1, stderr);
        leap_warning_shown = 1;
    }
    return -1;
}

tai64_label label_from_u64(std::uint64_t v) {
    return {static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32)};
}

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};

// Everything of a load after the open; the caller closes fd.
int leap_table_read(int fd) {
    unsigned char header[44];
    if (!os_read_full(fd, header, 4) || std::memcmp(header, "TZif", 4) != 0)
        return -1;
    if (!os_read_full(fd, header + 4, 28))
        return -1;
    std::uint32_t count = read_be32(header + 28);
    if (count < min_leap_count || count > max_leap_count)
        return -1;
    // Not a std::vector: the program carries no C++ runtime, whose start-up
    // costs more than a query. A table that cannot be had fails the load.
    std::unique_ptr<tai64_label[], free_deleter> table(
        static_cast<tai64_label *>(std::calloc(count, sizeof(tai64_label))));
    if (table == nullptr || !os_read_full(fd, header + 32, 12))
        return -1;
    // Transition times and indices, local time types, abbreviations. Summed
    // in 64 bits, so that no count wraps the skip; a skip past the end of the
    // file shows up as a failed record read.
    std::uint64_t skip = 5 * std::uint64_t{read_be32(header + 32)} +
                         6 * std::uint64_t{read_be32(header + 36)} +
                         std::uint64_t{read_be32(header + 40)};
    (void)lseek(fd, static_cast<off_t>(skip), SEEK_CUR);
    for (std::uint32_t i = 0; i < count; i++) {
        unsigned char record[8];
        if (!os_read_full(fd, record, sizeof record))
            return -1;
        // The correction in bytes 4..7 is not needed: each record is one second.
        std::uint64_t label = tai64_unix_base + read_be32(record);
        if (i == 0 && label != tai64_unix_base + first_leap_seconds)
            return -1;
        table[i] = label_from_u64(label);
    }
    std::free(leap_table);
    leap_table = table.release();
    leap_count = count;
    return 0;
}

}  // namespace

tai64_label tai64_from_seconds(std::int64_t s) {
    return label_from_u64(tai64_unix_base + static_cast<std::uint64_t>(s));
}

std::uint64_t tai64_value(tai64_label label) {
    return (std::uint64_t{label.high} << 32) | label.low;
}

int leap_table_load() {
    const char *root = std::getenv("UNIXROOT");
    char path[path_max_chars + 1];
    // Root and suffix joined as they stand, cut to 260 characters.
    (void)std::snprintf(path, sizeof path, "%s%s", root != nullptr ? root : "", tzfile_suffix);
    // Opened without blocking and read only if it is a regular file: a FIFO
    // or a device there must not hold the run.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat st {};
    int result = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? leap_table_read(fd) : -1;
    close(fd);
    return result;
}

int leap_table_prepare() {
    (void)pthread_mutex_lock(&leap_lock);
    int result = leap_table_prepare_locked();
    (void)pthread_mutex_unlock(&leap_lock);
    return result;
}

bool leap_table_loaded() {
    (void)pthread_mutex_lock(&leap_lock);
    bool loaded = !leap_table_pending;
    (void)pthread_mutex_unlock(&leap_lock);
    return loaded;
}

std::uint64_t leap_clock_seconds(std::int64_t s, int leap_flag) {
    tai64_label label = tai64_from_seconds(s);
    if (leap_flag)
        (void)leap_label_to_utc(&label);  // without a table the reading stays as it is
    return tai64_value(label) - tai64_unix_base;
}

int leap_label_to_utc(tai64_label *label) {
    (void)pthread_mutex_lock(&leap_lock);
    if (leap_table_pending && leap_table_prepare_locked() == -1) {
        (void)pthread_mutex_unlock(&leap_lock);
        return -1;
    }
    std::uint64_t value = tai64_value(*label);
    std::uint32_t i = 0;
    int result = 0;
    while (i < leap_count) {
        std::uint64_t entry = tai64_value(leap_table[i]);
        if (value < entry)
            break;
        i++;
        if (value == entry) {
            result = 1;
            break;
        }
    }
    (void)pthread_mutex_unlock(&leap_lock);
    *label = label_from_u64(value - i);
    return result;
}

/* measure.c: runs a command and writes its wall time, CPU time, peak resident
 * memory and exit status to standard error as one line:
 *   measure: wall_us=N cpu_us=N maxrss_kib=N status=N
 * Built static and small, because a child's peak memory starts from the
 * memory of the process that forked it. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

int main(int argc, char **argv) {
    if (argc < 2)
        return 2;
    long long start = now_us();
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    int status;
    struct rusage ru;
    wait4(pid, &status, 0, &ru);
    long long wall = now_us() - start;
    long long cpu = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000LL + ru.ru_utime.tv_usec +
                    ru.ru_stime.tv_usec;
    fprintf(stderr, "measure: wall_us=%lld cpu_us=%lld maxrss_kib=%ld status=%d\n", wall, cpu,
            ru.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
}

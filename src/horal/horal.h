// horal.h: the command-line driver and the diagnostics that every module
// writes through. Relies on getopt, the standard streams and settimeofday.
#pragma once

#include <sys/time.h>

// Argument 0 exactly as passed; prefix of every diagnostic, of the usage line
// and of the offset line.
extern const char *program_name;

// "<program_name>: <message>: <reason>\n" on standard error, then exit(status).
// The reason is the text of errno as it was when the call began.
[[noreturn]] void horal_err(int status, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// "<program_name>: <message>\n" on standard error, then exit(status).
[[noreturn]] void horal_errx(int status, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// "<program_name>: <message>\n" on standard error.
void horal_warnx(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The usage text on standard error.
void print_usage();

// The program's entry: 0 success, 1 usage error, -1 when argc is 0. Failures
// after the command line was accepted end the process with status 1.
int horal_main(int argc, char **argv);

struct sockaddr_in;

// Looks host up (first IPv4 address), the service over proto_name (the
// fallback port, in host order, when absent) and its protocol (the fallback
// number when absent), and fills *server. Returns the protocol number. A host
// that cannot be found ends the process: "<host>: rc = <h_errno>\n" with reason.
int horal_lookup_server(const char *host, const char *service, const char *proto_name,
                        unsigned short fallback_port, int fallback_protocol,
                        sockaddr_in *server);

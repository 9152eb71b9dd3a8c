// horal.h: the command-line driver: options, one query, the clock set from
// its result, the date line and the offset line.
#pragma once

// The program's entry: 0 success, 1 usage error, -1 when argc is 0. Failures
// after the command line was accepted end the process with status 1.
[[nodiscard]] int horal_main(int argc, char **argv);

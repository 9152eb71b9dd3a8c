// main.cpp: the process entry; the exit status is the driver's result.
#include "horal/horal.h"

int main(int argc, char **argv) { return horal_main(argc, argv); }

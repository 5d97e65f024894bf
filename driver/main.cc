// The process entry: everything happens in run_main.

#include "driver/driver.h"

int main(int argc, char **argv) { return telvo::run_main(argc, argv); }

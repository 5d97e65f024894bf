// The process entry: everything happens in run_main.

#include "app/app.h"

int main(int argc, char **argv) { return telvo::run_main(argc, argv); }

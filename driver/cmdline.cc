// The command language: tokenizers, grammar, items, options, command files, console.

#include "driver/driver.h"

namespace telvo {

void reset_cmdline() {}
void set_args(int, char **) {}
void parse_command() {}
void console_command(FILE *) {}

} // namespace telvo

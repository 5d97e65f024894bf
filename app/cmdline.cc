// The command language: the argument and stream tokenizers, the grammar, items and the
// option table, numbers, command files and the console's command.

#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <vector>

#include "app/app.h"

namespace telvo {

namespace {

constexpr int ctrl_z = 26; // ends a text stream as its end does

bool arg_delim(char c) {
  return c == ' ' || c == '\t' || c == '=' || c == ',' || c == '-' || c == '/';
}

bool stream_delim(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '=' || c == ',' || c == '-' || c == '/' ||
         c == ';';
}

} // namespace

token command_parser::arg_token() {
  for (;;) {
    if (args_done || argi >= args.size()) {
      args_done = true;
      return {tok::end, ""};
    }
    const std::string &a = args[argi];
    while (argpos < a.size() && a[argpos] == ',')
      argpos++;
    if (argpos < a.size())
      break;
    argi++;
    argpos = 0;
  }
  const std::string &a = args[argi];
  char c = a[argpos];
  if (c == '=' || c == '/') {
    argpos++;
    return {c == '=' ? tok::equals : tok::slash, c == '=' ? "=" : "/"};
  }
  size_t start = argpos;
  if (c == '-')
    argpos++;
  size_t run = argpos;
  // A command file's name runs over '/': the system hands out such paths itself
  // (/dev/stdin, or /dev/fd/63 for a command's output), and '/' after it means nothing.
  bool cmdfile = c == '@';
  while (argpos < a.size() && (!arg_delim(a[argpos]) || (cmdfile && a[argpos] == '/')))
    argpos++;
  // A '-' with nothing after it, or a blank inside a quoted argument.
  if (argpos == run)
    error("Bad option: %s.", a.c_str());
  return {c == '-' ? tok::option : tok::name, a.substr(start, argpos - start)};
}

int command_parser::raw_getc() {
  if (stream_done)
    return EOF;
  int c = std::getc(cmdfp);
  if (c == ctrl_z)
    c = EOF;
  if (c == EOF) {
    // A command file that cannot be read to its end must not run half a command.
    if (std::ferror(cmdfp) && cmdname)
      error("Cannot open %s.", cmdname);
    stream_done = true;
  }
  return c;
}

// One character of the stream as a text-mode read gives it: a CR right before an LF is
// dropped (any other CR is a character like any other), and Ctrl-Z is the end. Returns
// EOF at the end, and from then on.
int command_parser::stream_getc() {
  int c = npending ? pending[--npending] : raw_getc();
  if (c == '\r') {
    int d = npending ? pending[--npending] : raw_getc();
    if (d == '\n')
      return '\n';
    if (d != EOF)
      pending[npending++] = d;
  }
  return c;
}

void command_parser::stream_ungetc(int c) { pending[npending++] = c; }

// The run of non-delimiters that follows, appended to text.
void command_parser::stream_run(std::string *text) {
  int c;
  while ((c = stream_getc()) != EOF && !stream_delim(c)) {
    // A NUL would end the text where the design keeps names; refuse instead of cutting.
    if (c == '\0')
      error("Bad command file.");
    text->push_back(static_cast<char>(c));
  }
  if (c != EOF)
    stream_ungetc(c);
}

token command_parser::stream_token() {
  int c;
  do
    c = stream_getc();
  while (c == ' ' || c == '\t' || c == ',' || c == '\n');
  if (c == EOF || c == ';') {
    // Nothing after the ';' is read.
    stream_done = true;
    npending = 0;
    return {tok::end, ""};
  }
  if (c == '=' || c == '/')
    return {c == '=' ? tok::equals : tok::slash, c == '=' ? "=" : "/"};
  if (c == '\0')
    error("Bad command file.");
  token t{c == '-' ? tok::option : tok::name, std::string(1, static_cast<char>(c))};
  stream_run(&t.text);
  if (t.kind == tok::option && t.text.size() == 1)
    error("Bad option in command file.");
  return t;
}

token &command_parser::cur() { return in_cmdfile ? stream_tok : arg_tok; }

void command_parser::advance() { cur() = next_token(); }

void command_parser::parse_item() {
  std::string text = cur().text;
  if (cur().kind == tok::name) {
    advance();
    if (cur().kind == tok::equals) {
      text += '=';
      advance();
      text += cur().text;
      advance();
    }
  } else {
    advance();
    while (cur().kind == tok::slash) {
      text += '/';
      advance();
      text += cur().text;
      advance();
    }
  }
  do_item(*cfg_, *st_, std::move(text));
}

namespace {

// The options. Each apply receives the value text: what follows the '=' or '(' that ended
// the option's name, or the whole item when there was neither.
void set_quiet(settings &cfg, const char *) { cfg.quiet = true; }
void set_nosymfile(settings &cfg, const char *) { cfg.symfile_done = true; }
void set_nosegs(settings &cfg, const char *) { cfg.dosegs = false; }
void set_nopublics(settings &cfg, const char *) { cfg.dopublics = false; }
void set_nomodules(settings &cfg, const char *) { cfg.domodules = false; }
void set_sortbyline(settings &cfg, const char *) { cfg.sortbyline = true; }
void set_norefs(settings &cfg, const char *) { cfg.norefs = true; }
void set_pagewidth(settings &cfg, const char *value) {
  if (!scan_number(value, &cfg.pagewidth))
    error("Invalid PAGEWIDTH option");
}
void set_pagelength(settings &cfg, const char *value) {
  if (!scan_number(value, &cfg.pagelength))
    error("Invalid PAGELENGTH option");
}
void set_addrformat(settings &cfg, const char *value) {
  char c = value[0];
  if (c >= 'a' && c <= 'z')
    c = static_cast<char>(c - 'a' + 'A');
  if (c != 'W' && c != 'L' && c != 'H')
    error("Invalid ADDRTYPE option");
  cfg.addr_fmt = c;
}
void set_unresolved(settings &cfg, const char *) { cfg.dounresolved = true; }
void set_json(settings &cfg, const char *) { cfg.dojson = true; }
void set_html(settings &cfg, const char *) { cfg.dohtml = true; }
void set_database(settings &cfg, const char *) { cfg.dodb = true; }
// The value is a folder as typed, '\' or '/' between its parts, upper-cased like every
// item; it is matched without regard to case as input names are. Without a value the
// apply receives the option itself.
void set_sourcedir(settings &cfg, const char *value) {
  std::string dir = value;
  if (!dir.empty() && dir.back() == ')')
    dir.pop_back();
  if (dir.empty() || dir[0] == '-')
    error("Invalid SOURCEDIR option");
  if (!find_path(cfg.folders, dir, &cfg.srcdir, true))
    error("Cannot find source folder %s", dir.c_str());
}

} // namespace

const option option_table[] = {
    {"-QUIET", "-QU", 0, set_quiet},
    {"-NOSYMFILE", "-NS", 0, set_nosymfile},
    {"-NOSEGS", "-NG", 0, set_nosegs},
    {"-NOPUBLICS", "-NP", 0, set_nopublics},
    {"-NOMODULES", "-NM", 0, set_nomodules},
    {"-SORTBYLINE", "-SL", 0, set_sortbyline},
    {"-NOREFS", "-NR", 0, set_norefs},
    {"-PAGEWIDTH", "-PW", 0, set_pagewidth},
    {"-PAGELENGTH", "-PL", 0, set_pagelength},
    {"-ADDRFORMAT", "-AF", 0, set_addrformat},
    {"-UNRESOLVED", "-UR", 0, set_unresolved},
    {"-JSON", "-JS", 0, set_json},
    {"-HTML", "-HT", 0, set_html},
    {"-DATABASE", "-DB", 0, set_database},
    {"-SOURCEDIR", "-SD", 0, set_sourcedir},
    {nullptr, nullptr, 0, nullptr},
};

void command_parser::set_args(int argc, char **argv) {
  if (argc > max_args)
    error("Too many parameters.");
  args.assign(argv, argv + (argc > 0 ? argc : 0));
  argi = 1;
  argpos = 0;
  args_done = false;
  in_cmdfile = false;
}

void command_parser::start_stream(FILE *in, const char *name) {
  cmdfp = in;
  cmdname = name;
  in_cmdfile = true;
  stream_done = false;
  npending = 0;
  stream_tok = {tok::end, ""};
}

token command_parser::next_token() { return in_cmdfile ? stream_token() : arg_token(); }

void command_parser::parse_command(settings &cfg, store &st) {
  cfg_ = &cfg;
  st_ = &st;
  advance();
  while (cur().kind == tok::option)
    parse_item();
  if (cur().kind != tok::name)
    error("Bad command line");
  std::string target = cur().text;
  advance();
  if (cur().kind == tok::equals) {
    make_output_name(&cfg.rptname, target, ".rpt");
    advance();
  } else {
    command_file(cfg, st, target);
  }
  while (cur().kind == tok::name || cur().kind == tok::option)
    parse_item();
  if (cur().kind != tok::end)
    error("Bad command line");
}

void command_parser::command_file(settings &cfg, store &st, const std::string &target) {
  if (in_cmdfile)
    error("No nested command files");
  if (target.empty() || target[0] != '@')
    error("Command file name must start with @");
  std::string name = target.substr(1);
  // Whatever opens for reading is read to its end, a pipe or a device as well as a file
  // (@/dev/stdin, @/dev/null); only a folder, which opens but holds no text, is refused.
  std::unique_ptr<FILE, int (*)(FILE *)> fp(std::fopen(os_path(name).c_str(), "r"), std::fclose);
  struct stat sb;
  if (!fp || fstat(fileno(fp.get()), &sb) != 0 || S_ISDIR(sb.st_mode))
    error("Cannot open %s.", name.c_str());
  start_stream(fp.get(), name.c_str());
  parse_command(cfg, st);
  in_cmdfile = false;
  cmdfp = nullptr;
  cmdname = nullptr;
}

void command_parser::console_command(settings &cfg, store &st, FILE *in) {
  start_stream(in, nullptr);
  parse_command(cfg, st);
}

bool scan_number(const char *text, uint16_t *value) {
  const char *p = text;
  while ((*p >= '0' && *p <= '9') || (*p >= 'A' && *p <= 'F'))
    p++;
  unsigned radix;
  if (*p == '\0' || *p == ' ' || *p == ')')
    radix = 10;
  else if (*p == 'H')
    radix = 16;
  else if (*p == 'O')
    radix = 8;
  else
    return false;
  uint32_t n = 0;
  const char *q = text;
  for (; q < p; q++) {
    unsigned d = *q <= '9' ? static_cast<unsigned>(*q - '0') : static_cast<unsigned>(*q - 'A' + 10);
    if (d >= radix)
      break;
    n = n * radix + d;
    // Bigger than the 16-bit setting can hold: refused rather than wrapped.
    if (n > 65535)
      return false;
  }
  if (q == text)
    return false;
  *value = static_cast<uint16_t>(n);
  return true;
}

void do_item(settings &cfg, store &st, std::string text) {
  upper(&text);
  size_t eq = text.find('=');
  if (eq == std::string::npos && text[0] != '-') {
    add_infile(cfg, st, text);
    return;
  }
  size_t end = eq != std::string::npos ? eq : text.find('(');
  std::string name = text.substr(0, end);
  const char *value = end != std::string::npos ? text.c_str() + end + 1 : text.c_str();
  for (const option *o = option_table; o->name; o++) {
    if (name == o->name || name == o->abbrev) {
      o->apply(cfg, value);
      return;
    }
  }
  error("Bad command line option: %s.", text.c_str());
}

} // namespace telvo

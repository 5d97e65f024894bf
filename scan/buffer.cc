// Scanning a module from buffers in memory: the hooks that stand in for files and for
// stderr while one module is scanned on this thread.

#include "scan/buffer.h"

#include <filesystem>
#include <new>

namespace telvo::scan {

namespace {
thread_local const scan_hooks *hooks = nullptr;
}

const scan_hooks *current_scan_hooks() { return hooks; }

bool scan_text(const std::string &path, const scan_options &opt, const syntax *forced,
               const std::function<const std::string *(const std::string &)> &text_of,
               diagnostics &diag, xref_list *out, std::vector<scan_warning> *warnings,
               std::string *why) {
  scan_hooks h;
  h.text_of = [&](const std::string &p) -> const std::string * {
    if (!text_of)
      return nullptr;
    return text_of(std::filesystem::path(p).lexically_normal().string());
  };
  h.warning = [&](const std::string &file, uint32_t line, const std::string &what) {
    if (warnings)
      warnings->push_back({file, line, what});
  };
  struct restore {
    const scan_hooks *old;
    ~restore() { hooks = old; }
  } r{hooks};
  hooks = &h;
  bool quiet = diag.quiet;
  diag.quiet = true; // the notice about nasm is not for an editor
  diag.begin_module();
  *out = xref_list();
  bool ok = true;
  try {
    std::string text;
    if (!load_file(path, &text)) {
      *why = path + ": cannot open";
      ok = false;
    } else {
      syntax syn = forced ? *forced : guess_syntax(text);
      text.clear();
      if (syn == syntax::masm)
        scan_masm(path, opt, diag, out);
      else
        scan_nasm(path, opt, diag, out);
    }
  } catch (const scan_error &e) {
    *why = e.what();
    ok = false;
  } catch (const std::bad_alloc &) {
    *why = path + ": out of memory";
    ok = false;
  }
  diag.quiet = quiet;
  return ok;
}

} // namespace telvo::scan

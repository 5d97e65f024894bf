// The page formatter: the one road by which text reaches the report. It folds wide lines,
// counts lines, writes page headers, frames headings, and turns addresses into text.
// The page rules work in 16-bit arithmetic, as the report's layout has always been
// defined that way; every cast to a 16-bit type below is a deliberate wrap.

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/base.h"
#include "output/output.h"
#include "report/report.h"

namespace telvo {

static const std::string_view asmname = "TELVO Cross Reference Report";

void report_writer::report_write_failed() { error("Cannot Write Report File, %s", report_name.c_str()); }

void report_writer::count_written(size_t n) {
  written += n;
  if (written >= next_writeback) {
    if (outs) // a report the run's outputs began
      outs->start_writeback(outfile_slot::report);
    next_writeback = written + writeback_step;
  }
}

// The report's bytes gather here and go to the stream in big writes: a stream call per
// piece of every line cost more than the rest of printing it.
constexpr size_t pending_cap = 256 * 1024;

void report_writer::flushprint() {
  if (pending_len && fwrite_unlocked(pending.get(), 1, pending_len, report_fp) != pending_len)
    report_write_failed();
  count_written(pending_len);
  pending_len = 0;
}

void report_writer::put_bytes(const char *data, size_t n) {
  if (n > pending_cap - pending_len) {
    flushprint();
    if (n > pending_cap) {
      if (fwrite_unlocked(data, 1, n, report_fp) != n)
        report_write_failed();
      count_written(n);
      return;
    }
  }
  std::memcpy(pending.get() + pending_len, data, n);
  pending_len += n;
}

void report_writer::write_bytes(const char *data, size_t n) {
  if (n && write_fault.now())
    report_write_failed();
  put_bytes(data, n);
}

void report_writer::set_date(const settings &cfg) {
  if (!date.empty())
    return;
  std::time_t t = report_time(cfg);
  std::tm tm{};
  if (!(report_time_fixed(cfg) ? gmtime_r(&t, &tm) : localtime_r(&t, &tm)))
    tm = std::tm{};
  static const char days[] = "SunMonTueWedThuFriSat";
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  int wday = tm.tm_wday >= 0 && tm.tm_wday < 7 ? tm.tm_wday : 0;
  int mon = tm.tm_mon >= 0 && tm.tm_mon < 12 ? tm.tm_mon : 0;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.3s %.3s %02d %02d:%02d:%02d %lld", days + 3 * wday,
                months + 3 * mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(tm.tm_year) + 1900);
  date = buf;
}

void report_writer::initprint(FILE *fp, const settings &cfg) {
  report_fp = fp;
  if (!pending) {
    pending.reset(new char[pending_cap]);
    have_pages(pending.get(), pending.get() + pending_cap);
  }
  pending_len = 0; // whatever a failed report left
  pagewidth = cfg.pagewidth;
  pagelength = cfg.pagelength;
  addr_fmt = cfg.addr_fmt;
  report_name = cfg.rptname;
  linecount = pagelength; // the first line written begins page 1
  pageno = 0;
  date.clear(); // one stamp per report
  subtitle.assign(1, ' ');
  legend1.clear(); // a run that failed inside a section may have left them set
  legend2.clear();
  set_date(cfg);
  ejectpending = false;
  written = 0;
  next_writeback = writeback_step;
}

long find_break(int16_t limit, std::string_view text) {
  if (static_cast<long long>(text.size()) <= limit || limit <= 0)
    return -1;
  for (long p = limit; p >= 1; p--)
    if (text[p] == ' ')
      return p;
  return -1;
}

void report_writer::page_header() {
  pageno = static_cast<uint16_t>(pageno + 1);
  char pagetext[32];
  int plen = std::snprintf(pagetext, sizeof pagetext, "    Page %u", unsigned{pageno});
  auto g = static_cast<int16_t>(pagewidth - static_cast<int>(date.size()) - plen -
                                (static_cast<int>(asmname.size()) - 1));
  // A negative count is a left-justified field of that width: spaces all the same.
  size_t spaces = g < 0 ? static_cast<size_t>(-static_cast<int>(g)) : static_cast<size_t>(g);

  auto cut = static_cast<uint16_t>(pagewidth - 1);
  if (subtitle.size() > cut)
    subtitle.resize(cut);

  outbuf.assign("\f\r\n");
  outbuf.append(asmname);
  outbuf.append(spaces, ' ');
  outbuf.append(date);
  outbuf.append(pagetext, static_cast<size_t>(plen));
  outbuf.append("\r\n");
  outbuf.append(subtitle);
  outbuf.append("\r\n\r\n\r\n");
  outbuf.append(legend1);
  outbuf.append("\r\n");
  outbuf.append(legend2);
  outbuf.append("\r\n");
  write_bytes(outbuf.data(), outbuf.size());
  linecount = 8; // seven lines written, yet the count goes on from 8
}

// One write of the line, as one event for a failure on demand; its pieces go straight to
// the stream's buffer.
void report_writer::put_line(std::string_view text, int tabs) {
  if (static_cast<uint16_t>(pagelength - 1) < linecount || ejectpending)
    page_header();
  ejectpending = false;
  if (write_fault.now())
    report_write_failed();
  static const char tab3[] = "\t\t\t";
  auto ntabs = static_cast<size_t>(tabs);
  if (ntabs + text.size() + 2 <= pending_cap - pending_len) {
    char *to = pending.get() + pending_len;
    std::memcpy(to, tab3, ntabs);
    if (!text.empty())
      std::memcpy(to + ntabs, text.data(), text.size());
    std::memcpy(to + ntabs + text.size(), "\r\n", 2);
    pending_len += ntabs + text.size() + 2;
  } else {
    put_bytes(tab3, ntabs);
    put_bytes(text.data(), text.size());
    put_bytes("\r\n", 2);
  }
  linecount = static_cast<uint16_t>(linecount + 1);
}

void report_writer::printline(std::string_view text) {
  if (find_break(static_cast<int16_t>(pagewidth), text) < 0) {
    put_line(text, 0);
    return;
  }
  auto first_limit = static_cast<int16_t>(pagewidth - 8);
  auto next_limit = static_cast<int16_t>(pagewidth - 32);
  bool first = true;
  // The break's space starts the continuation: nothing of the text is dropped.
  while (!text.empty()) {
    long b = find_break(first ? first_limit : next_limit, text);
    size_t n = b < 0 ? text.size() : static_cast<size_t>(b);
    put_line(text.substr(0, n), first ? 0 : 3);
    text.remove_prefix(n);
    first = false;
  }
}

void report_writer::ejpage() { ejectpending = true; }

void report_writer::put_heading(std::string_view text) {
  std::string rule(text.size(), '-');
  printline(rule);
  printline(text);
  printline(rule);
  printline("");
}

const char *report_writer::hexaddr(uint32_t addr) {
  *put_addr(addrbuf, addr, addr_fmt) = '\0';
  return addrbuf;
}

} // namespace telvo

// The escapes of the JSON and HTML outputs, and the address forms every output shares.
// Names and file names come from old files as bytes; JSON keeps every byte recoverable,
// HTML shows them as a DOS screen did.

#include "output/output.h"

namespace telvo {

static const char hexdigits[] = "0123456789abcdef";

void append_json_string(std::string &out, std::string_view bytes) {
  out.push_back('"');
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out.append("\\u00");
      out.push_back(hexdigits[c >> 4]);
      out.push_back(hexdigits[c & 15]);
    }
  }
  out.push_back('"');
}

// Code page 437, bytes 128 to 255.
static const char16_t cp437_high[128] = {
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea, 0x00eb, 0x00e8,
    0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5, 0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2,
    0x00fb, 0x00f9, 0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192, 0x00e1,
    0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba, 0x00bf, 0x2310, 0x00ac, 0x00bd,
    0x00bc, 0x00a1, 0x00ab, 0x00bb, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
    0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, 0x2514, 0x2534,
    0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560,
    0x2550, 0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b,
    0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580, 0x03b1, 0x00df, 0x0393,
    0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4, 0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6,
    0x03b5, 0x2229, 0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248, 0x00b0,
    0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,
};

static void append_utf8(std::string &out, char16_t u) {
  if (u < 0x80) {
    out.push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (u >> 6)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xe0 | (u >> 12)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3f)));
  }
}

void append_html(std::string &out, std::string_view bytes, bool keep_tabs) {
  for (unsigned char c : bytes) {
    switch (c) {
    case '<':
      out.append("&lt;");
      break;
    case '>':
      out.append("&gt;");
      break;
    case '&':
      out.append("&amp;");
      break;
    case '"':
      out.append("&quot;");
      break;
    case '\'':
      out.append("&#39;");
      break;
    default:
      if (c == '\t' && keep_tabs)
        out.push_back('\t');
      else if (c >= 0x80)
        append_utf8(out, cp437_high[c - 0x80]);
      else if (c < 0x20)
        append_utf8(out, static_cast<char16_t>(0x2400 + c)); // control pictures
      else if (c == 0x7f)
        append_utf8(out, 0x2421);
      else
        out.push_back(static_cast<char>(c));
    }
  }
}

void append_anchor(std::string &out, std::string_view bytes) {
  for (unsigned char c : bytes) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('-');
      out.push_back(hexdigits[c >> 4]);
      out.push_back(hexdigits[c & 15]);
    }
  }
}

void append_definition_id(std::string &out, char table, const infile *module, const symrec *r) {
  if (table == 'S') {
    out.append("seg");
  } else {
    out.push_back(table);
  }
  out.push_back('.');
  if (module) {
    append_anchor(out, module->name);
    out.push_back('.');
  }
  append_anchor(out, name_of(r));
}

std::string iso_utc(std::time_t t) {
  std::tm tm{};
  if (!gmtime_r(&t, &tm))
    tm = std::tm{};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02dZ",
                static_cast<long long>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

// Lower-case hex digits of v, at least width of them, at out; returns the end.
static char *put_hex(char *out, uint32_t v, int width) {
  static const char digits[] = "0123456789abcdef";
  int n = 1;
  while (n < 8 && v >> (4 * n))
    n++;
  if (n < width)
    n = width;
  for (int i = n - 1; i >= 0; i--)
    *out++ = digits[(v >> (4 * i)) & 0xf];
  return out;
}

char *put_addr(char *out, uint32_t addr, char fmt) {
  switch (fmt) {
  case 'H':
    out = put_hex(out, (addr >> 16) & 0xff, 2);
    *out++ = ':';
    return put_hex(out, addr & 0xffff, 4);
  case 'L':
    return put_hex(out, addr, 8);
  default:
    return put_hex(out, addr, 4);
  }
}

void append_hexaddr(std::string &out, uint32_t addr, char fmt) {
  char text[16];
  out.append(text, static_cast<size_t>(put_addr(text, addr, fmt) - text));
}

} // namespace telvo

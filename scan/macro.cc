// Macro arguments and parameter substitution, as the assembler does them on text before the
// expanded line is read as a statement.

#include "scan/macro.h"

namespace telvo::scan {
namespace {

bool word_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '@' ||
         c == '$' || c == '?';
}
bool word_char(char c) { return word_start(c) || (c >= '0' && c <= '9'); }
char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }


size_t word_end(std::string_view s, size_t i) {
  while (i < s.size() && word_char(s[i]))
    i++;
  return i;
}

} // namespace

param_names::param_names(const std::vector<std::string> &names) : names_(names) {
  if (names.size() > 16)
    for (size_t k = names.size(); k-- > 0;)
      map_[names[k]] = int(k); // the first of equal names wins, as in the scan
}

int param_names::find(std::string_view word) const {
  if (!map_.empty()) {
    std::string u(word);
    for (char &c : u)
      c = upper(c);
    auto it = map_.find(u);
    return it == map_.end() ? -1 : it->second;
  }
  for (size_t k = 0; k < names_.size(); k++) {
    const std::string &n = names_[k];
    if (n.size() != word.size())
      continue;
    size_t i = 0;
    while (i < n.size() && upper(word[i]) == n[i])
      i++;
    if (i == n.size())
      return int(k);
  }
  return -1;
}

std::vector<std::string> split_args(std::string_view text, const percent_eval &eval) {
  std::vector<std::string> out;
  size_t i = 0, n = text.size();
  bool after_comma = false;
  for (;;) {
    while (i < n && blank(text[i]))
      i++;
    if (i >= n || text[i] == ';') {
      if (after_comma)
        out.emplace_back();
      return out;
    }
    std::string cur;
    size_t kept = 0; // cur's length up to its last character that is not a trailing blank
    bool literal = false;
    while (i < n && text[i] != ',' && text[i] != ';') {
      char c = text[i];
      if (c == '<') {
        int depth = 1;
        i++;
        while (i < n && depth) {
          char d = text[i];
          if (d == '!' && i + 1 < n) {
            cur += text[i + 1];
            i += 2;
            continue;
          }
          if (d == '<')
            depth++;
          else if (d == '>' && --depth == 0) {
            i++;
            break;
          }
          cur += d;
          i++;
        }
        kept = cur.size();
        literal = true;
        continue;
      }
      if (c == '\'' || c == '"') {
        size_t s = i++;
        for (;;) {
          while (i < n && text[i] != c)
            i++;
          if (i + 1 < n && text[i + 1] == c) {
            i += 2;
            continue;
          }
          break;
        }
        if (i < n)
          i++;
        cur.append(text.substr(s, i - s));
        kept = cur.size();
        continue;
      }
      if (c == '!' && i + 1 < n) {
        cur += text[i + 1];
        i += 2;
        kept = cur.size();
        continue;
      }
      if (c == '%' && !literal && eval) {
        // "%expr" stands for the expression's value, in front of an argument or after
        // text it is joined to ("?z%?i"); the expression runs to the argument's end.
        size_t s = ++i;
        while (i < n && text[i] != ',' && text[i] != ';')
          i++;
        std::string v;
        if (eval(text.substr(s, i - s), &v)) {
          cur += v;
        } else {
          cur.append(text.substr(s, i - s));
          while (!cur.empty() && blank(cur.back()))
            cur.pop_back();
        }
        kept = cur.size();
        continue;
      }
      cur += c;
      if (!blank(c))
        kept = cur.size();
      i++;
    }
    cur.resize(kept);
    out.push_back(std::move(cur));
    after_comma = i < n && text[i] == ',';
    if (!after_comma) {
      // ';' or the end of the text
      return out;
    }
    i++;
  }
}

std::vector<std::string> bind_args(const macro_def &d, std::vector<std::string> args) {
  std::vector<std::string> values(d.params.size());
  for (size_t k = 0; k < d.params.size(); k++)
    values[k] = k < args.size() ? std::move(args[k]) : d.defaults[k];
  if (d.vararg && !d.params.empty())
    for (size_t k = d.params.size(); k < args.size(); k++)
      values.back() += "," + args[k];
  return values;
}

void substitute(std::string_view line, const param_names &names,
                const std::vector<std::string> &values, std::string *out) {
  out->clear();
  size_t i = 0, n = line.size();
  while (i < n) {
    char c = line[i];
    if (c == ';')
      return;
    if (c == '\'' || c == '"') {
      // In quotes only a name joined by '&' is a parameter.
      out->push_back(c);
      i++;
      while (i < n) {
        char d = line[i];
        if (d == c) {
          out->push_back(d);
          i++;
          if (i < n && line[i] == c) {
            out->push_back(c);
            i++;
            continue;
          }
          break;
        }
        if (d == '&' && i + 1 < n && word_start(line[i + 1])) {
          size_t e = word_end(line, i + 1);
          int k = names.find(line.substr(i + 1, e - i - 1));
          if (k >= 0) {
            out->append(values[size_t(k)]);
            i = e < n && line[e] == '&' ? e + 1 : e;
            continue;
          }
        }
        if (word_start(d)) {
          size_t e = word_end(line, i);
          int k = e < n && line[e] == '&' ? names.find(line.substr(i, e - i)) : -1;
          if (k >= 0) {
            out->append(values[size_t(k)]);
            i = e + 1;
          } else {
            out->append(line.substr(i, e - i));
            i = e;
          }
          continue;
        }
        out->push_back(d);
        i++;
      }
      continue;
    }
    if (word_start(c)) {
      size_t e = word_end(line, i);
      int k = names.find(line.substr(i, e - i));
      if (k >= 0)
        out->append(values[size_t(k)]);
      else
        out->append(line.substr(i, e - i));
      i = e;
      continue;
    }
    if (c >= '0' && c <= '9') {
      size_t e = word_end(line, i);
      out->append(line.substr(i, e - i));
      i = e;
      continue;
    }
    if (c != '&')
      out->push_back(c);
    i++;
  }
}

} // namespace telvo::scan

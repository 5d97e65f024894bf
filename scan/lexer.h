// The lexer layer that both syntaxes share: character classes made from a syntax's rules,
// word hashing while a word is upper-cased, a word table that holds reserved words and
// symbols alike, and the tokenizer skeleton that splits a line up to its comment. What
// differs between syntaxes (which characters make words, comment and quote rules, where a
// '.' starts a word) is data and a predicate handed in; the rest is written once.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace telvo::scan {

constexpr uint8_t c_start = 1, c_word = 2, c_digit = 4, c_space = 8;

// Letters always start words and digits always continue them; start_extra and word_extra
// add a syntax's own characters. Blanks are space, tab, FF, VT, CR, NUL and the DOS end
// mark.
struct char_table {
  uint8_t cls[256] = {};
  uint8_t up[256] = {};
  constexpr char_table(const char *start_extra, const char *word_extra) {
    for (int c = 0; c < 256; c++) {
      up[c] = uint8_t(c >= 'a' && c <= 'z' ? c - 32 : c);
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        cls[c] |= c_start | c_word;
      if (c >= '0' && c <= '9')
        cls[c] |= c_word | c_digit;
      if (c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r' || c == 0x1a || c == 0)
        cls[c] |= c_space;
    }
    for (const char *p = start_extra; *p; p++)
      cls[uint8_t(*p)] |= c_start | c_word;
    for (const char *p = word_extra; *p; p++)
      cls[uint8_t(*p)] |= c_word;
  }
};

// FNV-1a over the upper-cased bytes: a word is hashed as it is read.
constexpr uint64_t hash_seed = 0xcbf29ce484222325ULL;
inline uint64_t hash_step(uint64_t h, uint8_t c) { return (h ^ c) * 0x100000001b3ULL; }

// An open-addressing table of Entry records (which need `uint32_t key, key_len`), keys
// kept in one arena, upper-cased when folded. Records are made in blocks and never move,
// so pointers to them stay good; a slot keeps the hash so that a probe past another word
// does not touch that word's record.
template <class Entry> class word_table {
public:
  word_table() : slots_(4096) {}

  Entry *find(uint64_t h, const char *p, size_t n, bool fold) const {
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const slot &s = slots_[i];
      if (!s.e)
        return nullptr;
      if (s.hash == h && s.e->key_len == n && same(s.e, p, n, fold))
        return s.e;
    }
  }

  Entry *find_or_add(uint64_t h, const char *p, size_t n, bool fold) {
    size_t mask = slots_.size() - 1;
    size_t i = h & mask;
    for (;; i = (i + 1) & mask) {
      const slot &s = slots_[i];
      if (!s.e)
        break;
      if (s.hash == h && s.e->key_len == n && same(s.e, p, n, fold))
        return s.e;
    }
    Entry *e = new_entry();
    e->key = uint32_t(keys_.size());
    e->key_len = uint32_t(n);
    for (size_t k = 0; k < n; k++)
      keys_ += fold ? upper(p[k]) : p[k];
    slots_[i] = {h, e};
    if (++used_ * 2 > slots_.size())
      grow();
    return e;
  }

  // The upper-cased word's entry, made when new.
  Entry *word(const char *p, size_t n) {
    uint64_t h = hash_seed;
    for (size_t i = 0; i < n; i++)
      h = hash_step(h, uint8_t(upper(p[i])));
    return find_or_add(h, p, n, true);
  }

  std::string_view key(const Entry *e) const {
    return std::string_view(keys_.data() + e->key, e->key_len);
  }

  template <class F> void for_each(F f) {
    for (const slot &s : slots_)
      if (s.e)
        f(s.e);
  }

private:
  struct slot {
    uint64_t hash = 0;
    Entry *e = nullptr;
  };
  std::vector<slot> slots_;
  size_t used_ = 0;
  std::vector<std::unique_ptr<Entry[]>> blocks_;
  size_t block_used_ = 0;
  std::string keys_;

  static char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

  bool same(const Entry *e, const char *p, size_t n, bool fold) const {
    const char *key = keys_.data() + e->key;
    if (!fold)
      return std::memcmp(key, p, n) == 0;
    for (size_t i = 0; i < n; i++)
      if (key[i] != upper(p[i]))
        return false;
    return true;
  }

  Entry *new_entry() {
    if (blocks_.empty() || block_used_ == 1024) {
      blocks_.emplace_back(new Entry[1024]);
      block_used_ = 0;
    }
    return &blocks_.back()[block_used_++];
  }

  void grow() {
    std::vector<slot> old(slots_.size() * 2);
    old.swap(slots_);
    size_t mask = slots_.size() - 1;
    for (const slot &s : old)
      if (s.e) {
        size_t i = s.hash & mask;
        while (slots_[i].e)
          i = (i + 1) & mask;
        slots_[i] = s;
      }
  }
};

enum class tk : uint8_t { word, number, string, punct };

template <class Entry> struct basic_token {
  tk type;
  char c;      // the character of a punct token
  uint32_t pos, len;
  Entry *e;    // words only
};

// What a syntax's tokenizer needs to know beyond its character table.
struct lex_rules {
  const char_table *chars;
  char comment;        // starts the rest-of-line comment
  const char *quotes;  // characters that open a string
  bool doubled_quote;  // a quote written twice stands for itself inside its string
  bool backslash_escape; // '\' escapes the next character inside a `backquoted` string
};

// Tokens kept of one line: no statement has so many, and a hostile line (a hundred
// megabytes of punctuation or NUL bytes) then costs memory near its own size.
constexpr size_t max_line_tokens = size_t(1) << 20;

// Splits line into tokens up to its comment. Each word is found (or added) through
// look(p, n, h), h being the word's upper-cased hash; dot_word(tokens so far) says whether
// a '.' followed by a word character begins a word there. Only short runs of punctuation
// mean anything ("($-$$)"); a longer run keeps its first eight tokens and its last, so a
// line of punctuation takes the memory of a few tokens. False when the line has more than
// max_line_tokens tokens; the first ones are kept.
template <class Entry, class Look, class DotWord>
bool tokenize(const lex_rules &r, const char *p, size_t n, std::vector<basic_token<Entry>> *out,
              Look &&look, DotWord &&dot_word) {
  const char_table &ch = *r.chars;
  out->clear();
  size_t i = 0, run = 0;
  while (i < n) {
    if (out->size() == max_line_tokens)
      return false;
    uint8_t c = uint8_t(p[i]);
    uint8_t cl = ch.cls[c];
    if (cl & c_space) {
      i++;
      continue;
    }
    if (c == uint8_t(r.comment))
      break;
    if (cl & c_start ||
        (c == '.' && i + 1 < n && (ch.cls[uint8_t(p[i + 1])] & c_word) && dot_word(*out))) {
      size_t s = i++;
      uint64_t h = hash_step(hash_seed, ch.up[c]);
      while (i < n && (ch.cls[uint8_t(p[i])] & c_word)) {
        h = hash_step(h, ch.up[uint8_t(p[i])]);
        i++;
      }
      out->push_back({tk::word, 0, uint32_t(s), uint32_t(i - s), look(p + s, i - s, h)});
      run = 0;
      continue;
    }
    if (cl & c_digit) {
      size_t s = i++;
      while (i < n && ((ch.cls[uint8_t(p[i])] & c_word) || p[i] == '.'))
        i++;
      out->push_back({tk::number, 0, uint32_t(s), uint32_t(i - s), nullptr});
      run = 0;
      continue;
    }
    if (std::strchr(r.quotes, char(c)) && c) {
      size_t s = i++;
      for (;;) {
        while (i < n && p[i] != char(c)) {
          if (r.backslash_escape && c == '`' && p[i] == '\\' && i + 1 < n)
            i++;
          i++;
        }
        if (r.doubled_quote && i + 1 < n && p[i + 1] == char(c)) {
          i += 2;
          continue;
        }
        break;
      }
      if (i < n)
        i++;
      out->push_back({tk::string, 0, uint32_t(s), uint32_t(i - s), nullptr});
      run = 0;
      continue;
    }
    if (run >= 8 && out->back().type == tk::punct)
      out->back() = {tk::punct, char(c), uint32_t(i), 1, nullptr};
    else
      out->push_back({tk::punct, char(c), uint32_t(i), 1, nullptr});
    run++;
    i++;
  }
  return true;
}

// Calls f(word) for each word of a list of words separated by blanks, as the tables of
// reserved words are written.
template <class F> void for_each_word(const char *text, F f) {
  for (const char *p = text; *p;) {
    while (*p == ' ')
      p++;
    const char *b = p;
    while (*p && *p != ' ')
      p++;
    if (p > b)
      f(std::string_view(b, size_t(p - b)));
  }
}

} // namespace telvo::scan

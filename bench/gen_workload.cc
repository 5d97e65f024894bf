// Writes a synthetic code base for the benchmarks: MODULES cross-reference files with
// PROC blocks, module-local labels, publics, segments, references to names of other
// modules (some read before their module defines them), names never defined, and a
// linker symbol file; plus a command file "cmd" that reads them all.
//
//   telvo_gen DIR MODULES DEFS REFS     (DEFS definitions and REFS references per module)

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

uint64_t rng = 0x2545f4914f6cdd1dull;
uint32_t next(uint32_t n) {
  rng ^= rng << 13;
  rng ^= rng >> 7;
  rng ^= rng << 17;
  return static_cast<uint32_t>((rng >> 11) % n);
}

void put(std::string &s, const char *a, long n) { s.append(a).append(std::to_string(n)); }

// prefix, a, '_', b: a label such as "V12_7", built by appending.
std::string label(const char *prefix, long a, long b) {
  std::string s = prefix;
  s += std::to_string(a);
  s += '_';
  s += std::to_string(b);
  return s;
}

bool write_file(const std::filesystem::path &p, const std::string &bytes) {
  FILE *f = std::fopen(p.c_str(), "wb");
  if (!f)
    return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fputs("usage: telvo_gen DIR MODULES DEFS REFS\n", stderr);
    return 2;
  }
  std::filesystem::path dir = argv[1];
  long modules = std::atol(argv[2]), defs = std::atol(argv[3]), refs = std::atol(argv[4]);
  if (modules < 1 || defs < 4 || refs < 0)
    return 2;
  std::filesystem::create_directories(dir);
  const long procs = defs / 4 > 0 ? defs / 4 : 1; // every module: PROCs, then labels and data
  const int segs = 8;
  std::string sym, x;
  for (long m = 0; m < modules; m++) {
    x.clear();
    bool header = m % 5 == 4; // some files name their source once, in a "#" line
    std::string src = "M";
    src += std::to_string(m);
    src += ".ASM";
    if (header)
      x += "#" + src + " generated\r\n";
    auto def = [&](const std::string &name, char kind, char scope, const std::string &file,
                   const std::string &seg, const std::string &proc, long line) {
      x += name;
      x += ' ';
      x += kind;
      x += ' ';
      x += scope;
      x += ' ';
      if (!header)
        x += file + ' ';
      x += seg + ' ' + proc + ' ' + std::to_string(line) + "\r\n";
    };
    for (int s = 0; s < segs; s++)
      def("SEG" + std::to_string(s), 'S', 'G', src, "%", "%", 1 + s);
    for (long i = 0; i < defs; i++) {
      std::string seg = "SEG" + std::to_string(i % segs);
      long line = 10 + i * 3;
      if (i < procs) {
        bool pub = i % 3 != 0;
        std::string name = label(pub ? "P" : "LP", m, i);
        def(name, 'P', pub ? 'G' : 'M', src, seg, "%", line);
        if (pub)
          sym += "0G    " + name + " " + std::to_string(1000 + i * 16) + "\r\n";
      } else if (i % 2) {
        std::string name = label("V", m, i);
        def(name, 'V', 'G', i % 7 ? src : "DEFS.INC", seg, label("P", m, 1), line);
        sym += "0G    " + name + " " + std::to_string(2000 + i * 4) + "\r\n";
      } else {
        def(label("L", m, i), 'L', 'M', src, seg,
            label("LP", m, (i / 7 % procs) / 3 * 3), line);
      }
    }
    x += "%\r\n";
    // References come in blocks inside one PROC, as an assembler walks a module.
    long proc = 0;
    for (long r = 0; r < refs; r++) {
      if (r % 40 == 0)
        proc = next(static_cast<uint32_t>(procs));
      std::string name;
      uint32_t k = next(100);
      long i = 1 + 2 * next(static_cast<uint32_t>((defs - procs) / 2 + 1)) + procs;
      if (i >= defs)
        i = procs > 1 ? 1 : 0;
      long other = next(static_cast<uint32_t>(modules));
      if (k < 45) {
        name = label("L", m, i - 1 >= procs ? i - 1 : i);
        if (i - 1 < procs || (i - 1) % 2)
          name = label("V", m, i);
      } else if (k < 75) {
        name = label("V", other, i); // often forward
      } else if (k < 90) {
        long p = next(static_cast<uint32_t>(procs));
        name = label(p % 3 ? "P" : "LP", p % 3 ? other : m, p);
      } else if (k < 97) {
        put(name, "EXTERN", next(500)); // never defined
      } else {
        name = "SEG" + std::to_string(next(segs));
      }
      x += name;
      put(x, " ", 10 + r * 7 % 70000 - (r % 97 == 0 ? 80000 : 0));
      std::string pname = label(proc % 3 ? "P" : "LP", m, proc);
      put(x, " SEG", r / 40 % segs);
      x += ' ';
      x += r % 40 < 2 ? std::string("%") : pname;
      if (!header)
        x += r % 11 ? " " + src : std::string(" DEFS.INC");
      x += "\r\n";
    }
    std::string file = "m";
    file += std::to_string(m);
    file += ".xrf";
    if (!write_file(dir / file, x))
      return 1;
  }
  if (!write_file(dir / "prog.sym", sym))
    return 1;
  std::string cmd = "out = prog";
  for (long m = 0; m < modules; m++)
    cmd += " m" + std::to_string(m);
  cmd += " -QU;\n";
  return write_file(dir / "cmd", cmd) ? 0 : 1;
}

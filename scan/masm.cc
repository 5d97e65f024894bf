// The MASM-style scanner (MASM 5 and 6, TASM in both modes): SEGMENT/PROC sources with
// their includes and simplified segment directives, read line by line in one pass, with
// macros expanded and conditions assembled as the assembler does (macro.h, conditions.h).
// Every name that a line defines becomes a definition, every other name in an operand a
// reference; what a macro expansion makes belongs to the line of the call.
//
// It runs at hundreds of megabytes a second on plain code: a line is split into tokens
// once (lexer.h), each word is upper-cased and hashed while it is read, and one
// open-addressing table holds both the reserved words and the module's symbols.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "scan/conditions.h"
#include "scan/lexer.h"
#include "scan/macro.h"
#include "scan/scan.h"
#include "scan/words.h"
#include "scan/xref_rules.h"

namespace telvo::scan {
namespace {

// What a reserved word is to the scanner.
enum class rw : uint8_t {
  none,      // a symbol's name
  reg,       // register: never a reference
  op,        // operator or type word in expressions: never a reference
  mnemonic,  // instruction or prefix: the line's operands follow
  directive, // see dir
  // SEGMENT operands such as PARA or COMMON are skipped there, but statement(), declared_names()
  // and refs_from() accept these words as ordinary names, so data called MEMORY still gets its
  // definition and references.
  seg_attr,  // align, combine and use words of a SEGMENT line, names elsewhere
};

enum class dir : uint8_t {
  none, segment, ends, proc, endp, group, assume, label, data, equ, textequ, struc, record,
  public_, extrn, global, comm, include, macro, endm, repeat, irp, if_, else_, elseif, endif,
  comment, end, model, simple_seg, ignore, refs, local, typedef_, radix, ideal_seg, cpu,
  exitm, purge, proto, option,
};

enum class cond : uint8_t {
  expr, not_expr, def, ndef, pass1, pass2, blank, nblank, idn, idni, dif, difi,
};

// What a repeat block does with its body.
enum class block : uint8_t { macro, rept, irp, irpc, while_ };

// A symbol's table entry; reserved words have entries too.
struct entry : name_state {
  uint32_t key;     // offset of the key in the key arena
  uint32_t key_len;
  int64_t value = 0;
  rw word = rw::none;
  dir d = dir::none;
  uint8_t sub = 0;        // a directive's variant: data size, cond kind, segment kind
  bool is_public = false; // named by PUBLIC or GLOBAL
  bool declared = false;  // EXTRN, -D or any definition: IFDEF is true
  bool known = false;     // value is known (an equate of a number)
  bool absolute = false;  // an equate without a home segment
  bool is_macro = false;
  bool is_type = false;   // a structure, record or typedef name
  bool named = false;     // a reserved word that PUBLIC, EXTRN or COMM names as a symbol
  bool core = false;      // a directive of the oldest dialect: never a name in first place
  bool late_op = false;   // an operator that later assemblers added: a name in older code
  uint8_t level = 0;      // the processor level from which a register is reserved
  rw latent = rw::none;   // a register's word while its level is not in force
  int32_t macro = -1;     // index of its macro while one of this name is defined
  entry *alias = nullptr; // while its PROC is open: this PROC's own label of this name
};

using token = basic_token<entry>;

// MASM words: '_', '@', '$' and '?' are letters; ';' starts a comment; a quote written twice
// stands for itself.
constexpr char_table chars("_@$?", "");
constexpr lex_rules masm_rules{&chars, ';', "'\"", true, false};

// The result of an expression. The reloc count tells numbers from addresses: "msg + 4" has 1 and
// is an address in the segment of msg, while "$ - msg" has 1 - 1 = 0 and is a plain number. Code
// positions are not counted, so labels and $ contribute 0 to v, and it is reloc and seg that say
// something about them.
struct value {
  int64_t v = 0;
  bool known = true;
  int reloc = 0;    // relocatable terms added minus subtracted
  uint32_t seg = 0; // the segment of a relocatable term
};

struct entry;

// Remembers where a block was opened, so that an error about a missing end can point at its first
// line. It serves segments, PROCs, repeat blocks, macros and COMMENT blocks. The last two fields
// matter for PROCs alone, and the name is 0 where the block has none.
struct open_block {
  uint32_t line;
  std::string file;
  uint32_t name = 0;
  size_t first_ref = 0; // a PROC's first reference
  // A PROC's own labels whose names an earlier PROC already holds: name, own entry.
  std::vector<std::pair<entry *, entry *>> aliases = {};
};


class masm_scanner {
public:
  masm_scanner(const scan_options &opt, diagnostics &diag, xref_list *out)
      : opt_(opt), diag_(diag), out_(out) {
    add_words(registers_text, rw::reg, dir::none, 0);
    // Registers are reserved from the processor that has them on; the rest of the list
    // (64-bit registers, other assemblers' names) never is in MASM code.
    table_.for_each([this](entry *e) {
      if (e->word == rw::reg) {
        e->latent = rw::reg;
        e->level = 7;
        levelled_.push_back(e);
      }
    });
    set_level("al ah ax bl bh bx cl ch cx dl dh dx si di bp sp cs ds es ss st", 0);
    set_level("eax ebx ecx edx esi edi ebp esp fs gs cr0 cr2 cr3 cr4 dr0 dr1 dr2 dr3 dr6 "
              "dr7 tr3 tr4 tr5 tr6 tr7",
              3);
    set_level("mm0 mm1 mm2 mm3 mm4 mm5 mm6 mm7 xmm0 xmm1 xmm2 xmm3 xmm4 xmm5 xmm6 xmm7", 6);
    add_words(mnemonics_text, rw::mnemonic, dir::none, 0);
    add_words("ptr offset seg short near far byte word dword fword qword tbyte sbyte sword "
              "sdword real4 real8 real10 type size length sizeof lengthof width mask high low "
              "highword lowword this dup mod shl shr and or xor not eq ne lt le gt ge nothing "
              "abs proc near16 near32 far16 far32 flat .type opattr $ ? @b @f @data @code "
              "@curseg @filename @fardata @fardata? @wordsize @model @datasize @codesize "
              "@stack @cpu @version @interface @line @date @time @@ addr @catstr @substr "
              "@instr @sizestr @environ carry? zero? overflow? sign? parity? mmword xmmword",
              rw::op, dir::none, 0);
    // Language words of PROC, EXTRN and TASM's "CALL name C, args": names only where the
    // module makes them so.
    add_words("c pascal basic fortran syscall stdcall prolog nolanguage cpp", rw::op, dir::none,
              1);
    add_words("para page public stack common memory at private use16 use32 align "
              "readonly execonly",
              rw::seg_attr, dir::none, 0);
    add_dir("segment", dir::segment);
    add_dir("ends", dir::ends);
    add_dir("proc", dir::proc);
    add_dir("endp", dir::endp);
    add_dir("group", dir::group);
    add_dir("assume", dir::assume);
    add_dir("label", dir::label);
    for (const char *w : {"db", "dw", "dd", "df", "dp", "dq", "dt"})
      add_dir(w, dir::data);
    add_dir("equ", dir::equ);
    for (const char *w : {"textequ", "catstr", "substr", "instr", "sizestr"})
      add_dir(w, dir::textequ);
    add_dir("struc", dir::struc);
    add_dir("struct", dir::struc);
    add_dir("union", dir::struc);
    add_dir("record", dir::record);
    add_dir("public", dir::public_);
    add_dir("publicdll", dir::public_);
    add_dir("extrn", dir::extrn);
    add_dir("extern", dir::extrn);
    add_dir("externdef", dir::global);
    add_dir("global", dir::global);
    add_dir("comm", dir::comm);
    add_dir("include", dir::include);
    add_dir("macro", dir::macro);
    add_dir("endm", dir::endm);
    add_dir("rept", dir::repeat);
    add_dir("repeat", dir::repeat);
    add_dir("while", dir::repeat, 1);
    add_dir("irp", dir::irp);
    add_dir("for", dir::irp);
    add_dir("irpc", dir::irp, 1);
    add_dir("forc", dir::irp, 1);
    struct {
      const char *w;
      cond c;
    } conds[] = {{"if", cond::expr},    {"ife", cond::not_expr}, {"ifdef", cond::def},
                 {"ifndef", cond::ndef}, {"if1", cond::pass1},    {"if2", cond::pass2},
                 {"ifb", cond::blank},   {"ifnb", cond::nblank},  {"ifidn", cond::idn},
                 {"ifidni", cond::idni}, {"ifdif", cond::dif},    {"ifdifi", cond::difi}};
    for (const auto &c : conds) {
      add_dir(c.w, dir::if_, uint8_t(c.c));
      add_dir(("else" + std::string(c.w)).c_str(), dir::elseif, uint8_t(c.c));
    }
    add_dir("else", dir::else_);
    add_dir("endif", dir::endif);
    add_dir("comment", dir::comment);
    add_dir("end", dir::end);
    add_dir(".model", dir::model);
    add_dir("model", dir::model);
    struct {
      const char *w;
      uint8_t k;
    } simple[] = {{".code", 0},     {".data", 1},     {".data?", 2},     {".const", 3},
                  {".fardata", 4},  {".fardata?", 5}, {".stack", 6},     {"codeseg", 0},
                  {"dataseg", 1},   {"udataseg", 2},  {"constseg", 3},   {"fardata", 4},
                  {"ufardata", 5}};
    for (const auto &s : simple)
      add_dir(s.w, dir::simple_seg, s.k);
    add_words("title subttl page name .list .xlist .lall .sall .xall .cref .xcref .sfcond "
              ".lfcond .tfcond .listall .listif .listmacro .listmacroall .nolist .nocref "
              ".nolistif .nolistmacro %out echo .8086 .8087 .186 .286 .286c .286p .287 .386 "
              ".386c .386p .387 .486 .486p .586 .586p .686 .686p .mmx .xmm .k3d .no87 p8086 "
              "p186 p286 p286n p286p p386 p386n p386p p486 p486n p586 p586n p686 p8087 p287 "
              "p387 pno87 locals nolocals jumps nojumps ideal masm masm51 nomasm51 quirks "
              "smart nosmart multerrs nomulterrs warn nowarn option .startup .exit dosseg "
              ".dosseg .seq .alpha purge includelib .err .err1 .err2 .erre .errnz .errdef "
              ".errndef .errb .errnb .erridn .erridni .errdif .errdifi %list %nolist %ctls "
              "%noctls %macs %nomacs %syms %nosyms %conds %noconds %incl %noincl %newpage "
              "%pagesize %title %subttl %bin %depth %linum %pcnt %text %trunc %notrunc "
              "emul noemul exitm goto .radix .fpo .safeseh popcontext pushcontext "
              "uses exitcode startupcode .allocstack .endprolog .pushframe .pushreg .savereg "
              ".savexmm128 .setframe",
              rw::directive, dir::ignore, 0);
    struct {
      const char *w;
      uint8_t level;
    } cpus[] = {{".8086", 0}, {".186", 1}, {".286", 2}, {".286c", 2}, {".286p", 2},
                {".386", 3},  {".386c", 3}, {".386p", 3}, {".486", 4}, {".486p", 4},
                {".586", 5},  {".586p", 5}, {".686", 6}, {".686p", 6}, {".mmx", 6},
                {".xmm", 6},  {"p8086", 0}, {"p186", 1}, {"p286", 2}, {"p286n", 2},
                {"p286p", 2}, {"p386", 3},  {"p386n", 3}, {"p386p", 3}, {"p486", 4},
                {"p486n", 4}, {"p586", 5},  {"p586n", 5}, {"p686", 6}};
    for (const auto &c : cpus)
      add_dir(c.w, dir::cpu, c.level);
    add_dir("option", dir::option);
    add_dir("exitm", dir::exitm);
    add_dir("purge", dir::purge);
    add_dir(".radix", dir::radix);
    add_dir("radix", dir::radix);
    // The assertion directives read their expressions as the assembler does, so the names
    // in them are references.
    add_words("org even align .if .elseif .else .endif .while .endw .repeat .until "
              ".untilcxz .break .continue invoke .err .err1 .err2 .erre .errnz .errdef "
              ".errndef",
              rw::directive, dir::refs, 0);
    add_dir("local", dir::local);
    add_dir("arg", dir::local, 1); // TASM's arguments of a PROC, as LOCAL names its variables
    add_dir("proto", dir::proto);
    add_dir("typedef", dir::typedef_);
    // Directives of the oldest dialect are directives wherever they stand first; words that
    // later assemblers added may name symbols in code written before them.
    table_.for_each([](entry *e) {
      if (e->word == rw::directive)
        e->core = true;
    });
    for (const char *w :
         {"struct", "union", "typedef", "textequ", "catstr", "substr", "instr", "sizestr",
          "extern", "externdef", "global", "publicdll", "for", "forc", "while", "repeat",
          "echo", "invoke", "option", "uses", "align", "codeseg", "dataseg", "udataseg",
          "constseg", "fardata", "ufardata", "ideal", "masm", "locals", "nolocals", "jumps",
          "nojumps", "quirks", "smart", "nosmart", "warn", "nowarn", "emul", "noemul",
          "exitcode", "startupcode", "goto", "popcontext", "pushcontext", "multerrs",
          "nomulterrs", "masm51", "nomasm51", "model", "radix", "dp", "elseif", "includelib",
          "p8087", "p287", "p387", "pno87", "p8086", "p186", "p286", "p286n", "p286p", "p386",
          "p386n", "p386p", "p486", "p486n", "p586", "p586n", "p686", "arg", "proto"})
      reserved(w, std::strlen(w))->core = false;
    for (const char *w : {"elseifdef", "elseifndef", "elseif1", "elseif2", "elseifb",
                          "elseifnb", "elseifidn", "elseifidni", "elseifdif", "elseifdifi",
                          "elseife"})
      reserved(w, std::strlen(w))->core = false;
    table_.for_each([](entry *e) {
      if (e->word == rw::op)
        e->late_op = true;
    });
    for (const char *w : {"ptr", "offset", "seg", "short", "near", "far", "byte", "word",
                          "dword", "qword", "tbyte", "type", "size", "length", "this", "dup",
                          "mod", "shl", "shr", "and", "or", "xor", "not", "eq", "ne", "lt",
                          "le", "gt", "ge", "high", "low", "nothing", "$", "?"})
      reserved(w, std::strlen(w))->late_op = false;
    set_cpu(0);
    for (const auto &d : opt.defines) {
      entry *e = lookup(d.first.data(), d.first.size());
      e->declared = true;
      e->known = true;
      e->absolute = true;
      e->value = parse_define(d.second);
    }
  }

  void scan_module(const std::string &path) {
    std::string text;
    if (!load_file(path, &text))
      throw scan_error(path + ": cannot open");
    model_name_ = module_name_of(path);
    // About one reference per 20 bytes and a definition per 80 in real code: reserving as
    // much saves the copies of growing.
    out_->refs.reserve(text.size() / 20);
    out_->defs.reserve(text.size() / 80);
    out_->names.reserve(text.size() / 80);
    scan_file(path, text, 0);
    // Blocks still open at the end are closed there, as the assembler's listing shows them,
    // with a warning each; everything read stays.
    const std::string closed = "; closed at the end of the module";
    if (in_comment_)
      warn_at(comment_at_, "COMMENT block has no end" + closed);
    if (recording_)
      warn_at(rec_at_,
              std::string(rec_kind_ == block::macro ? "MACRO" : "repeat block") + " without ENDM" +
                  closed);
    for (const cond_frame &c : conds_.frames())
      warn_at({c.line, c.file}, "IF without ENDIF" + closed);
    for (const open_block &p : procs_)
      warn_at(p, "PROC " + out_->names[p.name] + " without ENDP" + closed);
    close_procs(0);
    place_held_refs();
    for (const entry *st : strucs_)
      if (st && st->def >= 0) {
        const definition &d = out_->defs[size_t(st->def)];
        warn_at({d.line, out_->files[d.file]},
                "structure " + std::string(key_of(st)) + " without ENDS" + closed);
      }
    for (entry *e : publics_)
      set_public_scope(e);
  }

private:
  const scan_options &opt_;
  diagnostics &diag_;
  xref_list *out_;
  xref_sink sink_{out_};
  bool keep_case_ = opt_.keep_case; // names as written (--keep-case, OPTION CASEMAP:NONE)

  static bool upper_is(std::string_view w, const char *want) {
    size_t n = std::strlen(want);
    if (w.size() != n)
      return false;
    for (size_t k = 0; k < n; k++)
      if (char(std::toupper(static_cast<unsigned char>(w[k]))) != want[k])
        return false;
    return true;
  }

  // Reserved words and symbols: keys upper-cased (as written with --keep-case, for
  // symbols only).
  word_table<entry> table_;

  // Position.
  std::string file_;
  uint32_t file_id_ = 0;
  uint32_t line_ = 0;
  int depth_ = 0;
  bool ended_ = false; // END seen: the rest of the module is not assembled

  // Blocks.
  std::vector<open_block> segs_;  // open segments, innermost last
  std::vector<open_block> procs_; // open PROCs
  std::vector<entry *> strucs_;   // open structures
  cond_stack conds_;
  // A macro or repeat block being recorded: its lines are kept, not read, up to its ENDM.
  bool recording_ = false;
  int rec_depth_ = 0;
  block rec_kind_ = block::macro;
  entry *rec_name_ = nullptr;  // the macro's name
  std::string rec_head_;       // a repeat block's count, condition or argument list
  std::shared_ptr<macro_def> rec_;
  open_block rec_at_;
  std::vector<std::shared_ptr<const macro_def>> macros_;
  macro_expander expander_;
  int macro_calls_ = 0; // macro expansions under way, repeat blocks not counted
  // Processor level and the expression width that goes with it.
  std::vector<entry *> levelled_;
  uint8_t cpu_ = 0;
  uint64_t mask_ = 0xffff;
  bool in_comment_ = false;
  char comment_delim_ = 0;
  open_block comment_at_;
  std::vector<entry *> publics_;
  int radix_ = 10;
  std::string model_name_;
  // Set by .MODEL MEDIUM, LARGE or HUGE. It makes .CODE name its segment after the module.
  bool far_code_ = false;
  // A name index, 0 until the first label, variable or PROC. "@@x" is stored under this parent's
  // name, so equal @@ names in different places stay apart.
  uint32_t local_parent_ = 0; // the last non-local label, for @@ labels

  // The current line.
  const char *lp_ = nullptr;
  size_t ll_ = 0;
  std::vector<token> toks_;
  // Used to build composed names. find_or_add() copies the bytes into the key arena, so the buffer
  // can be reused straight after a lookup.
  std::string scratch_;

  static std::string module_name_of(const std::string &path) {
    // "src/boot.asm" gives "BOOT". Only the last extension goes, and a file whose single dot comes
    // first keeps its whole name.
    std::string base = std::filesystem::path(path).filename().string();
    size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0)
      base.resize(dot);
    for (char &c : base)
      c = char(chars.up[uint8_t(c)]);
    return base;
  }

  // A -D value: a number as the source would write it (0FFFFH, 101B) or as C does (0x1F).
  int64_t parse_define(const std::string &s) const {
    if (s.empty())
      return 0;
    int64_t v = 0;
    if (number(s, &v))
      return v;
    char *end = nullptr;
    long long c = std::strtoll(s.c_str(), &end, 0);
    return (end && *end == 0) ? c : 0;
  }

  // ---- the table ----

  // Finds or adds the entry of the word p[0..n), whose upper-cased hash is h (with
  // --keep-case, reserved words are tried upper-cased first, then the word as written).
  entry *lookup(const char *p, size_t n, uint64_t h) {
    if (!keep_case_)
      return table_.find_or_add(h, p, n, true);
    entry *e = table_.find(h, p, n, true);
    if (e && e->word != rw::none)
      return e;
    uint64_t hk = hash_seed ^ 0x5bd1e995;
    for (size_t i = 0; i < n; i++)
      hk = hash_step(hk, uint8_t(p[i]));
    return table_.find_or_add(hk, p, n, false);
  }

  entry *lookup(const char *p, size_t n) {
    uint64_t h = hash_seed;
    for (size_t i = 0; i < n; i++)
      h = hash_step(h, chars.up[uint8_t(p[i])]);
    return lookup(p, n, h);
  }

  void add_words(const char *text, rw word, dir d, uint8_t sub) {
    for_each_word(text, [&](std::string_view w) {
      entry *e = reserved(w.data(), w.size());
      e->word = word;
      e->d = d;
      e->sub = sub;
    });
  }

  entry *reserved(const char *p, size_t n) { return table_.word(p, n); }

  void add_dir(const char *w, dir d, uint8_t sub = 0) {
    entry *e = reserved(w, std::strlen(w));
    e->word = rw::directive;
    e->d = d;
    e->sub = sub;
  }

  std::string_view key_of(const entry *e) const { return table_.key(e); }

  uint32_t id_of(entry *e) { return sink_.id_of(*e, key_of(e)); }

  uint32_t cur_seg() const { return segs_.empty() ? 0 : segs_.back().name; }
  uint32_t cur_proc() const { return procs_.empty() ? 0 : procs_.back().name; }

  // ---- output ----

  bool quiet() const { return conds_.quiet(); }

  // Uses of operator words, held until the end of the module shows whether it defines them.
  struct held_ref {
    entry *e;
    size_t at; // position in out_->refs when it was read
    uint32_t file, line, seg, proc;
  };
  std::vector<held_ref> held_;

  // The held uses of words the module came to define, put where they were read.
  void place_held_refs() {
    std::vector<held_ref> keep;
    for (const held_ref &h : held_)
      if ((h.e->def >= 0 || h.e->named) &&
          (keep.empty() || keep.back().e != h.e || keep.back().line != h.line ||
           keep.back().file != h.file))
        keep.push_back(h);
    held_.clear();
    if (keep.empty())
      return;
    std::vector<telvo::scan::reference> refs;
    refs.reserve(out_->refs.size() + keep.size());
    size_t k = 0;
    for (size_t r = 0; r <= out_->refs.size(); r++) {
      for (; k < keep.size() && keep[k].at == r; k++)
        refs.push_back({id_of(keep[k].e), keep[k].file, keep[k].line, keep[k].seg, keep[k].proc});
      if (r < out_->refs.size())
        refs.push_back(out_->refs[r]);
    }
    out_->refs = std::move(refs);
  }

  void reference(entry *e) {
    if (!quiet())
      sink_.reference(*e, key_of(e), file_id_, line_, cur_seg(), cur_proc());
  }

  // Defines e here. A second definition of the same name (a segment opened again, a
  // redefined '=' symbol) is a reference instead.
  bool define(entry *e, char k, uint32_t seg, uint32_t proc, char sc = scope::module) {
    if (e->def >= 0) {
      reference(e);
      return false;
    }
    if (quiet()) {
      e->declared = true;
      return false;
    }
    e->declared = true;
    if (e->is_public && sc == scope::module)
      sc = k == kind::equate && e->absolute ? scope::absolute : scope::global;
    return sink_.define(*e, key_of(e), k, file_id_, line_, seg, proc, sc, cur_seg(), cur_proc());
  }

  void set_public_scope(entry *e) {
    // Nothing to do yet: when the definition comes, define() sees is_public. A name that stays
    // undefined in this module is left alone. Calling this twice does no harm, because the scope
    // is then no longer the module one.
    if (e->def < 0)
      return;
    definition &d = out_->defs[size_t(e->def)];
    if (d.kind == kind::segment || d.kind == kind::group || d.scope != scope::module)
      return;
    d.scope = (d.kind == kind::equate && e->absolute) ? scope::absolute : scope::global;
  }

  void warn_at(const open_block &at, const std::string &what) { diag_.warn(at.file, at.line, what); }

  void set_level(const char *words, uint8_t level) {
    for_each_word(words, [&](std::string_view w) { reserved(w.data(), w.size())->level = level; });
  }

  // A processor directive: the registers it brings become reserved, and expressions are
  // 32-bit from the 386 on, 16-bit before it.
  void set_cpu(uint8_t level) {
    cpu_ = level;
    mask_ = level >= 3 ? 0xffffffffULL : 0xffffULL;
    for (entry *e : levelled_)
      e->word = e->level <= level ? e->latent : rw::none;
  }

  void skip(const std::string &what) {
    diag_.skip(file_, line_, what);
  }

  [[noreturn]] void fail(const std::string &what) {
    throw scan_error(file_ + ":" + std::to_string(line_) + ": " + what);
  }

  // ---- files and lines ----

  void scan_file(const std::string &path, const std::string &text, int depth) {
    std::string saved_file = file_;
    uint32_t saved_id = file_id_, saved_line = line_;
    file_ = path;
    file_id_ = uint32_t(out_->files.size());
    out_->files.push_back(path);
    depth_ = depth;
    mark_reserved_names(text);
    const char *p = text.data();
    const char *end = p + text.size();
    line_ = 0;
    while (p < end && !ended_) {
      const char *nl = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
      const char *le = nl ? nl : end;
      line_++;
      const char *ctrlz = static_cast<const char *>(std::memchr(p, 0x1a, size_t(le - p)));
      if (ctrlz) {
        scan_line(p, size_t(ctrlz - p));
        break;
      }
      scan_line(p, size_t(le - p));
      p = nl ? nl + 1 : end;
    }
    file_ = saved_file;
    file_id_ = saved_id;
    line_ = saved_line;
    depth_ = depth - 1;
  }

  // The assembler knows a module's names from its first pass, so a label spelled like an
  // instruction ("IN:", "IRET:") is a name even where it is used before it is defined
  // ("DW IN"). A quick look at each line's first words finds those names ahead of time:
  // a word before ':', or a word in the first column before a naming directive.
  void mark_reserved_names(const std::string &text) {
    const char *p = text.data(), *end = p + text.size();
    auto word_at = [&](const char *&q) {
      const char *b = q;
      while (q < end && (chars.cls[uint8_t(*q)] & c_word))
        q++;
      return size_t(q - b);
    };
    auto blanks = [&](const char *&q) {
      while (q < end && *q != '\n' && (chars.cls[uint8_t(*q)] & c_space))
        q++;
    };
    while (p < end) {
      const char *q = p;
      blanks(q);
      if (q < end && (chars.cls[uint8_t(*q)] & c_start)) {
        const char *b = q;
        size_t n = word_at(q);
        const char *after = q;
        blanks(q);
        // A name before a directive stands in the first column, where instructions do not.
        bool label = q < end && *q == ':', names = label;
        if (!names && b == p && q > after && q < end && (chars.cls[uint8_t(*q)] & c_start)) {
          const char *b2 = q;
          size_t n2 = word_at(q);
          entry *w2 = lookup(b2, n2);
          names = w2->word == rw::directive && w2->core && names_first(w2->d);
        }
        if (names) {
          entry *e = lookup(b, n);
          if (e->word == rw::mnemonic || (e->word == rw::directive && (label || !e->core)))
            e->named = true;
        }
      }
      const char *nl = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
      p = nl ? nl + 1 : end;
    }
  }

  void scan_line(const char *p, size_t n) {
    lp_ = p;
    ll_ = n;
    if (in_comment_) {
      if (std::memchr(p, comment_delim_, n))
        in_comment_ = false;
      return;
    }
    if (recording_) {
      record_line();
      return;
    }
    if (!tokenize())
      return;
    if (toks_.empty())
      return;
    if (!conds_.on()) {
      skip_false_line();
      return;
    }
    statement();
  }

  // Splits the line into tokens up to its comment. False when the line is empty.
  bool tokenize() {
    if (!::telvo::scan::tokenize(
            masm_rules, lp_, ll_, &toks_,
            [this](const char *p, size_t n, uint64_t h) { return lookup(p, n, h); },
            [this](const std::vector<token> &) { return starts_statement(); }))
      diag_.warn(file_, line_,
                 "line of more than " + std::to_string(max_line_tokens) +
                     " tokens; the rest of it is not read");
    return true;
  }

  // A '.' begins a word (".MODEL", ".DATA?") only as the first or second word of a
  // statement; elsewhere it is the field operator.
  bool starts_statement() const {
    if (toks_.empty())
      return true;
    if (toks_.size() == 1 && toks_[0].type == tk::word)
      return true;
    // The third case is a directive after a label, as in "next: .IF".
    if (toks_.size() == 2 && toks_[1].type == tk::punct && toks_[1].c == ':')
      return true;
    return false;
  }

  // The text as written, unlike key_of(), which gives the upper-cased key unless case is kept.
  std::string_view text_of(const token &t) const { return std::string_view(lp_ + t.pos, t.len); }

  bool is_word(size_t i) const { return i < toks_.size() && toks_[i].type == tk::word; }
  bool is_punct(size_t i, char c) const {
    return i < toks_.size() && toks_[i].type == tk::punct && toks_[i].c == c;
  }

  bool is_dir(size_t i, dir d) const {
    return is_word(i) && toks_[i].e->word == rw::directive && toks_[i].e->d == d;
  }

  // The token after a name that '&' joins together from pieces ("?&s", "lbl&_J"), as a
  // macro body writes names its expansion makes.
  size_t joined_name_end(size_t i) const {
    size_t k = i;
    while (k + 1 < toks_.size() && toks_[k + 1].pos == toks_[k].pos + toks_[k].len &&
           (is_punct(k, '&') || is_punct(k + 1, '&')))
      k++;
    return k + 1;
  }

  // Whether the word at i opens a block that ENDM closes: a repeat block's directive not
  // used as a name ("REPEAT DB 0" in code older than the directive), or "name MACRO".
  bool opens_block(size_t i) const {
    if (is_dir(joined_name_end(i), dir::macro))
      return true;
    if (!is_dir(i, dir::repeat) && !is_dir(i, dir::irp) && !is_dir(i, dir::macro))
      return false;
    if (toks_[i].e->core)
      return true;
    return !(is_punct(i + 1, ':') || is_punct(i + 1, '=') ||
             (is_word(i + 1) && toks_[i + 1].e->word == rw::directive &&
              names_first(toks_[i + 1].e->d)));
  }

  // A macro or repeat body is not code where it stands: its lines are kept for the
  // expansion; only nested blocks and ENDM are looked for, and LOCAL lines at its own level.
  void record_line() {
    tokenize();
    size_t i = 0;
    if (is_word(0) && is_punct(1, ':') && !is_punct(2, ':'))
      i = 2;
    else if (is_punct(0, '&') && is_word(1))
      i = 1; // "&ENDM": the '&' goes in the expansion, the word counts here already
    if (is_word(i)) {
      if (is_dir(i, dir::endm) && !is_punct(i + 1, ':')) {
        if (--rec_depth_ == 0) {
          finish_recording();
          return;
        }
      } else if (opens_block(i)) {
        rec_depth_++;
      } else if (rec_depth_ == 1 && i == 0 && is_dir(0, dir::local) && toks_[0].e->sub == 0 &&
                 !is_punct(1, ':') && !is_dir(1, dir::data)) {
        for (size_t k = 1; k < toks_.size(); k++)
          if (toks_[k].type == tk::word && !is_punct(k - 1, ':'))
            rec_->locals.push_back(upper_text(text_of(toks_[k])));
        return;
      }
    }
    rec_->body.emplace_back(lp_, ll_);
    if (rec_kind_ != block::macro && macro_calls_ == 0)
      rec_->lines.push_back(line_);
  }

  static std::string upper_text(std::string_view t) {
    std::string u(t);
    for (char &c : u)
      c = char(chars.up[uint8_t(c)]);
    return u;
  }

  void start_recording(block k, entry *name, std::string head) {
    recording_ = true;
    rec_depth_ = 1;
    rec_kind_ = k;
    rec_name_ = name;
    rec_head_ = std::move(head);
    rec_ = std::make_shared<macro_def>();
    rec_at_ = {line_, file_};
  }

  // The text of the line after token i, up to the end of the line.
  std::string rest_after(size_t i) const {
    size_t s = toks_[i].pos + toks_[i].len;
    return std::string(lp_ + s, ll_ - s);
  }

  // MACRO's parameters: "name[:REQ|:=default|:VARARG], ...".
  void macro_params(size_t i, macro_def *d) {
    std::vector<std::string> parts = split_args(rest_after(i), nullptr);
    for (std::string &p : parts) {
      size_t colon = p.find(':');
      std::string name = p.substr(0, colon);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.pop_back();
      std::string def;
      if (colon != std::string::npos) {
        std::string tail = upper_text(p.substr(colon + 1));
        if (tail.find("VARARG") != std::string::npos)
          d->vararg = true;
        size_t eq = p.find('=', colon);
        if (eq != std::string::npos)
          def = p.substr(eq + 1);
      }
      if (!name.empty()) {
        d->params.push_back(upper_text(name));
        d->defaults.push_back(def);
      }
    }
  }

  void finish_recording() {
    recording_ = false;
    std::shared_ptr<const macro_def> d = std::move(rec_);
    if (rec_kind_ != block::macro && expander_.depth() == 0)
      expander_.begin_statement();
    switch (rec_kind_) {
    case block::macro:
      if (rec_name_) {
        rec_name_->macro = int32_t(macros_.size());
        rec_name_->is_macro = true;
        rec_name_->declared = true;
        macros_.push_back(d);
      }
      return;
    case block::rept: {
      // A count that cannot be known reads the body once, so that its names are seen; an
      // empty body is not repeated at all (REPT 0FFFFFFFFH of nothing would take minutes).
      value v = eval_text(rec_head_);
      uint64_t n = v.known ? uint64_t(v.v) & mask_ : 1;
      for (uint64_t k = 0; k < n && !d->body.empty() && !expander_.cut(); k++)
        expand(*d, {}, {});
      return;
    }
    case block::while_:
      // Its condition as IF's: one that cannot be known counts as 0.
      while (!d->body.empty() && !expander_.cut()) {
        value v = eval_text(rec_head_);
        if (!v.known || (uint64_t(v.v) & mask_) == 0)
          return;
        expand(*d, {}, {});
      }
      return;
    case block::irp:
    case block::irpc: {
      // "formal, <list>" or "formal, text"
      std::vector<std::string> head = split_args(rec_head_, nullptr);
      if (head.empty())
        return;
      std::string formal = upper_text(head[0].substr(0, head[0].find(':')));
      std::vector<std::string> names{formal};
      if (rec_kind_ == block::irp) {
        size_t comma = rec_head_.find(',');
        std::string list = comma == std::string::npos ? "" : rec_head_.substr(comma + 1);
        std::vector<std::string> items = split_args(trim_brackets(list), percent());
        for (const std::string &a : items) {
          if (expander_.cut())
            break;
          expand(*d, names, {a});
        }
      } else {
        std::string text = head.size() > 1 ? head[1] : std::string();
        for (char c : text) {
          if (expander_.cut())
            break;
          expand(*d, names, {std::string(1, c)});
        }
      }
      return;
    }
    }
  }

  // An IRP list "<a,b>" without its brackets, so that its commas split it.
  static std::string trim_brackets(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
      b++;
    size_t sc = s.find(';', b);
    if (sc != std::string::npos && s.find('>', b) == std::string::npos)
      e = sc;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r'))
      e--;
    if (b < e && s[b] == '<') {
      size_t close = s.rfind('>', e);
      if (close != std::string::npos && close > b)
        return s.substr(b + 1, close - b - 1);
    }
    return s.substr(b, e - b);
  }

  percent_eval percent() {
    return [this](std::string_view t, std::string *out) {
      value v = eval_text(t);
      if (!v.known)
        return false;
      *out = std::to_string(uint64_t(v.v) & mask_);
      return true;
    };
  }

  // Evaluates an expression given as text, outside the line being read.
  value eval_text(std::string_view t) {
    const char *sp = lp_;
    size_t sl = ll_;
    std::vector<token> saved;
    saved.swap(toks_);
    std::string copy(t);
    lp_ = copy.data();
    ll_ = copy.size();
    tokenize();
    value v = evaluate(0, toks_.size());
    if (toks_.empty())
      v.known = false;
    toks_.swap(saved);
    lp_ = sp;
    ll_ = sl;
    return v;
  }

  // Reads a body with its parameters replaced, each line as if written at the call (or, for
  // a repeat block standing in a source file, at its own line).
  void expand(const macro_def &d, const std::vector<std::string> &names,
              const std::vector<std::string> &values) {
    uint32_t call_line = line_;
    size_t cond_base = conds_.depth();
    bool exited = expander_.expand(
        d, names, values,
        [this, call_line](std::string_view text, uint32_t own_line) {
          line_ = own_line ? own_line : call_line;
          scan_line(text.data(), text.size());
          return !ended_;
        },
        [this, call_line](const std::string &what, uint32_t own_line) {
          diag_.warn(file_, own_line ? own_line : call_line, what);
        });
    if (exited)
      conds_.unwind(cond_base);
    line_ = call_line;
  }

  void call_macro(entry *m, size_t i) {
    std::shared_ptr<const macro_def> d = macros_[size_t(m->macro)];
    std::vector<std::string> values = bind_args(*d, split_args(rest_after(i), percent()));
    if (expander_.depth() == 0)
      expander_.begin_statement();
    macro_calls_++;
    expand(*d, d->params, values);
    macro_calls_--;
  }

  // In a branch that is not assembled, only the nesting of conditionals matters.
  void skip_false_line() {
    size_t i = 0;
    if (!is_word(0) || is_punct(1, ':'))
      return;
    entry *e = toks_[i].e;
    if (e->d == dir::if_) {
      conds_.open(false, line_, file_);
      return;
    }
    if (e->d == dir::else_ || e->d == dir::elseif || e->d == dir::endif)
      conditional(e, 0);
  }

  // ---- statements ----

  void statement() {
    size_t i = 0;
    // "name: EQU value", as some old sources write equates.
    if (is_word(0) && is_punct(1, ':') && is_dir(2, dir::equ) && toks_[0].e->word != rw::reg) {
      equate(0, 3, false);
      return;
    }
    // "name:" or "name::" labels a line, whatever word the name spells.
    if (is_word(0) && is_punct(1, ':') && toks_[0].e->word != rw::reg) {
      entry *e = toks_[0].e;
      bool global = is_punct(2, ':');
      label_here(0, kind::label);
      if (global && e->def >= 0)
        public_name(e);
      i = global ? 3 : 2;
      if (i >= toks_.size())
        return;
    }
    if (!is_word(i)) {
      if (toks_[i].type == tk::punct && toks_[i].c == '%' && is_word(i + 1)) {
        // "%OUT" and the listing controls: a '%' before a directive word.
        return;
      }
      skip("cannot read this line; skipped");
      return;
    }
    entry *w1 = toks_[i].e;
    // A macro's name in first place calls it, unless the line defines the macro again.
    if (w1->macro >= 0 && !is_dir(i + 1, dir::macro)) {
      call_macro(w1, i);
      return;
    }
    // "name DIRECTIVE ..." forms, where the first word is the name being defined. A word
    // that later assemblers or processors reserve ("FOR", "ECHO", "INVOKE", "AAA", "STR")
    // may be such a name; a directive of the oldest dialect never is.
    if (i + 1 < toks_.size() && nameable(w1)) {
      const token &t2 = toks_[i + 1];
      if (t2.type == tk::punct && t2.c == '=') {
        equate(i, i + 2, true);
        return;
      }
      // After a reserved word, only a directive of the oldest dialect makes it a name:
      // "CALL INSTR" calls INSTR, "AAA PROC" defines AAA.
      if (t2.type == tk::word && t2.e->word == rw::directive && names_first(t2.e->d) &&
          (t2.e->core || w1->word == rw::none || w1->word == rw::seg_attr)) {
        named(i, t2.e, i + 2);
        return;
      }
      if (t2.type == tk::word && (w1->word == rw::none || w1->word == rw::seg_attr) &&
          !w1->is_macro) {
        entry *w2 = t2.e;
        if (w2->is_type && w1->d == dir::none) {
          data_def(i, kind::variable);
          refs_from(i + 1);
          return;
        }
        if (w2->word == rw::op && !w1->is_type && data_type_def(w2)) {
          data_def(i, kind::variable);
          refs_from(i + 2);
          return;
        }
      }
    }
    switch (w1->word) {
    case rw::directive:
      directive(w1, i);
      return;
    case rw::mnemonic:
      refs_from(i + 1);
      return;
    case rw::none:
    case rw::seg_attr:
      // "name TYPE <...>", "name TYPE ?", "name TYPE 4 DUP (<>)": an instance of a
      // structure defined where the scanner cannot see (an include not found).
      if (is_word(i + 1) && toks_[i + 1].e->word == rw::none && !toks_[i + 1].e->is_macro &&
          (is_punct(i + 2, '<') || is_punct(i + 2, '{') ||
           (is_word(i + 2) && key_of(toks_[i + 2].e) == "?" && i + 3 == toks_.size()) ||
           (i + 2 < toks_.size() && toks_[i + 2].type == tk::number && is_word(i + 3) &&
            key_of(toks_[i + 3].e) == "DUP"))) {
        data_def(i, kind::variable);
        refs_from(i + 1);
        return;
      }
      diag_.note(file_, line_, key_of(w1),
                 std::string(text_of(toks_[i])) +
                     ": not an instruction, directive or known macro; its operands outside <> are "
                     "taken as references");
      refs_from(i + 1, true);
      return;
    default:
      // A type word in first place ("BYTE 1,2" in MASM 6) or an operator: data or an
      // expression; its names are references.
      refs_from(i + 1);
      return;
    }
  }

  // Whether a word in first place may be the name that the directive after it defines.
  bool nameable(const entry *e) const {
    if (e->word == rw::reg || (e->word == rw::directive && e->core))
      return false;
    if (e->word == rw::op) {
      std::string_view k = key_of(e);
      return k != "@@" && k != "$" && k != "?";
    }
    return true;
  }

  // Directives whose name stands before them.
  static bool names_first(dir d) {
    switch (d) {
    case dir::segment: case dir::ends: case dir::proc: case dir::endp: case dir::group:
    case dir::label: case dir::data: case dir::equ: case dir::textequ: case dir::struc:
    case dir::record: case dir::macro: case dir::typedef_: case dir::comm: case dir::proto:
      return true;
    default:
      return false;
    }
  }

  // MASM 6 writes data as "name BYTE 1" or "name WORD ?".
  bool data_type_def(const entry *w2) const {
    // Leaves out operators like PTR and OFFSET, which are reserved in the same way but do not
    // declare data.
    std::string_view k = key_of(w2);
    return k == "BYTE" || k == "WORD" || k == "DWORD" || k == "FWORD" || k == "QWORD" ||
           k == "TBYTE" || k == "SBYTE" || k == "SWORD" || k == "SDWORD" || k == "REAL4" ||
           k == "REAL8" || k == "REAL10";
  }

  // A label at token i: "@@name" is local to the last label before it.
  void label_here(size_t i, char k) {
    entry *e = toks_[i].e;
    if (key_of(e) == "@@")
      return; // "@@:" is an anonymous label, reached only by @B and @F
    bool local = is_local_key(key_of(e));
    e = local_name(i);
    // Labels local to their PROC, as newer assemblers scope them: a label that another
    // PROC already defines becomes this PROC's own "PROC@LABEL".
    if (!local && e->def >= 0 && (e->kind == kind::label || e->kind == kind::variable) &&
        !e->alias && !procs_.empty() &&
        out_->defs[size_t(e->def)].proc != cur_proc()) {
      scratch_ = out_->names[cur_proc()];
      scratch_ += '@';
      scratch_ += key_of(e);
      entry *own = lookup(scratch_.data(), scratch_.size());
      procs_.back().aliases.push_back({e, own});
      e->alias = own;
      e = own;
    }
    if (!local && k == kind::label)
      local_parent_ = id_of(e);
    define(e, k, cur_seg(), cur_proc());
  }

  static bool is_local_key(std::string_view k) {
    return k.size() > 2 && k[0] == '@' && k[1] == '@';
  }

  // The entry of the word at token i; "@@x" becomes "PARENT@@x".
  entry *local_name(size_t i) {
    // Definitions and references both come through here, so they agree on the entry. After the
    // label PRINT, "@@1" means "PRINT@@1" until another ordinary name takes over as parent. With
    // no parent yet, the name is used as it stands.
    entry *e = toks_[i].e;
    if (e->alias)
      return e->alias;
    std::string_view k = key_of(e);
    if (!is_local_key(k) || !local_parent_)
      return e;
    scratch_ = out_->names[local_parent_];
    scratch_ += text_of(toks_[i]);
    return lookup(scratch_.data(), scratch_.size());
  }

  void data_def(size_t i, char k) {
    bool local = is_local_key(key_of(toks_[i].e));
    entry *e = local_name(i);
    // Inside a structure the line describes a layout, not storage, so the field gets no segment or
    // PROC and does not become the parent of @@ labels.
    if (!strucs_.empty()) {
      define(e, kind::field, 0, 0);
      return;
    }
    if (!local)
      local_parent_ = id_of(e);
    define(e, k, cur_seg(), cur_proc());
  }

  // Names in the operands from token i on are references; with text_args, not those in
  // <...>, which a macro takes as text (a title, a message) more often than as operands.
  void refs_from(size_t i, bool text_args = false) {
    int angle = 0;
    for (; i < toks_.size(); i++) {
      const token &t = toks_[i];
      if (text_args && t.type == tk::punct && (t.c == '<' || t.c == '>')) {
        angle += t.c == '<' ? 1 : (angle > 0 ? -1 : 0);
        continue;
      }
      if (t.type != tk::word || angle > 0)
        continue;
      entry *e = t.e;
      // A reserved word is a reference only where this module defines or declares it as a
      // name.
      if (e->word != rw::none && e->word != rw::seg_attr &&
          ((e->def < 0 && !e->named) || e->word == rw::reg)) {
        // A later assembler's operator that the module defines further down (old code's
        // "ADDR:" or "SIZEOF DW"): the assembler's second pass sees the name, so the use is held until
        // the end of the module decides.
        if (e->late_op && !quiet())
          held_.push_back({e, out_->refs.size(), file_id_, line_, cur_seg(), cur_proc()});
        continue;
      }
      reference(local_name(i));
    }
  }

  // ---- directives with a name in front ----

  void named(size_t ni, entry *w2, size_t rest) {
    entry *e = toks_[ni].e;
    switch (w2->d) {
    case dir::segment:
      open_segment(e, rest);
      return;
    case dir::ends:
      end_segment(e);
      return;
    case dir::proc:
      open_proc(e, rest);
      return;
    case dir::endp:
      end_proc(e);
      return;
    case dir::group:
      if (define(e, kind::group, 0, 0, scope::absolute))
        out_->defs[size_t(e->def)].scope = scope::absolute;
      refs_from(rest);
      return;
    case dir::label: {
      bool code = is_word(rest) && (key_of(toks_[rest].e) == "NEAR" ||
                                    key_of(toks_[rest].e) == "FAR" ||
                                    key_of(toks_[rest].e) == "PROC");
      data_def(ni, code ? kind::label : kind::variable);
      refs_from(rest);
      return;
    }
    case dir::data:
      data_def(ni, kind::variable);
      refs_from(rest);
      return;
    case dir::equ:
      equate(ni, rest, false);
      return;
    case dir::textequ:
      equate(ni, rest, false);
      return;
    case dir::struc:
      e->is_type = true;
      if (!strucs_.empty()) {
        define(e, kind::field, 0, 0); // a nested structure is a field of the outer one
      } else {
        define(e, kind::structure, 0, 0);
      }
      strucs_.push_back(e);
      return;
    case dir::record:
      record(ni, rest);
      return;
    case dir::macro:
      start_recording(block::macro, e, std::string());
      macro_params(rest - 1, rec_.get());
      return;
    case dir::typedef_:
      e->is_type = true;
      define(e, kind::structure, 0, 0);
      refs_from(rest);
      return;
    case dir::comm:
      refs_from(rest);
      return;
    case dir::proto:
      // "name PROTO [lang] :type, ...": a declaration, as EXTRN is.
      e->declared = true;
      reference(e);
      refs_from(rest);
      return;
    default:
      return;
    }
  }

  void open_segment(entry *e, size_t rest) {
    if (!strucs_.empty()) {
      skip("SEGMENT inside a structure; skipped");
      return;
    }
    define(e, kind::segment, 0, 0, scope::absolute);
    segs_.push_back({line_, file_, id_of(e)});
    // Align, combine, use and class words; "AT expr" may name symbols.
    for (size_t i = rest; i < toks_.size(); i++)
      if (is_word(i) && key_of(toks_[i].e) == "AT") {
        refs_from(i + 1);
        break;
      }
  }

  void end_segment(entry *e) {
    if (!strucs_.empty() && strucs_.back() == e) {
      strucs_.pop_back();
      return;
    }
    if (!strucs_.empty() && e->word == rw::none && e->def < 0) {
      strucs_.pop_back();
      return;
    }
    uint32_t id = id_of(e);
    for (size_t k = segs_.size(); k-- > 0;)
      if (segs_[k].name == id) {
        segs_.resize(k);
        return;
      }
    skip("ENDS of a segment that is not open; skipped");
  }

  void open_proc(entry *e, size_t rest) {
    bool pub = false;
    for (size_t i = rest; i < toks_.size(); i++)
      if (is_word(i) && key_of(toks_[i].e) == "PUBLIC")
        pub = true;
    if (pub)
      public_name(e);
    local_parent_ = id_of(e);
    if (e->def >= 0 && e->kind != kind::proc) {
      reference(e);
    } else {
      define(e, kind::proc, cur_seg(), cur_proc());
    }
    procs_.push_back({line_, file_, id_of(e), out_->refs.size(), {}});
    proc_locals(rest, false);
  }

  // A PROC's arguments ("PROC name arg:WORD, ...") and LOCAL variables ("LOCAL n:WORD"):
  // names of the PROC's own, defined where written; their types are references.
  // In a PROC line a name is a word before ':'; after LOCAL, any word that starts an item.
  void proc_locals(size_t i, bool local_line) {
    bool expect_name = true;
    for (size_t k = i; k < toks_.size(); k++) {
      if (is_punct(k, ',')) {
        expect_name = true;
        continue;
      }
      bool name_here = local_line ? expect_name && (is_punct(k + 1, ':') || is_punct(k + 1, ',') ||
                                                    is_punct(k + 1, '[') || k + 1 == toks_.size())
                                  : is_punct(k + 1, ':') && !(k > 0 && is_punct(k - 1, ':'));
      if (name_here && is_word(k) && toks_[k].e->word == rw::none && !toks_[k].e->is_type) {
        label_here(k, kind::variable);
        expect_name = false;
        continue;
      }
      if (is_word(k) && (toks_[k].e->is_type || toks_[k].e->def >= 0) &&
          toks_[k].e->word == rw::none)
        reference(local_name(k));
      if (!is_punct(k, ':'))
        expect_name = false;
    }
  }

  void end_proc(entry *e) {
    uint32_t id = id_of(e);
    for (size_t k = procs_.size(); k-- > 0;)
      if (procs_[k].name == id) {
        close_procs(k);
        return;
      }
    skip("ENDP of a PROC that is not open; skipped");
  }

  // Closes the PROCs from index k on. References inside a PROC to a name that the PROC
  // itself defines as a label go to that PROC's own label, those before the label too.
  void close_procs(size_t k) {
    while (procs_.size() > k) {
      open_block &b = procs_.back();
      for (auto &[plain, own] : b.aliases) {
        // Take "jmp L1" in B, where A already has an L1 and B's own label comes later. The jump
        // was recorded as L1 and is changed to B@L1 here. Uses after the label went through the
        // alias already. The index range keeps references from before this PROC untouched.
        for (size_t r = b.first_ref; r < out_->refs.size(); r++)
          if (out_->refs[r].name == plain->id)
            out_->refs[r].name = id_of(own);
        // From here on the plain name means the first definition again, so the next PROC can make
        // its own label.
        plain->alias = nullptr;
      }
      procs_.pop_back();
    }
  }

  void equate(size_t ni, size_t rest, bool redefinable) {
    entry *e = toks_[ni].e;
    // Evaluated before anything is written: in "count = count + 1" the right side must see the old
    // value.
    value v = evaluate(rest, toks_.size());
    bool is_text = rest >= toks_.size() || !v.known;
    if (e->def >= 0) {
      // "count = count + 1": the later lines assign; the first one defined.
      reference(e);
      refs_from(rest);
      // An unknown value leaves the old one in place, and a repeated EQU changes nothing.
      if (redefinable && !is_text) {
        e->value = v.v;
        e->known = true;
      }
      return;
    }
    e->known = v.known && rest < toks_.size();
    e->value = v.v;
    // Exactly one address term makes the equate an address. "buf2 EQU buf + 2" takes the segment
    // of buf; "len EQU $ - msg" has none left over and is absolute. define() reads this flag for
    // the scope, so it must be set first.
    e->absolute = !(v.reloc == 1);
    refs_from(rest);
    uint32_t seg = v.reloc == 1 ? v.seg : 0;
    define(e, kind::equate, seg, cur_proc());
  }

  void record(size_t ni, size_t rest) {
    entry *e = toks_[ni].e;
    e->is_type = true;
    define(e, kind::record, 0, 0);
    // "name RECORD f1:3, f2:5=init": each field before its ':'.
    bool expect_field = true;
    // Commas inside () or <> do not start a new field. In "r RECORD a:3, b:5=init" the words a and
    // b, each followed by ':', become fields, and init a reference.
    int depth = 0;
    for (size_t i = rest; i < toks_.size(); i++) {
      const token &t = toks_[i];
      if (t.type == tk::punct && (t.c == '(' || t.c == '<'))
        depth++;
      else if (t.type == tk::punct && (t.c == ')' || t.c == '>'))
        depth--;
      else if (t.type == tk::punct && t.c == ',' && depth == 0)
        expect_field = true;
      else if (t.type == tk::word && expect_field && is_punct(i + 1, ':')) {
        define(t.e, kind::field, 0, 0);
        expect_field = false;
        i++;
      } else if (t.type == tk::word && t.e->word == rw::none) {
        reference(t.e);
      }
    }
  }

  void public_name(entry *e) {
    // The flag keeps publics_ free of duplicates. The scope is not touched here: define(),
    // declared_names() or the end of scan_module() does that.
    if (!e->is_public) {
      e->is_public = true;
      publics_.push_back(e);
    }
  }

  // ---- directives in first place ----

  void directive(entry *w, size_t i) {
    switch (w->d) {
    case dir::ignore:
      return;
    case dir::refs:
    case dir::assume:
      refs_from(i + 1);
      return;
    case dir::public_:
    case dir::global:
      declared_names(i + 1, true);
      return;
    case dir::extrn:
      declared_names(i + 1, false);
      return;
    case dir::comm:
      communal(i + 1);
      return;
    case dir::include:
      include(i);
      return;
    case dir::if_:
    case dir::else_:
    case dir::elseif:
    case dir::endif:
      conditional(w, i);
      return;
    case dir::macro:
      // "MACRO name" (ideal mode)
      if (is_word(i + 1)) {
        start_recording(block::macro, toks_[i + 1].e, std::string());
        macro_params(i + 1, rec_.get());
      }
      return;
    case dir::repeat:
      refs_from(i + 1);
      start_recording(w->sub ? block::while_ : block::rept, nullptr, rest_after(i));
      return;
    case dir::irp:
      start_recording(w->sub ? block::irpc : block::irp, nullptr, rest_after(i));
      return;
    case dir::endm:
      skip("ENDM without MACRO or repeat block; skipped");
      return;
    case dir::exitm:
      expander_.exitm();
      return;
    case dir::purge:
      for (size_t k = i + 1; k < toks_.size(); k++)
        if (is_word(k)) {
          toks_[k].e->macro = -1;
          toks_[k].e->is_macro = false;
        }
      return;
    case dir::cpu:
      set_cpu(w->sub);
      return;
    case dir::comment: {
      // "COMMENT ~ ... ~": the block ends on the line that holds its delimiter again.
      size_t k = toks_[i].pos + toks_[i].len;
      while (k < ll_ && (chars.cls[uint8_t(lp_[k])] & c_space))
        k++;
      if (k >= ll_) {
        skip("COMMENT without a delimiter; skipped");
        return;
      }
      comment_delim_ = lp_[k];
      if (!std::memchr(lp_ + k + 1, comment_delim_, ll_ - k - 1)) {
        in_comment_ = true;
        comment_at_ = {line_, file_, 0};
      }
      return;
    }
    case dir::end:
      refs_from(i + 1);
      ended_ = true;
      return;
    case dir::model:
      for (size_t k = i + 1; k < toks_.size(); k++)
        if (is_word(k)) {
          std::string_view m = key_of(toks_[k].e);
          if (m == "MEDIUM" || m == "LARGE" || m == "HUGE")
            far_code_ = true;
          if (m == "FLAT" && cpu_ < 3)
            set_cpu(3);
        }
      return;
    case dir::simple_seg:
      simple_segment(w->sub, i);
      return;
    case dir::segment:
      // "SEGMENT name" in ideal mode.
      if (is_word(i + 1))
        open_segment(toks_[i + 1].e, i + 2);
      return;
    case dir::proc:
      if (is_word(i + 1))
        open_proc(toks_[i + 1].e, i + 2);
      return;
    case dir::ends:
      if (is_word(i + 1))
        end_segment(toks_[i + 1].e);
      else if (!strucs_.empty())
        strucs_.pop_back();
      else if (!segs_.empty())
        segs_.pop_back();
      return;
    case dir::endp:
      if (is_word(i + 1))
        end_proc(toks_[i + 1].e);
      else if (!procs_.empty())
        close_procs(procs_.size() - 1);
      else
        skip("ENDP of a PROC that is not open; skipped");
      return;
    case dir::struc:
      if (is_word(i + 1)) {
        entry *e = toks_[i + 1].e;
        e->is_type = true;
        define(e, strucs_.empty() ? kind::structure : kind::field, 0, 0);
        strucs_.push_back(e);
      } else {
        strucs_.push_back(nullptr); // an unnamed nested structure
      }
      return;
    case dir::option:
      // OPTION CASEMAP:NONE makes names case-sensitive from here on, as the assembler
      // then keeps them; CASEMAP:ALL folds them again.
      for (size_t k = i + 1; k + 2 < toks_.size(); k++)
        if (is_word(k) && is_word(k + 2) && toks_[k + 1].type == tk::punct &&
            toks_[k + 1].c == ':' && upper_is(text_of(toks_[k]), "CASEMAP")) {
          std::string_view v = text_of(toks_[k + 2]);
          if (upper_is(v, "NONE"))
            keep_case_ = true;
          else if (upper_is(v, "ALL"))
            keep_case_ = opt_.keep_case;
        }
      return;
    case dir::radix: {
      if (i + 1 < toks_.size() && toks_[i + 1].type == tk::number) {
        std::string_view t = text_of(toks_[i + 1]);
        int r = 0;
        for (char c : t)
          if (c >= '0' && c <= '9')
            r = r * 10 + (c - '0');
        if (r >= 2 && r <= 16)
          radix_ = r;
      }
      return;
    }
    case dir::local:
    case dir::label:
    case dir::data:
    case dir::equ:
    case dir::textequ:
    case dir::group:
    case dir::record:
    case dir::typedef_:
      if (w->d == dir::local && !procs_.empty()) {
        proc_locals(i + 1, true);
        return;
      }
      if (w->d == dir::data || w->d == dir::local) {
        refs_from(i + 1); // data without a name
        return;
      }
      skip(std::string(text_of(toks_[i])) + " without a name; skipped");
      return;
    default:
      skip(std::string(text_of(toks_[i])) + ": not understood here; skipped");
      return;
    }
  }

  void simple_segment(uint8_t k, size_t i) {
    static const char *const names[] = {"_TEXT", "_DATA", "_BSS", "CONST",
                                        "FAR_DATA", "FAR_BSS", "STACK"};
    std::string name = names[k];
    if (k == 0 && far_code_)
      name = model_name_ + "_TEXT";
    if ((k == 0 || k == 4 || k == 5) && is_word(i + 1) && toks_[i + 1].e->word == rw::none)
      name = std::string(text_of(toks_[i + 1]));
    if (!keep_case_)
      for (char &c : name)
        c = char(chars.up[uint8_t(c)]);
    entry *e = lookup(name.data(), name.size());
    if (k == 6) {
      // .STACK makes the stack segment and leaves the current segment as it was.
      define(e, kind::segment, 0, 0, scope::absolute);
      return;
    }
    // A simplified directive closes the segment before it.
    if (!segs_.empty())
      segs_.pop_back();
    define(e, kind::segment, 0, 0, scope::absolute);
    segs_.push_back({line_, file_, id_of(e)});
  }

  // PUBLIC, GLOBAL, EXTRN: "name[:type], ..." with an optional language word in front.
  void declared_names(size_t i, bool pub) {
    bool expect_name = true;
    for (; i < toks_.size(); i++) {
      const token &t = toks_[i];
      if (t.type == tk::punct && t.c == ',') {
        expect_name = true;
        continue;
      }
      if (t.type != tk::word || !expect_name)
        continue;
      entry *e = t.e;
      // A language word such as C or PASCAL is not reserved; a register or a type word is
      // never a name here, but any other reserved word may be ("EXTRN INSTR:NEAR").
      bool language = e->word == rw::op && e->sub == 1;
      if (e->word == rw::reg || (e->word == rw::op && !language) || (language && is_word(i + 1)))
        continue;
      if (e->word != rw::none && e->word != rw::seg_attr)
        e->named = true;
      e->declared = true;
      if (pub) {
        public_name(e);
        set_public_scope(e);
      }
      reference(e);
      expect_name = false;
    }
  }

  // COMM [NEAR|FAR] name:size[:count], ...: a communal variable, defined by the linker.
  void communal(size_t i) {
    bool expect_name = true;
    for (; i < toks_.size(); i++) {
      const token &t = toks_[i];
      if (t.type == tk::punct && t.c == ',') {
        expect_name = true;
        continue;
      }
      if (t.type != tk::word || !expect_name || t.e->word == rw::reg || t.e->word == rw::op)
        continue;
      if (t.e->word != rw::none)
        t.e->named = true;
      public_name(t.e);
      define(t.e, kind::common, 0, 0, scope::absolute);
      expect_name = false;
    }
  }

  void include(size_t i) {
    // The name runs to the end of the line (or the comment); it may sit in <>.
    size_t s = toks_[i].pos + toks_[i].len;
    while (s < ll_ && (chars.cls[uint8_t(lp_[s])] & c_space))
      s++;
    size_t e = s;
    while (e < ll_ && lp_[e] != ';' && !(chars.cls[uint8_t(lp_[e])] & c_space))
      e++;
    std::string name(lp_ + s, e - s);
    if (name.size() >= 2 && (name[0] == '<' || name[0] == '"' || name[0] == '\'')) {
      name = name.substr(1);
      if (!name.empty() && (name.back() == '>' || name.back() == '"' || name.back() == '\''))
        name.pop_back();
    }
    if (name.empty()) {
      skip("INCLUDE without a file name; skipped");
      return;
    }
    // Missing, not a regular file, nested too deep or past the module's limits: warned
    // about there, and the module goes on without it.
    const source_file *f = diag_.include(name, file_, line_, depth_ + 1, opt_.include_dirs);
    if (f)
      scan_file(f->path, f->text, depth_ + 1);
  }

  // ---- conditional assembly ----

  void conditional(entry *w, size_t i) {
    cond c = cond(w->sub);
    bool ok = true;
    switch (w->d) {
    case dir::if_:
      if (c == cond::pass1 || c == cond::pass2)
        conds_.open_pass(c == cond::pass1 ? 1 : 2, line_, file_);
      else
        conds_.open(conds_.on() && test(c, w, i), line_, file_);
      return;
    case dir::else_:
      ok = conds_.else_branch();
      break;
    case dir::endif:
      ok = conds_.close();
      break;
    default: // ELSEIFxx
      ok = !conds_.empty();
      if (ok && conds_.wants_elseif())
        conds_.elseif(test(c, w, i));
    }
    if (!ok)
      skip(std::string(text_of(toks_[i])) + " without IF; skipped");
  }

  // Whether a condition holds. A value that cannot be known here (an address, a name defined later or
  // elsewhere) counts as 0, as an undefined name does for the assembler: such conditions
  // are mostly assertions ("IF $-TABLE NE 10" then an error), whose IF branch is the one
  // that is not assembled.
  bool test(cond c, entry *, size_t i) {
    switch (c) {
    case cond::pass1: // ELSEIF1 and ELSEIF2: the second pass's view
      return false;
    case cond::pass2:
      return true;
    case cond::def:
    case cond::ndef: {
      bool d = false;
      if (is_word(i + 1)) {
        entry *e = toks_[i + 1].e;
        // A reserved word is defined only where the module makes it a name: "FOR" in old
        // code is an undefined symbol, not the later directive.
        d = e->declared || e->def >= 0 || e->is_macro || e->named;
        if (e->word == rw::none)
          reference(e);
      }
      return c == cond::def ? d : !d;
    }
    case cond::blank:
    case cond::nblank: {
      std::vector<std::string> a = split_args(rest_after(i), nullptr);
      bool blank = true;
      if (!a.empty())
        for (char ch : a[0])
          if (!(chars.cls[uint8_t(ch)] & c_space))
            blank = false;
      return c == cond::blank ? blank : !blank;
    }
    case cond::idn:
    case cond::idni:
    case cond::dif:
    case cond::difi: {
      std::vector<std::string> a = split_args(rest_after(i), nullptr);
      a.resize(2);
      bool fold = c == cond::idni || c == cond::difi;
      bool same_text = a[0].size() == a[1].size();
      for (size_t k = 0; same_text && k < a[0].size(); k++)
        same_text = fold ? chars.up[uint8_t(a[0][k])] == chars.up[uint8_t(a[1][k])]
                         : a[0][k] == a[1][k];
      return c == cond::idn || c == cond::idni ? same_text : !same_text;
    }
    case cond::expr:
    case cond::not_expr: {
      refs_from(i + 1);
      value v = evaluate(i + 1, toks_.size());
      bool t = v.known && (uint64_t(v.v) & mask_) != 0;
      return c == cond::expr ? t : !t;
    }
    }
    return true;
  }

  // ---- expressions ----

  // Evaluates tokens [b, e): numbers, known equates, $ and labels (relocatable), with the
  // usual operators. Anything else makes the value unknown (0).
  value evaluate(size_t b, size_t e) {
    // One function per precedence level, from OR and XOR, the loosest, down through AND, NOT, the
    // comparisons, + and -, the multiplying operators and the signs to single terms. Each moves i
    // past what it has read. Tokens left over, as in "5 DUP (0)", make the whole value unknown.
    size_t i = b;
    value v = expr_or(i, e);
    if (i != e)
      v.known = false;
    return v;
  }

  bool word_is(size_t i, size_t e, const char *w) const {
    return i < e && is_word(i) && key_of(toks_[i].e) == w;
  }

  value expr_or(size_t &i, size_t e) {
    value a = expr_and(i, e);
    while (word_is(i, e, "OR") || word_is(i, e, "XOR")) {
      bool x = key_of(toks_[i].e) == "XOR";
      i++;
      value b = expr_and(i, e);
      a = combine(a, b, x ? a.v ^ b.v : a.v | b.v);
    }
    return a;
  }
  value expr_and(size_t &i, size_t e) {
    value a = expr_not(i, e);
    while (word_is(i, e, "AND")) {
      i++;
      value b = expr_not(i, e);
      a = combine(a, b, a.v & b.v);
    }
    return a;
  }
  // Operators and parentheses nest by recursion; past this depth ("((((...", "- - - ...")
  // the rest of the expression is unknown, so a hostile line cannot exhaust the stack.
  static constexpr int max_nesting = 200;
  int nesting_ = 0;
  struct nest {
    int &n;
    explicit nest(int &d) : n(d) { n++; }
    ~nest() { n--; }
  };
  bool too_deep(size_t &i, size_t e, value *v) const {
    if (nesting_ <= max_nesting)
      return false;
    i = e;
    v->known = false;
    return true;
  }

  value expr_not(size_t &i, size_t e) {
    nest guard(nesting_);
    value deep;
    if (too_deep(i, e, &deep))
      return deep;
    if (word_is(i, e, "NOT")) {
      i++;
      value a = expr_not(i, e);
      a.v = int64_t(~uint64_t(a.v) & mask_);
      a.reloc = 0;
      return a;
    }
    return expr_rel(i, e);
  }
  value expr_rel(size_t &i, size_t e) {
    value a = expr_add(i, e);
    static const char *const ops[] = {"EQ", "NE", "LT", "LE", "GT", "GE"};
    for (;;) {
      int op = -1;
      for (int k = 0; k < 6; k++)
        if (word_is(i, e, ops[k]))
          op = k;
      if (op < 0)
        return a;
      i++;
      value b = expr_add(i, e);
      bool r = op == 0 ? a.v == b.v : op == 1 ? a.v != b.v : op == 2 ? a.v < b.v
               : op == 3 ? a.v <= b.v : op == 4 ? a.v > b.v : a.v >= b.v;
      a = combine(a, b, r ? int64_t(mask_) : 0);
    }
  }
  value expr_add(size_t &i, size_t e) {
    value a = expr_mul(i, e);
    while (i < e && (is_punct(i, '+') || is_punct(i, '-'))) {
      bool minus = toks_[i].c == '-';
      i++;
      value b = expr_mul(i, e);
      int reloc = minus ? a.reloc - b.reloc : a.reloc + b.reloc;
      uint32_t seg = a.reloc ? a.seg : b.seg;
      a = combine(a, b, minus ? a.v - b.v : a.v + b.v);
      a.reloc = reloc;
      a.seg = seg;
    }
    return a;
  }
  value expr_mul(size_t &i, size_t e) {
    value a = expr_unary(i, e);
    for (;;) {
      if (i < e && (is_punct(i, '*') || is_punct(i, '/'))) {
        bool div = toks_[i].c == '/';
        i++;
        value b = expr_unary(i, e);
        a = combine(a, b, div ? (b.v ? a.v / b.v : 0) : a.v * b.v);
      } else if (word_is(i, e, "MOD") || word_is(i, e, "SHL") || word_is(i, e, "SHR")) {
        std::string_view op = key_of(toks_[i].e);
        i++;
        value b = expr_unary(i, e);
        int64_t r = op == "MOD" ? (b.v ? a.v % b.v : 0)
                    : op == "SHL" ? (b.v >= 0 && b.v < 64 ? int64_t(uint64_t(a.v) << b.v) : 0)
                                  : (b.v >= 0 && b.v < 64 ? int64_t(uint64_t(a.v) >> b.v) : 0);
        a = combine(a, b, r);
      } else {
        return a;
      }
    }
  }
  value expr_unary(size_t &i, size_t e) {
    nest guard(nesting_);
    value deep;
    if (too_deep(i, e, &deep))
      return deep;
    if (i < e && is_punct(i, '-')) {
      i++;
      value a = expr_unary(i, e);
      a.v = int64_t((0 - uint64_t(a.v)) & mask_);
      a.reloc = -a.reloc;
      return a;
    }
    if (i < e && is_punct(i, '+')) {
      i++;
      return expr_unary(i, e);
    }
    if (word_is(i, e, "HIGH") || word_is(i, e, "LOW")) {
      bool high = key_of(toks_[i].e) == "HIGH";
      i++;
      value a = expr_unary(i, e);
      a.v = high ? (a.v >> 8) & 0xff : a.v & 0xff;
      a.reloc = 0;
      return a;
    }
    if (word_is(i, e, "OFFSET")) {
      i++;
      return expr_unary(i, e);
    }
    return primary(i, e);
  }
  value primary(size_t &i, size_t e) {
    value v;
    if (i >= e) {
      v.known = false;
      return v;
    }
    const token &t = toks_[i];
    if (t.type == tk::punct && (t.c == '(' || t.c == '[')) {
      char close = t.c == '(' ? ')' : ']';
      i++;
      v = expr_or(i, e);
      if (i < e && is_punct(i, close))
        i++;
      else
        v.known = false;
      return v;
    }
    i++;
    if (t.type == tk::number) {
      v.known = number(text_of(t), &v.v);
      v.v = int64_t(uint64_t(v.v) & mask_);
      return v;
    }
    if (t.type == tk::string) {
      std::string_view s = text_of(t);
      int64_t x = 0;
      for (size_t k = 1; k + 1 < s.size(); k++)
        x = (x << 8) | uint8_t(s[k]);
      v.v = x;
      return v;
    }
    if (t.type == tk::word) {
      entry *en = t.e;
      std::string_view k = key_of(en);
      // Addresses are not known to a scanner that does not assemble.
      if (k == "$") {
        v.reloc = 1;
        v.seg = cur_seg();
        v.known = false;
        return v;
      }
      if (en->kind == kind::label || en->kind == kind::variable || en->kind == kind::proc ||
          (en->kind == kind::equate && !en->absolute)) {
        v.reloc = 1;
        v.seg = en->seg;
        v.known = false;
        return v;
      }
      if (en->known) {
        v.v = en->value;
        return v;
      }
      if (en->kind == kind::field || en->kind == kind::structure) {
        v.known = false;
        return v;
      }
    }
    v.known = false;
    return v;
  }
  value combine(value a, value b, int64_t r) const {
    value v;
    v.v = int64_t(uint64_t(r) & mask_);
    v.known = a.known && b.known;
    v.reloc = (a.reloc || b.reloc) ? 2 : 0;
    return v;
  }

  // A number with MASM's radix suffixes (H, O, Q, B, D, T), in the current radix.
  bool number(std::string_view t, int64_t *out) const {
    if (t.empty())
      return false;
    int radix = radix_;
    char last = char(chars.up[uint8_t(t.back())]);
    std::string_view digits = t;
    // The suffix decides before the current radix does. "0FFh" drops the h and gives 15, then 15 *
    // 16 + 15 = 255.
    if (last == 'H') {
      radix = 16;
      digits.remove_suffix(1);
    } else if (last == 'O' || last == 'Q') {
      radix = 8;
      digits.remove_suffix(1);
    } else if (radix <= 10 && (last == 'B' || last == 'Y')) {
      // B is a suffix only up to radix ten. Under .RADIX 16 it is a digit, so "1B" is 27 there and
      // 1 otherwise; D in the next branch follows the same rule.
      radix = 2;
      digits.remove_suffix(1);
    } else if (radix <= 10 && (last == 'D' || last == 'T')) {
      radix = 10;
      digits.remove_suffix(1);
    }
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      radix = 16;
      digits.remove_prefix(2);
    }
    if (digits.empty())
      return false;
    uint64_t v = 0;
    for (char c : digits) {
      int d = (c >= '0' && c <= '9') ? c - '0'
              : (chars.up[uint8_t(c)] >= 'A' && chars.up[uint8_t(c)] <= 'Z')
                  ? chars.up[uint8_t(c)] - 'A' + 10
                  : 99;
      // Also rejects any other character, such as the '.' in "1.5", through the value 99. The
      // number then counts as unknown, not as an error.
      if (d >= radix)
        return false;
      // Unsigned, so a number too large for 64 bits wraps around instead of overflowing.
      v = v * uint64_t(radix) + uint64_t(d);
    }
    *out = int64_t(v);
    return true;
  }
};

} // namespace

// Makes a new scanner for the module, so symbols, radix, memory model and open blocks do not carry
// over from one source to the next. The results are added to the list in out. Errors in the source
// that cannot be skipped leave as scan_error.
void scan_masm(const std::string &path, const scan_options &opt, diagnostics &diag,
               xref_list *out) {
  masm_scanner s(opt, diag, out);
  s.scan_module(path);
}

} // namespace telvo::scan

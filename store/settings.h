// The run's settings, beside the store whose input list they name the symbol file of.
#pragma once

#include <cstdint>
#include <string>

#include "base/base.h"
#include "store/store.h"

namespace telvo {

class outputs;

// The run's settings: a value the command parser fills and everyone else reads. The
// input names themselves go to the store, whose memory holds them.
struct settings {
  bool quiet = false;
  bool symfile_done = false; // the next input name is a cross-reference file
  bool dosegs = true;
  bool dopublics = true;
  bool domodules = true;
  bool norefs = false;
  bool sortbyline = false;
  uint16_t pagewidth = 79;
  uint16_t pagelength = 60;
  char addr_fmt = 'W'; // 'W', 'L' or 'H'
  bool dounresolved = false; // the report's UNRESOLVED NAMES section
  bool dojson = false;       // also REPORT.json
  bool dohtml = false;       // also the site REPORT.html/
  bool dodb = false;         // also the database REPORT.db
  std::string srcdir;        // the folder the site looks in for sources first; empty: none
  infile *symfile = nullptr; // the linker symbol file (in the store), or null
  std::string rptname;
  // The run's own, which its settings lead to: the folder listings that case-blind names
  // are matched against, and the instant its outputs show. Null: none kept (each lookup
  // lists for itself, each asking for the time reads the clock).
  folder_cache *folders = nullptr;
  run_stamp *stamp = nullptr;
  // The outputs and their safe files, which every writer begins its files in.
  outputs *outs = nullptr;
};

} // namespace telvo

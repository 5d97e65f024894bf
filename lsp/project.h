// The project: which modules a workspace has and how telvo-scan reads them, from the
// project file at the workspace's root (telvo.project, written by telvo-scan
// --save-project) or, with none, every .asm file under the root with the defaults.
#pragma once

#include <string>
#include <vector>

#include "scan/scan.h"

namespace telvo::lsp {

constexpr const char *project_file_name = "telvo.project";

struct project {
  bool from_file = false;              // false: the defaults
  std::vector<std::string> sources;    // absolute: files and folders
  bool recursive = false;              // folders at any depth
  bool forced = false;                 // syntax given
  scan::syntax forced_syntax = scan::syntax::masm;
  scan::scan_options options;          // include folders absolute
  std::vector<std::string> maps;       // absolute
  std::vector<std::string> problems;   // "telvo.project:LINE: what", for the editor
};

// Reads root/telvo.project, or makes the default project when there is none.
project load_project(const std::string &root);

// The source files a project names: files as given, the .asm files of its folders (at any
// depth when recursive, or always for the default project), sorted, each once.
std::vector<std::string> project_sources(const project &p);

// Whether path (absolute, normalised) is a file the project would take as a module of its
// own when it appears (a new .asm file in one of its folders).
bool project_takes(const project &p, const std::string &path);

} // namespace telvo::lsp

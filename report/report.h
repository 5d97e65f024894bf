// The report writer: page formatter, global and module sections, reference lists.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "symbols/symbols.h"

namespace telvo {

// page.cc
extern std::string linebuf; // the line being built by a section or a reference list
extern std::string legend1; // column headings repeated in every page header
extern std::string legend2;
void initprint(FILE *fp);
void printline(std::string_view text);
void ejpage();
void put_heading(std::string_view text);
const char *hexaddr(uint32_t addr);

// sections.cc
void start_report(const std::string &name);
void report_segs();
void report_pubprocs();
void report_publics();
void end_report();
void abandon_report(); // after a fatal error: close and remove a partly written report

// modules.cc
void report_mlocals();

// refs.cc
void print_refs(refrec *chain);

} // namespace telvo

// The language server: the protocol's lifecycle, the editor's open buffers and their
// edits, and each request answered from the workspace's index.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "lsp/rpc.h"
#include "lsp/workspace.h"

namespace telvo::lsp {

// A request that cannot be answered: its error code and message go back to the client.
struct rpc_error {
  int code;
  std::string message;
};

class server {
public:
  // Reads messages from in and writes to out until exit or the end of input; returns the
  // exit status (0 after shutdown, 1 otherwise).
  int run(int in, int out);
  // One message body; what it answers is written to the output. For tests and fuzzing
  // with out = -1, the answers are kept in sent().
  void handle(const std::string &body);
  void bad_frame(const std::string &why);
  // The index is brought up to date after edits (when no message is waiting).
  void idle();
  bool done() const { return exit_; }
  int status() const { return shutdown_ ? 0 : 1; }
  std::string &sent() { return sent_; }

private:
  struct document {
    std::string text;
    int64_t version = 0;
  };
  int out_ = -1;
  std::string sent_;
  bool initialized_ = false, shutdown_ = false, exit_ = false, broken_ = false;
  bool utf8_ = false; // positions in bytes, else UTF-16 code units
  bool watch_dynamic_ = false;
  bool pending_index_ = false;
  bool reloaded_ = false; // the defaults are said once, not at each reload
  std::string pending_root_;
  int64_t next_id_ = 1;
  workspace ws_;
  std::unordered_map<std::string, document> docs_; // by absolute path
  std::unordered_set<uint32_t> published_;         // files with diagnostics shown

  // A result written as text rather than built as a document, for the answers that list
  // thousands of places; set by a request instead of its returned value.
  std::string raw_result_;
  bool has_raw_ = false;

  void send(const json &j);
  void send_bytes(const std::string &body);
  void append_location(std::string *out, const span &s, std::unordered_map<uint32_t, std::string> *uris);
  void reply(const json &id, const json &result);
  void reply_error(const json &id, int code, const std::string &message);
  void notify(const std::string &method, const json &params);
  json request(const std::string &method, const json &params);
  void notification(const std::string &method, const json &params);

  json initialize(const json &params);
  void index_workspace();
  void reload();
  bool is_project_file(const std::string &path) const;
  void publish(uint32_t f);
  void refresh();

  // A document's file from params.textDocument.uri; false when it is not a file in the
  // workspace.
  bool file_of(const json &params, uint32_t *f);
  bool position_of(const json &params, uint32_t *f, uint32_t *line, uint32_t *col);
  json range(const span &s);
  json location(const span &s);
  std::string uri_of(uint32_t f);
  uint32_t to_units(uint32_t f, uint32_t line, uint32_t col);
  uint32_t to_bytes(std::string_view line_text, uint32_t units);
  std::vector<span> spans_of(const std::string &name, const occurrence &o);

  json definition(const json &params);
  json references(const json &params);
  json hover(const json &params);
  json document_symbol(const json &params);
  json workspace_symbol(const json &params);
  json highlight(const json &params);
  json prepare_rename(const json &params);
  json rename(const json &params);
  json prepare_calls(const json &params);
  json calls(const json &params, bool incoming);
  json call_item(const symbol &s);
  bool renamable(const symbol &s, std::vector<std::pair<occurrence, std::vector<span>>> *edits,
                 std::string *why);

  void did_open(const json &params);
  void did_change(const json &params);
  void did_close(const json &params);
  void did_save(const json &params);
  void watched(const json &params);
};

// file:// URIs and paths, with percent-encoding.
bool uri_to_path(const std::string &uri, std::string *path);
std::string path_to_uri(const std::string &path);

} // namespace telvo::lsp

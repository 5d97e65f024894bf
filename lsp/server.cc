// The language server's protocol side: lifecycle, buffers, and the requests.

#include "lsp/server.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <filesystem>
#include <new>

namespace telvo::lsp {

namespace fs = std::filesystem;

static int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

bool uri_to_path(const std::string &uri, std::string *path) {
  if (uri.rfind("file://", 0) != 0)
    return false;
  std::string rest = uri.substr(7);
  if (rest.rfind("localhost/", 0) == 0)
    rest.erase(0, 9);
  if (rest.empty() || rest[0] != '/')
    return false;
  std::string p;
  for (size_t i = 0; i < rest.size(); i++) {
    if (rest[i] == '%' && i + 2 < rest.size() + 0 && hex_digit(rest[i + 1]) >= 0 &&
        hex_digit(rest[i + 2]) >= 0) {
      p += char(hex_digit(rest[i + 1]) * 16 + hex_digit(rest[i + 2]));
      i += 2;
    } else if (rest[i] == '?' || rest[i] == '#') {
      break;
    } else {
      p += rest[i];
    }
  }
  if (p.find('\0') != std::string::npos)
    return false;
  *path = fs::path(p).lexically_normal().string();
  return true;
}

std::string path_to_uri(const std::string &path) {
  static const char digits[] = "0123456789ABCDEF";
  std::string u = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      u += char(c);
    } else {
      u += '%';
      u += digits[c >> 4];
      u += digits[c & 15];
    }
  }
  return u;
}

// An integer of the protocol. A float is refused: converting a large one would be undefined.
static int64_t integer(const json &j) {
  if (!j.is_number_integer())
    throw rpc_error{error_code::invalid_params, "not an integer: " + j.dump()};
  if (j.is_number_unsigned() && j.get<uint64_t>() > uint64_t(INT64_MAX))
    return INT64_MAX;
  return j.get<int64_t>();
}

static int64_t integer_or(const json &obj, const char *key, int64_t otherwise) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? otherwise : integer(*it);
}

void server::send(const json &j) { send_bytes(frame(j)); }

void server::send_bytes(const std::string &bytes) {
  if (out_ < 0) {
    sent_ += bytes;
    return;
  }
  if (broken_)
    return;
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = write(out_, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      // The client is gone: nothing more can be said, and the server ends.
      broken_ = true;
      exit_ = true;
      return;
    }
    at += size_t(n);
  }
}

void server::reply(const json &id, const json &result) {
  send({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

void server::reply_error(const json &id, int code, const std::string &message) {
  send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

void server::notify(const std::string &method, const json &params) {
  send({{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

void server::bad_frame(const std::string &why) {
  reply_error(nullptr, error_code::parse_error, why);
}

void server::handle(const std::string &body) {
  message m = decode(body);
  if (m.kind == message::type::invalid) {
    reply_error(m.id, m.error_code, m.error);
    return;
  }
  if (m.kind == message::type::response)
    return; // to registerCapability: nothing depends on it
  if (m.kind == message::type::notification) {
    try {
      notification(m.method, m.params);
    } catch (const json::exception &) {
      // A notification has no answer: a malformed one is dropped.
    } catch (const rpc_error &) {
    }
    return;
  }
  try {
    has_raw_ = false;
    json result = request(m.method, m.params);
    if (has_raw_) {
      // The members in the order a document's dump gives them.
      std::string text = "{\"id\":" + m.id.dump() + ",\"jsonrpc\":\"2.0\",\"result\":" + raw_result_ + "}";
      raw_result_ = std::string();
      has_raw_ = false;
      send_bytes("Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text);
    } else {
      reply(m.id, result);
    }
    if (pending_index_) {
      pending_index_ = false;
      index_workspace();
    }
  } catch (const rpc_error &e) {
    reply_error(m.id, e.code, e.message);
  } catch (const json::exception &e) {
    reply_error(m.id, error_code::invalid_params, std::string("bad params: ") + e.what());
  } catch (const std::bad_alloc &) {
    reply_error(m.id, error_code::internal_error, "out of memory");
  }
}

json server::request(const std::string &method, const json &params) {
  if (method == "initialize") {
    if (initialized_)
      throw rpc_error{error_code::invalid_request, "initialize was already received"};
    return initialize(params);
  }
  if (!initialized_)
    throw rpc_error{error_code::server_not_initialized, "initialize has not been received"};
  if (method == "shutdown") {
    shutdown_ = true;
    return nullptr;
  }
  if (shutdown_)
    throw rpc_error{error_code::invalid_request, "the server is shutting down"};
  refresh();
  if (method == "textDocument/definition")
    return definition(params);
  if (method == "textDocument/references")
    return references(params);
  if (method == "textDocument/hover")
    return hover(params);
  if (method == "textDocument/documentSymbol")
    return document_symbol(params);
  if (method == "workspace/symbol")
    return workspace_symbol(params);
  if (method == "textDocument/documentHighlight")
    return highlight(params);
  if (method == "textDocument/prepareRename")
    return prepare_rename(params);
  if (method == "textDocument/rename")
    return rename(params);
  if (method == "textDocument/prepareCallHierarchy")
    return prepare_calls(params);
  if (method == "callHierarchy/incomingCalls")
    return calls(params, true);
  if (method == "callHierarchy/outgoingCalls")
    return calls(params, false);
  throw rpc_error{error_code::method_not_found, "unknown method: " + method};
}

void server::notification(const std::string &method, const json &params) {
  if (method == "exit") {
    exit_ = true;
    return;
  }
  if (!initialized_ || shutdown_)
    return;
  if (method == "initialized") {
    if (watch_dynamic_) {
      json watchers = json::array({{{"globPattern", "**/*"}}});
      send({{"jsonrpc", "2.0"},
            {"id", "telvo-watch-" + std::to_string(next_id_++)},
            {"method", "client/registerCapability"},
            {"params",
             {{"registrations", json::array({{{"id", "telvo-watch"},
                                              {"method", "workspace/didChangeWatchedFiles"},
                                              {"registerOptions", {{"watchers", watchers}}}}})}}}});
    }
  } else if (method == "textDocument/didOpen") {
    did_open(params);
  } else if (method == "textDocument/didChange") {
    did_change(params);
  } else if (method == "textDocument/didClose") {
    did_close(params);
  } else if (method == "textDocument/didSave") {
    did_save(params);
  } else if (method == "workspace/didChangeWatchedFiles") {
    watched(params);
  }
  // Others ($/cancelRequest, $/setTrace, configuration changes) need nothing.
}

json server::initialize(const json &params) {
  std::string root;
  if (params.is_object()) {
    auto folders = params.find("workspaceFolders");
    if (params.contains("rootUri") && params["rootUri"].is_string())
      uri_to_path(params["rootUri"].get<std::string>(), &root);
    if (root.empty() && folders != params.end() && folders->is_array() && !folders->empty() &&
        (*folders)[0].is_object() && (*folders)[0].contains("uri") && (*folders)[0]["uri"].is_string())
      uri_to_path((*folders)[0]["uri"].get<std::string>(), &root);
    if (root.empty() && params.contains("rootPath") && params["rootPath"].is_string())
      root = params["rootPath"].get<std::string>();
    const json *caps = params.contains("capabilities") ? &params["capabilities"] : nullptr;
    if (caps && caps->is_object()) {
      auto general = caps->find("general");
      if (general != caps->end() && general->is_object() && general->contains("positionEncodings") &&
          (*general)["positionEncodings"].is_array())
        for (const auto &e : (*general)["positionEncodings"])
          if (e == "utf-8")
            utf8_ = true;
      auto wsc = caps->find("workspace");
      if (wsc != caps->end() && wsc->is_object() && wsc->contains("didChangeWatchedFiles")) {
        const json &w = (*wsc)["didChangeWatchedFiles"];
        watch_dynamic_ = w.is_object() && w.value("dynamicRegistration", false) == true;
      }
    }
  }
  if (root.empty())
    root = fs::current_path().string();
  initialized_ = true;
  ws_.buffer_of = [this](const std::string &p) -> const std::string * {
    auto it = docs_.find(p);
    return it == docs_.end() ? nullptr : &it->second.text;
  };
  json caps = {
      {"positionEncoding", utf8_ ? "utf-8" : "utf-16"},
      {"textDocumentSync",
       {{"openClose", true}, {"change", 2}, {"save", {{"includeText", false}}}}},
      {"definitionProvider", true},
      {"referencesProvider", true},
      {"hoverProvider", true},
      {"documentSymbolProvider", true},
      {"workspaceSymbolProvider", true},
      {"documentHighlightProvider", true},
      {"renameProvider", {{"prepareProvider", true}}},
      {"callHierarchyProvider", true},
  };
  json result = {{"capabilities", caps},
                 {"serverInfo", {{"name", "telvo-lsp"}, {"version", TELVO_VERSION}}}};
  // The answer goes first, so that the client is not kept waiting for it while the index is
  // made; the requests that follow find the index complete.
  pending_root_ = root;
  pending_index_ = true;
  return result;
}

void server::index_workspace() {
  ws_.open(pending_root_);
  const project &p = ws_.proj();
  if (!p.from_file && !reloaded_)
    notify("window/showMessage",
           {{"type", 3},
            {"message", "telvo-lsp: no " + std::string(project_file_name) + " in " + ws_.root() +
                            ": every .asm file under it is read with the defaults (" +
                            std::to_string(ws_.module_count()) + " modules)"}});
  for (const auto &problem : p.problems)
    notify("window/showMessage", {{"type", 2}, {"message", "telvo-lsp: " + problem}});
  for (uint32_t f : ws_.files_with_diagnostics())
    publish(f);
}

// The project file changed: everything is read again under the new project, and the
// diagnostics shown before are replaced or cleared.
void server::reload() {
  std::vector<std::string> had;
  for (uint32_t f : published_)
    had.push_back(ws_.file_path(f));
  auto buffers = ws_.buffer_of;
  ws_ = workspace();
  ws_.buffer_of = buffers;
  published_.clear();
  reloaded_ = true;
  index_workspace();
  for (const auto &path : had) {
    uint32_t f = ws_.file_id(path);
    published_.insert(f);
    publish(f);
  }
}

void server::publish(uint32_t f) {
  if (!ws_.inside(ws_.file_path(f)))
    return;
  std::vector<diagnostic> d = ws_.diagnostics(f);
  if (d.empty() && !published_.count(f))
    return;
  json list = json::array();
  for (const auto &x : d) {
    span s{f, x.line, x.col, x.end};
    list.push_back({{"range", range(s)},
                    {"severity", x.severity},
                    {"source", "telvo"},
                    {"message", x.message}});
  }
  if (d.empty())
    published_.erase(f);
  else
    published_.insert(f);
  notify("textDocument/publishDiagnostics", {{"uri", uri_of(f)}, {"diagnostics", list}});
}

void server::refresh() {
  if (!ws_.stale())
    return;
  std::unordered_set<uint32_t> touched;
  ws_.refresh(&touched);
  std::vector<uint32_t> files(touched.begin(), touched.end());
  std::sort(files.begin(), files.end());
  for (uint32_t f : files)
    publish(f);
}

void server::idle() {
  if (initialized_ && !shutdown_)
    refresh();
}

std::string server::uri_of(uint32_t f) { return path_to_uri(ws_.file_path(f)); }

// Byte column to the client's units (UTF-16 code units unless it asked for bytes).
uint32_t server::to_units(uint32_t f, uint32_t line, uint32_t col) {
  if (utf8_)
    return col;
  std::string_view t = ws_.line_text(f, line);
  uint32_t units = 0;
  for (size_t i = 0; i < t.size() && i < col;) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

uint32_t server::to_bytes(std::string_view t, uint32_t units) {
  if (utf8_)
    return std::min<uint32_t>(units, uint32_t(t.size()));
  size_t i = 0;
  uint32_t u = 0;
  while (i < t.size() && u < units) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    u += len == 4 ? 2 : 1;
    i = std::min(t.size(), i + len);
  }
  return uint32_t(i);
}

json server::range(const span &s) {
  if (s.ascii)
    return {{"start", {{"line", s.line}, {"character", s.col}}}, {"end", {{"line", s.line}, {"character", s.end}}}};
  return {{"start", {{"line", s.line}, {"character", to_units(s.file, s.line, s.col)}}},
          {"end", {{"line", s.line}, {"character", to_units(s.file, s.line, s.end)}}}};
}

json server::location(const span &s) { return {{"uri", uri_of(s.file)}, {"range", range(s)}}; }

// A location as location(s).dump() writes it.
void server::append_location(std::string *out, const span &s, std::unordered_map<uint32_t, std::string> *uris) {
  if (!s.ascii) {
    *out += location(s).dump(-1, ' ', false, json::error_handler_t::replace);
    return;
  }
  auto it = uris->find(s.file);
  if (it == uris->end())
    it = uris->emplace(s.file, json(uri_of(s.file)).dump(-1, ' ', false, json::error_handler_t::replace)).first;
  std::string line = std::to_string(s.line);
  *out += "{\"range\":{\"end\":{\"character\":";
  *out += std::to_string(s.end);
  *out += ",\"line\":";
  *out += line;
  *out += "},\"start\":{\"character\":";
  *out += std::to_string(s.col);
  *out += ",\"line\":";
  *out += line;
  *out += "}},\"uri\":";
  *out += it->second;
  *out += '}';
}

bool server::file_of(const json &params, uint32_t *f) {
  std::string uri = params.at("textDocument").at("uri").get<std::string>();
  std::string path;
  if (!uri_to_path(uri, &path) || !ws_.inside(path))
    return false;
  *f = ws_.file_id(path);
  return true;
}

bool server::position_of(const json &params, uint32_t *f, uint32_t *line, uint32_t *col) {
  if (!file_of(params, f))
    return false;
  const json &pos = params.at("position");
  int64_t l = integer(pos.at("line")), c = integer(pos.at("character"));
  if (l < 0 || c < 0 || l > int64_t(UINT32_MAX) || c > int64_t(UINT32_MAX))
    throw rpc_error{error_code::invalid_params, "bad position"};
  *line = uint32_t(l);
  *col = to_bytes(ws_.line_text(*f, *line), uint32_t(c));
  return true;
}

std::vector<span> server::spans_of(const std::string &name, const occurrence &o) {
  std::vector<span> sp = ws_.spans_of(name, o);
  if (sp.empty())
    sp.push_back({o.file, o.line ? o.line - 1 : 0, 0, 0});
  return sp;
}

json server::definition(const json &params) {
  uint32_t f, line, col;
  if (!position_of(params, &f, &line, &col))
    return nullptr;
  std::string target;
  if (ws_.include_target(f, line, &target))
    return json::array({location({ws_.file_id(target), 0, 0, 0})});
  symbol s;
  span word;
  if (!ws_.symbol_at(f, line, col, &s, &word))
    return nullptr;
  json out = json::array();
  for (const occurrence &o : ws_.occurrences(s))
    if (o.def)
      out.push_back(location(spans_of(s.name, o)[0]));
  return out.empty() ? json(nullptr) : out;
}

json server::references(const json &params) {
  uint32_t f, line, col;
  if (!position_of(params, &f, &line, &col))
    return nullptr;
  bool declaration = true;
  if (params.contains("context"))
    declaration = params.at("context").value("includeDeclaration", true);
  symbol s;
  span word;
  if (!ws_.symbol_at(f, line, col, &s, &word))
    return nullptr;
  std::unordered_map<uint32_t, std::string> uris;
  std::string &out = raw_result_;
  out = "[";
  for (const occurrence &o : ws_.occurrences(s)) {
    if (o.def && !declaration)
      continue;
    for (const span &sp : spans_of(s.name, o)) {
      if (out.size() > 1)
        out += ',';
      append_location(&out, sp, &uris);
    }
  }
  out += ']';
  has_raw_ = true;
  return nullptr;
}

json server::hover(const json &params) {
  uint32_t f, line, col;
  if (!position_of(params, &f, &line, &col))
    return nullptr;
  symbol s;
  span word;
  if (!ws_.symbol_at(f, line, col, &s, &word))
    return nullptr;
  return {{"contents", {{"kind", "markdown"}, {"value", ws_.hover(s)}}}, {"range", range(word)}};
}

static int symbol_kind(char k) {
  switch (k) {
  case scan::kind::segment:
  case scan::kind::group: return 3;  // Namespace
  case scan::kind::proc: return 12;  // Function
  case scan::kind::label: return 20; // Key
  case scan::kind::variable: return 13;
  case scan::kind::structure:
  case scan::kind::record: return 23; // Struct
  case scan::kind::field: return 8;
  default: return 14; // Constant
  }
}

json server::document_symbol(const json &params) {
  uint32_t f;
  if (!file_of(params, &f))
    return nullptr;
  std::function<json(const workspace::outline_item &)> item = [&](const workspace::outline_item &i) {
    span whole{f, i.at.line, 0, 0};
    std::string_view last = ws_.line_text(f, i.last_line);
    json r = {{"start", {{"line", i.at.line}, {"character", 0}}},
              {"end", {{"line", i.last_line}, {"character", to_units(f, i.last_line, uint32_t(last.size()))}}}};
    (void)whole;
    json children = json::array();
    for (const auto &c : i.children)
      children.push_back(item(c));
    return json{{"name", i.name},
                {"detail", workspace::kind_name(i.kind)},
                {"kind", symbol_kind(i.kind)},
                {"range", r},
                {"selectionRange", range(i.at)},
                {"children", children}};
  };
  json out = json::array();
  for (const auto &i : ws_.outline(f))
    out.push_back(item(i));
  return out;
}

json server::workspace_symbol(const json &params) {
  std::string q = params.value("query", "");
  json out = json::array();
  for (const auto &s : ws_.search(q, 200))
    out.push_back({{"name", s.name},
                   {"kind", symbol_kind(s.kind)},
                   {"containerName", s.container},
                   {"location", location(s.at)}});
  return out;
}

json server::highlight(const json &params) {
  uint32_t f, line, col;
  if (!position_of(params, &f, &line, &col))
    return nullptr;
  symbol s;
  span word;
  if (!ws_.symbol_at(f, line, col, &s, &word))
    return nullptr;
  json out = json::array();
  for (const occurrence &o : ws_.occurrences(s)) {
    if (o.file != f)
      continue;
    for (const span &sp : ws_.spans_of(s.name, o))
      out.push_back({{"range", range(sp)}, {"kind", o.def ? 3 : 2}});
  }
  return out;
}

bool server::renamable(const symbol &s,
                       std::vector<std::pair<occurrence, std::vector<span>>> *edits,
                       std::string *why) {
  bool defined = false;
  for (const occurrence &o : ws_.occurrences(s)) {
    std::vector<span> sp = ws_.spans_on_line(s.name, o.file, o.line);
    std::string where = ws_.file_path(o.file) + ":" + std::to_string(o.line);
    if (sp.empty()) {
      *why = s.name + " is made by a macro at " + where + "; it cannot be renamed";
      return false;
    }
    if (!ws_.inside(ws_.file_path(o.file))) {
      *why = s.name + " is used outside the workspace, at " + where;
      return false;
    }
    defined |= o.def;
    edits->emplace_back(o, std::move(sp));
  }
  if (!defined) {
    *why = s.name + " is defined nowhere in the workspace";
    return false;
  }
  return true;
}

json server::prepare_rename(const json &params) {
  uint32_t f, line, col;
  if (!position_of(params, &f, &line, &col))
    return nullptr;
  symbol s;
  span word;
  if (!ws_.symbol_at(f, line, col, &s, &word))
    return nullptr;
  std::vector<std::pair<occurrence, std::vector<span>>> edits;
  std::string why;
  if (!renamable(s, &edits, &why))
    throw rpc_error{error_code::request_failed, why};
  std::string_view t = ws_.line_text(f, line);
  return {{"range", range(word)}, {"placeholder", std::string(t.substr(word.col, word.end - word.col))}};
}

json server::rename(const json &params) {
  uint32_t f, line, col;
  if (!position_of(params, &f, &line, &col))
    return nullptr;
  std::string name = params.at("newName").get<std::string>();
  bool ok = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0]));
  for (char c : name)
    ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '$' ||
                c == '?');
  if (!ok)
    throw rpc_error{error_code::invalid_params, "not a name: " + name};
  symbol s;
  span word;
  if (!ws_.symbol_at(f, line, col, &s, &word))
    return nullptr;
  std::vector<std::pair<occurrence, std::vector<span>>> edits;
  std::string why;
  if (!renamable(s, &edits, &why))
    throw rpc_error{error_code::request_failed, why};
  json changes = json::object();
  for (const auto &[o, spans] : edits) {
    std::string uri = uri_of(o.file);
    if (!changes.contains(uri))
      changes[uri] = json::array();
    for (const span &sp : spans) {
      span whole = sp;
      // A .local label is renamed in its local part only.
      std::string_view t = ws_.line_text(sp.file, sp.line);
      if (sp.end > sp.col && t[sp.col] == '.')
        whole.col++;
      changes[uri].push_back({{"range", range(whole)}, {"newText", name}});
    }
  }
  return {{"changes", changes}};
}

json server::call_item(const symbol &s) {
  uint32_t m;
  def_info d;
  if (!ws_.first_definition(s, &m, &d))
    return nullptr;
  const module_state &mod = ws_.module(m);
  uint32_t f = d.file;
  std::vector<span> sp = ws_.spans_on_line(s.name, f, d.line);
  span at = sp.empty() ? span{f, d.line ? d.line - 1 : 0, 0, 0} : sp[0];
  return {{"name", s.name},
          {"kind", symbol_kind(d.kind)},
          {"detail", "module " + mod.name},
          {"uri", uri_of(f)},
          {"range", range(at)},
          {"selectionRange", range(at)},
          {"data", {{"name", s.name}, {"local", s.local}, {"file", s.local ? ws_.file_path(s.file) : std::string()}, {"line", s.line}}}};
}

json server::prepare_calls(const json &params) {
  uint32_t f, line, col;
  if (!position_of(params, &f, &line, &col))
    return nullptr;
  symbol s;
  span word;
  if (!ws_.symbol_at(f, line, col, &s, &word))
    return nullptr;
  uint32_t m;
  def_info d;
  if (!ws_.first_definition(s, &m, &d) || d.kind != scan::kind::proc)
    return nullptr;
  return json::array({call_item(s)});
}

json server::calls(const json &params, bool incoming) {
  const json &item = params.at("item");
  symbol s;
  if (item.contains("data") && item["data"].is_object()) {
    const json &d = item["data"];
    s.name = d.at("name").get<std::string>();
    s.local = d.at("local").get<bool>();
    std::string file = d.at("file").get<std::string>();
    s.file = s.local ? ws_.file_id(file) : 0;
    int64_t line = integer(d.at("line"));
    s.line = line < 0 || line > int64_t(UINT32_MAX) ? 0 : uint32_t(line);
  } else {
    json p = {{"textDocument", {{"uri", item.at("uri")}}},
              {"position", item.at("selectionRange").at("start")}};
    uint32_t f, line, col;
    span word;
    if (!position_of(p, &f, &line, &col) || !ws_.symbol_at(f, line, col, &s, &word))
      return nullptr;
  }
  json out = json::array();
  for (const auto &c : incoming ? ws_.incoming(s) : ws_.outgoing(s)) {
    json other = call_item(c.other);
    if (other.is_null())
      continue;
    json ranges = json::array();
    for (const span &sp : c.at)
      ranges.push_back(range(sp));
    out.push_back({{incoming ? "from" : "to", other}, {"fromRanges", ranges}});
  }
  return out;
}

void server::did_open(const json &params) {
  const json &doc = params.at("textDocument");
  std::string path;
  if (!uri_to_path(doc.at("uri").get<std::string>(), &path) || !ws_.inside(path))
    return;
  document &d = docs_[path];
  d.text = doc.at("text").get<std::string>();
  d.version = integer_or(doc, "version", 0);
  ws_.changed(path);
}

void server::did_change(const json &params) {
  std::string path;
  if (!uri_to_path(params.at("textDocument").at("uri").get<std::string>(), &path))
    return;
  auto it = docs_.find(path);
  if (it == docs_.end())
    return;
  document &d = it->second;
  for (const json &c : params.at("contentChanges")) {
    std::string text = c.at("text").get<std::string>();
    if (!c.contains("range")) {
      d.text = std::move(text);
      continue;
    }
    // Each change's positions are in the text as the changes before it left it.
    auto offset = [&](const json &pos) {
      int64_t line = integer(pos.at("line")), ch = integer(pos.at("character"));
      if (line < 0 || ch < 0)
        throw rpc_error{error_code::invalid_params, "bad position"};
      size_t at = 0;
      for (int64_t l = 0; l < line; l++) {
        size_t nl = d.text.find('\n', at);
        if (nl == std::string::npos)
          return d.text.size();
        at = nl + 1;
      }
      size_t end = d.text.find('\n', at);
      if (end == std::string::npos)
        end = d.text.size();
      std::string_view t(d.text.data() + at, end - at);
      return at + to_bytes(t, uint32_t(std::min<int64_t>(ch, UINT32_MAX)));
    };
    size_t b = offset(c.at("range").at("start")), e = offset(c.at("range").at("end"));
    if (e < b)
      std::swap(b, e);
    d.text.replace(b, e - b, text);
  }
  d.version = integer_or(params.at("textDocument"), "version", d.version);
  ws_.changed(path);
}

void server::did_close(const json &params) {
  std::string path;
  if (!uri_to_path(params.at("textDocument").at("uri").get<std::string>(), &path))
    return;
  std::error_code ec;
  if (docs_.erase(path) && ws_.inside(path)) {
    // A buffer never saved leaves nothing behind.
    if (fs::exists(path, ec))
      ws_.changed(path);
    else
      ws_.removed(path);
  }
}

bool server::is_project_file(const std::string &path) const {
  return path == ws_.root() + "/" + project_file_name;
}

void server::did_save(const json &params) {
  std::string path;
  if (!uri_to_path(params.at("textDocument").at("uri").get<std::string>(), &path) || !ws_.inside(path))
    return;
  if (is_project_file(path))
    reload();
  else
    ws_.changed(path);
}

void server::watched(const json &params) {
  for (const json &c : params.at("changes")) {
    std::string path;
    if (!uri_to_path(c.at("uri").get<std::string>(), &path) || !ws_.inside(path))
      continue;
    if (is_project_file(path)) {
      reload();
      continue;
    }
    if (integer_or(c, "type", 2) == 3)
      ws_.removed(path);
    else
      ws_.changed(path);
  }
}

int server::run(int in, int out) {
  out_ = out;
  frame_reader reader;
  std::vector<char> buf(size_t(1) << 16);
  while (!exit_) {
    std::string body, why;
    frame_reader::status st = reader.next(&body, &why);
    if (st == frame_reader::status::message) {
      handle(body);
      // The files read from disk for the answer are read again when needed: the index
      // holds what answers need, and keeping every text would cost more than it does.
      ws_.release_texts();
      continue;
    }
    if (st == frame_reader::status::bad_frame) {
      bad_frame(why);
      continue;
    }
    // Nothing whole is waiting: the index catches up with the edits before blocking.
    pollfd p{in, POLLIN, 0};
    if (poll(&p, 1, 0) == 0)
      idle();
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A client that made the pipe non-blocking: wait for it rather than take this for
      // its end.
      pollfd w{in, POLLIN, 0};
      poll(&w, 1, -1);
      continue;
    }
    if (n <= 0)
      break; // the client is gone
    reader.feed(buf.data(), size_t(n));
  }
  return status();
}

} // namespace telvo::lsp

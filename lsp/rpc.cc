// The message framing and the decoding of a message's JSON into what the server answers.

#include "lsp/rpc.h"

#include <cctype>
#include <cstring>

namespace telvo::lsp {

void frame_reader::feed(const char *p, size_t n) {
  if (skip_) {
    size_t k = n < skip_ ? n : skip_;
    skip_ -= k;
    p += k;
    n -= k;
  }
  // Drop what was handed back before growing, so the buffer stays near one message.
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(p, n);
}

static bool same_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

frame_reader::status frame_reader::next(std::string *body, std::string *why) {
  for (;;) {
    if (skip_)
      return status::need_more;
    std::string_view rest(buf_.data() + pos_, buf_.size() - pos_);
    // Blank lines between messages are tolerated.
    size_t lead = 0;
    while (lead < rest.size() && (rest[lead] == '\r' || rest[lead] == '\n'))
      lead++;
    if (lead) {
      pos_ += lead;
      continue;
    }
    // The header block ends at an empty line (CR LF CR LF, or bare LFs from a lax client).
    size_t end = std::string_view::npos, body_at = 0;
    size_t crlf = rest.find("\r\n\r\n");
    size_t lflf = rest.find("\n\n");
    if (crlf != std::string_view::npos && (lflf == std::string_view::npos || crlf < lflf)) {
      end = crlf;
      body_at = crlf + 4;
    } else if (lflf != std::string_view::npos) {
      end = lflf;
      body_at = lflf + 2;
    }
    if (end == std::string_view::npos) {
      if (rest.size() > max_header_bytes) {
        pos_ = buf_.size();
        *why = "header block too long";
        return status::bad_frame;
      }
      return status::need_more;
    }
    if (end > max_header_bytes) {
      pos_ += body_at;
      *why = "header block too long";
      return status::bad_frame;
    }
    std::string_view head = rest.substr(0, end);
    bool have_length = false, bad_length = false;
    uint64_t length = 0;
    size_t at = 0;
    while (at <= head.size()) {
      size_t nl = head.find('\n', at);
      if (nl == std::string_view::npos)
        nl = head.size();
      std::string_view line = head.substr(at, nl - at);
      at = nl + 1;
      if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos)
        continue;
      std::string_view key = line.substr(0, colon), value = line.substr(colon + 1);
      while (!key.empty() && key.back() == ' ')
        key.remove_suffix(1);
      if (!same_nocase(key, "Content-Length"))
        continue;
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      uint64_t v = 0;
      bool ok = !value.empty();
      for (char c : value) {
        if (c < '0' || c > '9' || v > (uint64_t(1) << 40)) {
          ok = false;
          break;
        }
        v = v * 10 + uint64_t(c - '0');
      }
      have_length = true;
      if (!ok)
        bad_length = true;
      length = v;
    }
    pos_ += body_at;
    if (!have_length || bad_length) {
      *why = have_length ? "bad Content-Length" : "no Content-Length header";
      return status::bad_frame;
    }
    if (length > max_message_bytes) {
      size_t have = buf_.size() - pos_;
      if (have >= length) {
        pos_ += size_t(length);
      } else {
        skip_ = size_t(length) - have;
        pos_ = buf_.size();
      }
      *why = "message of " + std::to_string(length) + " bytes is too big";
      return status::bad_frame;
    }
    if (buf_.size() - pos_ < length) {
      pos_ -= body_at; // read the header again once the body is all here
      return status::need_more;
    }
    body->assign(buf_, pos_, size_t(length));
    pos_ += size_t(length);
    return status::message;
  }
}

message decode(const std::string &body) {
  message m;
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    m.error_code = error_code::parse_error;
    m.error = "not JSON";
    return m;
  }
  m.error_code = error_code::invalid_request;
  if (!j.is_object()) {
    m.error = "a message must be a JSON object";
    return m;
  }
  auto id = j.find("id");
  bool has_id = id != j.end();
  if (has_id) {
    if (!id->is_string() && !id->is_number_integer() && !id->is_null()) {
      m.error = "bad id";
      return m;
    }
    m.id = *id;
  }
  auto method = j.find("method");
  if (method == j.end()) {
    if (has_id && (j.contains("result") || j.contains("error"))) {
      m.kind = message::type::response;
      m.error_code = 0;
      return m;
    }
    m.error = "no method";
    return m;
  }
  if (!method->is_string()) {
    m.error = "method is not a string";
    return m;
  }
  m.method = method->get<std::string>();
  auto params = j.find("params");
  if (params != j.end()) {
    if (!params->is_object() && !params->is_array() && !params->is_null()) {
      m.error = "params must be an object or an array";
      return m;
    }
    m.params = *params;
  }
  m.kind = has_id ? message::type::request : message::type::notification;
  m.error_code = 0;
  return m;
}

std::string frame(const json &j) {
  // Invalid UTF-8 from a file's text is replaced, never a throw.
  std::string body = j.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

} // namespace telvo::lsp

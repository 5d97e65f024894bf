// JSON-RPC over a byte stream as the editors speak it: "Content-Length: N" headers, a blank
// line, N bytes of JSON. The reader is fed bytes and hands back whole messages, so that it
// reads a pipe, a file or a fuzzer's input alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace telvo::lsp {

using json = nlohmann::json;

// A message body larger than this is refused (its bytes are skipped, not kept).
constexpr size_t max_message_bytes = size_t(64) << 20;
// A header block longer than this is not a header block.
constexpr size_t max_header_bytes = 8192;

class frame_reader {
public:
  enum class status { message, bad_frame, need_more };
  void feed(const char *p, size_t n);
  // The next whole message into *body; bad_frame when a header block had no usable
  // Content-Length or the body was too big (why says which); need_more when the bytes so
  // far do not yet hold a message.
  status next(std::string *body, std::string *why);
  // Bytes fed but not yet handed back.
  size_t pending() const { return buf_.size() - pos_; }

private:
  std::string buf_;
  size_t pos_ = 0;
  size_t skip_ = 0; // body bytes of a refused message still to drop
};

// A message read as JSON: a request (id and method), a notification (method only), or a
// response to one of ours (id, no method). Anything else is an error to answer.
struct message {
  enum class type { request, notification, response, invalid } kind = type::invalid;
  json id;          // null for notifications and when the id could not be read
  std::string method;
  json params;      // null when absent
  int error_code = 0;   // for invalid: -32700 (parse error) or -32600 (invalid request)
  std::string error;    // for invalid
};
message decode(const std::string &body);

// The bytes of one framed message.
std::string frame(const json &j);

namespace error_code {
constexpr int parse_error = -32700;
constexpr int invalid_request = -32600;
constexpr int method_not_found = -32601;
constexpr int invalid_params = -32602;
constexpr int internal_error = -32603;
constexpr int server_not_initialized = -32002;
constexpr int request_failed = -32803;
} // namespace error_code

} // namespace telvo::lsp

// The message reader: whole messages out of a stream however it is cut, and a bad frame
// never losing the messages after it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lsp/rpc.h"
#include "lsp/server.h"

using telvo::lsp::frame_reader;

namespace {

// Feeds s in pieces of n bytes; returns the bodies, and "!" + why for each bad frame.
std::vector<std::string> read_all(const std::string &s, size_t n) {
  frame_reader r;
  std::vector<std::string> out;
  std::string body, why;
  for (size_t at = 0; at < s.size(); at += n) {
    r.feed(s.data() + at, std::min(n, s.size() - at));
    for (;;) {
      auto st = r.next(&body, &why);
      if (st == frame_reader::status::need_more)
        break;
      out.push_back(st == frame_reader::status::message ? body : "!" + why);
    }
  }
  return out;
}

TEST(frame_reader, messages_come_whole_however_the_stream_is_cut) {
  std::string s = "Content-Length: 2\r\n\r\n{}content-length:3\r\nContent-Type: x\r\n\r\n[1]"
                  "Content-Length: 4\n\n\"ab\"";
  for (size_t n : {1, 2, 7, 1000})
    EXPECT_EQ(read_all(s, n), (std::vector<std::string>{"{}", "[1]", "\"ab\""})) << n;
}

TEST(frame_reader, a_bad_frame_is_said_and_the_next_message_read) {
  const std::string big = "Content-Length: " + std::to_string(telvo::lsp::max_message_bytes + 1) +
                          "\r\n\r\n" + std::string(telvo::lsp::max_message_bytes + 1, 'x');
  struct row {
    std::string stream, want;
  } rows[] = {
      {"Content-Type: a\r\n\r\n", "!no Content-Length header"},
      {"Content-Length: 1x\r\n\r\n", "!bad Content-Length"},
      {"Content-Length: -1\r\n\r\n", "!bad Content-Length"},
      {"Content-Length: 99999999999999999999\r\n\r\n", "!bad Content-Length"},
      {big, "!message of " + std::to_string(telvo::lsp::max_message_bytes + 1) + " bytes is too big"},
      {std::string(telvo::lsp::max_header_bytes + 10, 'h') + "\r\n\r\n", "!header block too long"},
  };
  for (const row &r : rows)
    for (size_t n : {r.stream.size() > 100000 ? size_t(65536) : size_t(3), size_t(1) << 20}) {
      auto got = read_all(r.stream + "Content-Length: 2\r\n\r\n{}", n);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.front(), r.want) << r.stream.substr(0, 40) << " / " << n;
      EXPECT_EQ(got.back(), "{}") << r.stream.substr(0, 40) << " / " << n;
    }
}

TEST(decode, tells_requests_notifications_responses_and_errors_apart) {
  using telvo::lsp::decode;
  using type = telvo::lsp::message::type;
  struct row {
    const char *body;
    type kind;
    int code;
  } rows[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"shutdown"})", type::request, 0},
      {R"({"jsonrpc":"2.0","id":"a","method":"x","params":[1]})", type::request, 0},
      {R"({"jsonrpc":"2.0","method":"exit"})", type::notification, 0},
      {R"({"jsonrpc":"2.0","id":4,"result":null})", type::response, 0},
      {R"({"id":1,"method":"x","params":3})", type::invalid, -32600},
      {R"({"id":1.5,"method":"x"})", type::invalid, -32600},
      {R"({"id":1,"method":7})", type::invalid, -32600},
      {R"({"id":1})", type::invalid, -32600},
      {R"("text")", type::invalid, -32600},
      {R"({"id":1,)", type::invalid, -32700},
      {"\xff\xfe", type::invalid, -32700},
  };
  for (const row &r : rows) {
    auto m = decode(r.body);
    EXPECT_EQ(m.kind, r.kind) << r.body;
    EXPECT_EQ(m.error_code, r.code) << r.body;
  }
}

TEST(uri, paths_and_file_uris_round_trip) {
  using telvo::lsp::path_to_uri;
  using telvo::lsp::uri_to_path;
  std::string p;
  for (std::string path : {"/a/b.asm", "/dir with space/%x#y?.inc", "/\xc3\xa9t\xc3\xa9/A.ASM"}) {
    ASSERT_TRUE(uri_to_path(path_to_uri(path), &p)) << path;
    EXPECT_EQ(p, path);
  }
  EXPECT_EQ(path_to_uri("/a b/c#"), "file:///a%20b/c%23");
  EXPECT_TRUE(uri_to_path("file://localhost/x/../y.asm", &p));
  EXPECT_EQ(p, "/y.asm");
  EXPECT_FALSE(uri_to_path("http://x/y", &p));
  EXPECT_FALSE(uri_to_path("file:relative", &p));
  EXPECT_FALSE(uri_to_path("file:///a%00b", &p));
}

} // namespace

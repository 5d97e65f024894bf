// libFuzzer target: the language server's message reader and everything after it. The
// input is the byte stream a client would send, fed in pieces whose sizes the first byte
// chooses, to a server initialised on an empty workspace; buffers opened in it are scanned
// from memory. Whatever comes, the server must answer or end, never crash.

#include <cstdint>
#include <string>

#include "lsp/rpc.h"
#include "lsp/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace telvo::lsp;
  if (size < 1)
    return -1;
  size_t piece = size_t(data[0] % 64) + 1;
  data++;
  size--;
  server s;
  s.handle(R"({"jsonrpc":"2.0","id":0,"method":"initialize",)"
           R"("params":{"rootUri":"file:///nonexistent-telvo-fuzz","capabilities":{}}})");
  frame_reader reader;
  std::string body, why;
  for (size_t at = 0; at < size && !s.done(); at += piece) {
    size_t n = size - at < piece ? size - at : piece;
    reader.feed(reinterpret_cast<const char *>(data) + at, n);
    for (;;) {
      frame_reader::status st = reader.next(&body, &why);
      if (st == frame_reader::status::need_more)
        break;
      if (st == frame_reader::status::message)
        s.handle(body);
      else
        s.bad_frame(why);
      if (s.done())
        break;
    }
    s.idle();
    s.sent().clear();
  }
  return 0;
}

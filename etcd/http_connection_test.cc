/*
 * Tests HttpConnection without a network, through an opener that hands out scripted streams. A
 * Script holds the replies and records the bytes written and the connections opened; it is shared
 * by all streams of a test, while undelivered reply bytes belong to one stream and vanish with it.
 * The tests cover both body framings on a reused connection, the two kinds of error with recovery
 * afterwards, and streamed chunks.
 */
#include "etcd/http_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>

namespace kv::etcd {
namespace {

// A peer that answers every request with the next scripted reply, handed
// out a few bytes per read so that every parser boundary is crossed.
struct Script {
  std::deque<std::string> replies;  // one per connection's request
  std::string written;
  int connections = 0;
  bool refuse_writes = false;
};

class ScriptedStream final : public ByteStream {
 public:
  explicit ScriptedStream(Script& s) : s_(s) {}
  Result<void, std::string> write_all(std::string_view bytes, Deadline) override {
    if (s_.refuse_writes) return Err{std::string("broken pipe")};
    s_.written.append(bytes);
    // Each write releases one reply, which relies on the client writing a whole request in a
    // single call.
    if (!s_.replies.empty()) {
      pending_ += s_.replies.front();
      s_.replies.pop_front();
    }
    return {};
  }
  Result<size_t, std::string> read_some(char* buf, size_t max, Deadline) override {
    // At most 3 bytes per read, so "\r\n\r\n" never arrives in one piece and the search across
    // reads is exercised.
    const size_t n = std::min({max, pending_.size(), size_t{3}});
    pending_.copy(buf, n);
    pending_.erase(0, n);
    return n;  // 0 once the script is spent: the peer closed
  }

 private:
  Script& s_;
  std::string pending_;
};

// The script is captured by reference and must outlive the connection; the count shows whether a
// stream was reused or opened anew.
StreamOpener opener(Script& s) {
  return [&s](const Endpoint&, Deadline, const Cancel*) -> Result<std::unique_ptr<ByteStream>, std::string> {
    ++s.connections;
    return std::unique_ptr<ByteStream>(new ScriptedStream(s));
  };
}

Deadline soon() { return Clock::now() + std::chrono::seconds(5); }

TEST(HttpConnection, SendsAPostAndReadsBodiesOfBothFramingsOverOneConnection) {
  Script s;
  // The replies also carry a lower-case header name, a chunk extension and a trailer, none of
  // which may show in the bodies.
  s.replies = {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\ncontent-length: 7\r\n\r\n{\"a\":1}",
               "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n"
               "4;ext=1\r\n{\"b\"\r\n3\r\n:2}\r\n0\r\nX-Trailer: y\r\n\r\n"};
  HttpConnection c(Endpoint{"h", 1}, opener(s));
  auto first = c.post("/v3/kv/range", "{}", soon());
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "{\"a\":1}");
  auto second = c.post("/v3/kv/txn", "{\"x\":true}", soon());
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(second->status, 404);
  EXPECT_EQ(second->body, "{\"b\":2}");
  // A single connection also shows that the first answer was consumed to its last byte; a leftover
  // would have spoiled the second head.
  EXPECT_EQ(s.connections, 1);
  EXPECT_EQ(s.written,
            "POST /v3/kv/range HTTP/1.1\r\nHost: h:1\r\nContent-Type: application/json\r\n"
            "Content-Length: 2\r\n\r\n{}"
            "POST /v3/kv/txn HTTP/1.1\r\nHost: h:1\r\nContent-Type: application/json\r\n"
            "Content-Length: 10\r\n\r\n{\"x\":true}");
}

TEST(HttpConnection, TellsARequestThatNeverLeftFromAnAnswerThatWasLost) {
  const struct {
    const char* name;
    bool refuse_writes;
    std::string reply;
    HttpError::Kind kind;
  } cases[] = {
      {"write refused", true, "", HttpError::Kind::NotSent},
      {"closed before the head", false, "HTTP/1.1 200 OK\r\nContent-", HttpError::Kind::AnswerLost},
      {"closed inside the body", false, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"a\"", HttpError::Kind::AnswerLost},
      {"closed between chunks", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", HttpError::Kind::AnswerLost},
      {"no framing", false, "HTTP/1.1 200 OK\r\n\r\n{}", HttpError::Kind::AnswerLost},
      {"not HTTP", false, "SSH-2.0-x\r\n\r\n", HttpError::Kind::AnswerLost},
  };
  for (const auto& t : cases) {
    Script s;
    s.refuse_writes = t.refuse_writes;
    // A refused write takes no reply off the queue, so in that case only the "ok" answer is queued
    // for the second request.
    if (!t.refuse_writes) s.replies.push_back(t.reply);
    s.replies.push_back("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    HttpConnection c(Endpoint{"h", 1}, opener(s));
    auto answer = c.post("/p", "{}", soon());
    ASSERT_FALSE(answer.ok()) << t.name;
    EXPECT_EQ(answer.error().kind, t.kind) << t.name;
    // The broken connection is dropped; the next request opens another.
    s.refuse_writes = false;
    auto again = c.post("/p", "{}", soon());
    ASSERT_TRUE(again.ok()) << t.name;
    EXPECT_EQ(again->body, "ok") << t.name;
    // The first stream counts even when its write was refused, so every case ends at 2.
    EXPECT_EQ(s.connections, 2) << t.name;
  }
}

TEST(HttpConnection, StreamsAChunkedAnswerPieceByPiece) {
  Script s;
  // The chunk sizes count body bytes only: 6 for {"r":1 and 2 for the brace and newline.
  s.replies = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n{\"r\":1\r\n2\r\n}\n\r\n0\r\n\r\n"};
  HttpConnection c(Endpoint{"h", 1}, opener(s));
  auto status = c.post_stream("/v3/watch", "{}", soon());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value(), 200);
  std::vector<std::string> pieces;
  for (;;) {
    auto piece = c.next_piece(soon());
    ASSERT_TRUE(piece.ok()) << piece.error().message;
    if (!piece.value()) break;
    pieces.push_back(*piece.value());
  }
  // Pieces follow the chunk borders, neither the 3-byte reads nor the JSON value, which is split
  // over both pieces.
  EXPECT_EQ(pieces, (std::vector<std::string>{"{\"r\":1", "}\n"}));
}

}  // namespace
}  // namespace kv::etcd

#include "screen/protocol/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

namespace qel::screen {
namespace {

// Records every write as a separate chunk.
class chunkWriter : public Writer {
 public:
  Result<std::size_t> Write(ByteView buf) override {
    chunks.emplace_back(buf.begin(), buf.end());
    pointers.push_back(buf.data());
    return buf.size();
  }
  std::vector<Bytes> chunks;
  std::vector<const std::uint8_t*> pointers;
};

class failingWriter : public Writer {
 public:
  Result<std::size_t> Write(ByteView) override { return Unexpected(ErrClosed); }
};

// Serves data and counts the calls and bytes asked for.
class countingReader : public Reader {
 public:
  explicit countingReader(Bytes data) : data_(std::move(data)) {}
  Result<std::size_t> Read(MutableByteView buf) override {
    ++reads;
    if (pos_ >= data_.size()) return Unexpected(ErrEOF);
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    consumed = pos_;
    return n;
  }
  int reads = 0;
  std::size_t consumed = 0;

 private:
  Bytes data_;
  std::size_t pos_ = 0;
};

// A stream that frames messages itself.
class framingStream : public Writer, public Reader, public msgWriter, public msgReader {
 public:
  Result<std::size_t> Write(ByteView) override {
    ADD_FAILURE() << "plain Write used";
    return 0;
  }
  Result<std::size_t> Read(MutableByteView) override {
    ADD_FAILURE() << "plain Read used";
    return Unexpected(ErrEOF);
  }
  Error WriteFrame(std::uint8_t type, ByteView payload) override {
    written.push_back({type, Bytes(payload.begin(), payload.end())});
    return {};
  }
  Result<Msg> ReadFrame() override { return Msg{MsgPong, {9}}; }
  std::vector<Msg> written;
};

Bytes header(std::uint8_t type, std::uint32_t n) {
  Bytes b{type};
  PutU32(b, n);
  return b;
}

TEST(WriteMsg, WholeFrameInOneWrite) {
  struct Case {
    std::size_t payload;
  } cases[] = {{0}, {1}, {65531}, {65536}, {131067}, {131072}, {300000}};
  for (const auto& c : cases) {
    Bytes payload(c.payload);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    chunkWriter w;
    ASSERT_FALSE(WriteMsg(w, MsgClipboard, payload));
    ASSERT_EQ(w.chunks.size(), 1u) << c.payload;
    Bytes want = header(MsgClipboard, static_cast<std::uint32_t>(c.payload));
    want.insert(want.end(), payload.begin(), payload.end());
    EXPECT_EQ(w.chunks[0], want) << c.payload;
  }
}

TEST(WriteMsg, ReturnsTheWriteError) {
  failingWriter w;
  EXPECT_TRUE(Is(WriteMsg(w, MsgPing, {}), ErrClosed));
}

TEST(WriteMsg, SmallFramesReusePooledBuffers) {
  chunkWriter w;
  Bytes small(1000, 1), mid(100000, 2), big(200000, 3);
  ASSERT_FALSE(WriteMsg(w, MsgKey, small));
  ASSERT_FALSE(WriteMsg(w, MsgKey, small));
  EXPECT_EQ(w.pointers[0], w.pointers[1]) << "a small frame should reuse the pooled buffer";
  // A frame over 128 KiB never comes from the pool nor goes back to it.
  ASSERT_FALSE(WriteMsg(w, MsgFrame, big));
  ASSERT_FALSE(WriteMsg(w, MsgKey, small));
  EXPECT_EQ(w.pointers[3], w.pointers[0]);
  // A frame between 64 and 128 KiB needs a larger buffer than the pool makes; that buffer is
  // pooled afterwards.
  ASSERT_FALSE(WriteMsg(w, MsgFrame, mid));
  EXPECT_EQ(w.chunks.back().size(), mid.size() + 5);
}

TEST(WriteMsg, PoolIsSafeAcrossThreads) {
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 300; ++i) {
        Bytes payload(static_cast<std::size_t>(100 + (i * 37 + t) % 5000),
                      static_cast<std::uint8_t>(t));
        chunkWriter w;
        if (WriteMsg(w, static_cast<std::uint8_t>(t + 1), payload)) ++bad[t];
        const Bytes& f = w.chunks.at(0);
        if (f[0] != t + 1 || GetU32(f, 1) != payload.size() ||
            !std::equal(payload.begin(), payload.end(), f.begin() + 5)) {
          ++bad[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << t;
}

TEST(WriteMsg, FramingWriterGetsTheCallUnchanged) {
  framingStream s;
  Bytes payload{1, 2, 3};
  ASSERT_FALSE(WriteMsg(s, MsgPing, payload));
  ASSERT_EQ(s.written.size(), 1u);
  EXPECT_EQ(s.written[0].type, MsgPing);
  EXPECT_EQ(s.written[0].payload, payload);
}

TEST(ReadMsg, FramingReaderGetsTheCall) {
  framingStream s;
  auto m = ReadMsg(s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, MsgPong);
  EXPECT_EQ(m->payload, Bytes{9});
}

TEST(ReadMsg, LengthBound) {
  // The largest allowed payload is read whole.
  Bytes data = header(MsgFrame, MaxFramePayload);
  data.resize(data.size() + MaxFramePayload, 0xAB);
  countingReader ok(data);
  auto m = ReadMsg(ok);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->type, MsgFrame);
  EXPECT_EQ(m->payload.size(), MaxFramePayload);
  EXPECT_EQ(m->payload.back(), 0xAB);

  // One byte more is refused before any payload byte is read.
  Bytes over = header(MsgFrame, MaxFramePayload + 1);
  over.resize(over.size() + 100, 0);
  countingReader r(over);
  auto bad = ReadMsg(r);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrUnexpectedEOF));
  EXPECT_EQ(bad.error().Message(), "unexpected EOF");
  EXPECT_EQ(r.consumed, 5u);
}

TEST(ReadMsg, EmptyPayloadNeedsNoSecondRead) {
  Bytes data = header(MsgPing, 0);
  data.push_back(0x77);  // the next frame's first byte must stay unread
  countingReader r(data);
  auto m = ReadMsg(r);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, MsgPing);
  EXPECT_TRUE(m->payload.empty());
  EXPECT_EQ(r.reads, 1);
  EXPECT_EQ(r.consumed, 5u);
}

TEST(ReadMsg, ShortStreams) {
  Bytes full = header(MsgKey, 3);
  full.insert(full.end(), {0, 65, 1});
  struct Case {
    std::size_t len;
    const Error* want;
  } cases[] = {
      {0, &ErrEOF},                          // clean end before a frame
      {1, &ErrUnexpectedEOF},                // header cut
      {4, &ErrUnexpectedEOF}, {5, &ErrEOF},  // header only: the payload read finds the end at once
      {7, &ErrUnexpectedEOF},                // payload cut
  };
  for (const auto& c : cases) {
    countingReader r(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.len)));
    auto m = ReadMsg(r);
    ASSERT_FALSE(m) << c.len;
    EXPECT_TRUE(Is(m.error(), *c.want)) << c.len << ": " << m.error().Message();
  }
  countingReader r(full);
  auto m = ReadMsg(r);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, (Bytes{0, 65, 1}));
}

TEST(ReadMsg, ReadsBackToBackFrames) {
  chunkWriter w;
  ASSERT_FALSE(WriteMsg(w, MsgHello, Bytes{7, 128, 4, 56}));
  ASSERT_FALSE(WriteMsg(w, MsgPing, {}));
  ASSERT_FALSE(WriteMsg(w, MsgClipboard, AsBytes("привет")));
  Bytes stream;
  for (auto& c : w.chunks) stream.insert(stream.end(), c.begin(), c.end());
  BytesReader r(stream);
  std::vector<std::uint8_t> types;
  while (true) {
    auto m = ReadMsg(r);
    if (!m) {
      EXPECT_TRUE(Is(m.error(), ErrEOF));
      break;
    }
    types.push_back(m->type);
    if (m->type == MsgClipboard) {
      EXPECT_EQ(AsString(m->payload), "привет");
    }
  }
  EXPECT_EQ(types, (std::vector<std::uint8_t>{MsgHello, MsgPing, MsgClipboard}));
}

}  // namespace
}  // namespace qel::screen

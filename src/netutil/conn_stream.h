// Internal: a blocking qel::Conn as a synchronous stream for Boost.Beast (read_some and
// write_some), keeping the Conn's own error so callers can report it. Include only from .cpp
// files: it brings in Beast.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <string>

#include "base/conn.h"

namespace qel::netutil::detail {

class ConnStream {
 public:
  explicit ConnStream(Conn& conn) : conn_(&conn) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = conn_->Read(MutableByteView(static_cast<std::uint8_t*>(b.data()), b.size()));
      if (!n) {
        Fail(n.error(), ec);
        return 0;
      }
      return *n;
    }
    return 0;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    std::string joined;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      joined.append(static_cast<const char*>(b.data()), b.size());
    }
    if (joined.empty()) return 0;
    if (Error e = WriteAll(*conn_, AsBytes(joined))) {
      Fail(e, ec);
      return 0;
    }
    return joined.size();
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The Conn's error behind the last failed call.
  const Error& last_error() const { return last_; }

 private:
  void Fail(const Error& e, boost::system::error_code& ec) {
    last_ = e;
    if (Is(e, ErrEOF)) {
      ec = boost::asio::error::eof;
    } else if (IsTimeout(e)) {
      ec = boost::asio::error::timed_out;
    } else {
      ec = boost::asio::error::connection_reset;
    }
  }

  Conn* conn_;
  Error last_;
};

}  // namespace qel::netutil::detail

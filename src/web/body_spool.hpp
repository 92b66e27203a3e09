// Request bodies as they arrive: held in memory while small, else written to a temporary file
// without a name, so that a connection holds a bounded buffer whatever the size of its body.
// The bytes held in memory by all bodies together have a bound as well (BodyMemory).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>

#include "common/unique_fd.hpp"

namespace web {

// The bytes of bodies held in memory across all connections, at most `limit`.
class BodyMemory {
 public:
  explicit BodyMemory(std::uint64_t limit) : limit_(limit) {}
  bool TryTake(std::uint64_t n);
  void Give(std::uint64_t n);
  bool Spent() const { return used_.load() >= limit_; }
  std::uint64_t used() const { return used_.load(); }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

// How a body is taken in.
struct SpoolPlan {
  std::size_t spill_at = 0;            // larger bodies go to a file
  std::shared_ptr<BodyMemory> memory;  // what the bytes held in memory count against
  // When the memory is spent: true sends the body to a file from its first byte, false refuses it.
  bool file_when_spent = false;
};

class BodySpool {
 public:
  BodySpool() = default;
  // A body already in memory, counted nowhere (bodies made in-process, tests); implicit, so that
  // such a body is set as a text would be.
  BodySpool(std::string bytes) : memory_(std::move(bytes)), size_(memory_.size()) {}
  BodySpool(BodySpool&& other) noexcept;
  BodySpool& operator=(BodySpool&& other) noexcept;
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;
  ~BodySpool();

  // Before the first byte, with the length the head announced (nothing: chunked). False when the
  // body may not be taken: it would be held in memory and the memory is spent.
  bool Begin(std::optional<std::uint64_t> content_length, SpoolPlan plan);
  // The next bytes as they arrive; false (see error()) when the file cannot be written.
  bool Append(std::string_view bytes);

  std::uint64_t size() const { return size_; }
  bool in_memory() const { return !file_; }
  const std::string& error() const { return error_; }

  // Every byte in order, in pieces of at most `piece` bytes; `sink` returns false to stop.
  // False when the file could not be read.
  bool Read(const std::function<bool(std::string_view)>& sink, std::size_t piece = 64 * 1024) const;
  // The whole body as one text: for bodies known to be small.
  std::string Text() const;

 private:
  bool ToFile();
  void GiveMemory();

  std::string memory_;
  common::UniqueFd file_;
  std::uint64_t size_ = 0;
  std::size_t spill_at_ = static_cast<std::size_t>(-1);
  std::shared_ptr<BodyMemory> counted_in_;
  std::uint64_t taken_ = 0;  // of counted_in_
  std::string error_;
};

// The Beast body type of requests: the parser hands the bytes to the message's BodySpool, which
// the server has begun (BodySpool::Begin) before the body is read.
struct SpoolBody {
  using value_type = BodySpool;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      std::size_t n = 0;
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        if (!body_.Append(
                std::string_view(static_cast<const char*>(buffer.data()), buffer.size()))) {
          ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
          return n;
        }
        n += buffer.size();
      }
      ec = {};
      return n;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace web

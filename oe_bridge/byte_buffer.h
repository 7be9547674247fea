// A growable byte queue for socket relays: bytes are read straight into its
// free tail and written straight from its head, so a relay copies nothing it
// does not have to.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ostrella::oe {

class ByteBuffer {
 public:
  // The bytes held, oldest first.
  std::string_view view() const { return {data_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }

  // Returns room for at least `n` more bytes at the tail; commit() then
  // says how many of them were filled.
  char* prepare(std::size_t n) {
    if (begin_ == end_) begin_ = end_ = 0;
    if (capacity_ - end_ < n) {
      const std::size_t held = end_ - begin_;
      if (begin_ > 0 && capacity_ - held >= n) {
        std::memmove(data_.get(), data_.get() + begin_, held);
      } else {
        std::size_t grown = capacity_ ? capacity_ : 4096;
        while (grown - held < n) grown *= 2;
        auto fresh = std::make_unique_for_overwrite<char[]>(grown);
        if (held) std::memcpy(fresh.get(), data_.get() + begin_, held);
        data_ = std::move(fresh);
        capacity_ = grown;
      }
      begin_ = 0;
      end_ = held;
    }
    return data_.get() + end_;
  }
  void commit(std::size_t n) { end_ += n; }

  void append(std::string_view bytes) {
    if (bytes.empty()) return;
    std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
    commit(bytes.size());
  }
  // Drops the `n` oldest bytes.
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  void clear() { begin_ = end_ = 0; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0, begin_ = 0, end_ = 0;
};

// Bytes waiting for a peer: a ByteBuffer, and in front of it at most one
// whole buffer handed over as it is (a message of megabytes goes out from
// the buffer it was collected in, not from a copy). view() is the front
// part to send next; once a handed-over buffer is sent it waits in
// takeSpent() to be used again.
class SendQueue {
 public:
  std::string_view view() const {
    return held_.size() > sent_ ? std::string_view(held_).substr(sent_) : bytes_.view();
  }
  std::size_t size() const { return held_.size() - sent_ + bytes_.size(); }
  bool empty() const { return size() == 0; }

  void append(std::string_view bytes) { bytes_.append(bytes); }
  // Queues `buffer` from `offset` on without copying it, when nothing else
  // waits; otherwise its bytes are appended.
  void hand(std::string buffer, std::size_t offset = 0) {
    if (empty()) {
      held_ = std::move(buffer);
      sent_ = offset;
      return;
    }
    append(std::string_view(buffer).substr(offset));
    keepSpent(std::move(buffer));
  }
  // Drops the `n` oldest bytes (at most view().size()).
  void consume(std::size_t n) {
    if (held_.size() > sent_) {
      sent_ += n;
      if (sent_ == held_.size()) {
        keepSpent(std::move(held_));
        held_.clear();
        sent_ = 0;
      }
      return;
    }
    bytes_.consume(n);
  }
  // A handed-over buffer that has been sent (empty, with its room), or an
  // empty string.
  std::string takeSpent() { return std::exchange(spent_, {}); }

 private:
  void keepSpent(std::string buffer) {
    buffer.clear();
    if (buffer.capacity() > spent_.capacity()) spent_ = std::move(buffer);
  }

  std::string held_;
  std::size_t sent_ = 0;
  ByteBuffer bytes_;
  std::string spent_;
};

}  // namespace ostrella::oe

// Little-endian encoding of the adapter-host messages
// (docs/adapter-host-protocol.md). Portable, header only: the client uses
// it, and so may any host or test that speaks the endpoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace svf::hostlink {

inline void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void PutU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

inline std::uint16_t GetU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t GetU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) |
         (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) |
         (static_cast<std::uint32_t>(p[3]) << 24);
}

// Appends fields to a buffer of fixed room. A write that would not fit is
// dropped and marks the writer failed; nothing is ever written past the
// room.
class MessageWriter {
 public:
  MessageWriter(std::uint8_t* buffer, std::size_t room)
      : buffer_(buffer), room_(room) {}

  void U16(std::uint16_t v) {
    if (Reserve(2)) PutU16(buffer_ + used_ - 2, v);
  }
  void U32(std::uint32_t v) {
    if (Reserve(4)) PutU32(buffer_ + used_ - 4, v);
  }
  void Bytes(const void* data, std::size_t n) {
    if (n != 0 && Reserve(n)) std::memcpy(buffer_ + used_ - n, data, n);
  }

  bool ok() const { return ok_; }
  std::size_t size() const { return used_; }

 private:
  bool Reserve(std::size_t n) {
    if (!ok_ || room_ - used_ < n) {
      ok_ = false;
      return false;
    }
    used_ += n;
    return true;
  }

  std::uint8_t* buffer_;
  std::size_t room_;
  std::size_t used_ = 0;
  bool ok_ = true;
};

// Takes fields from a received message. A read past the end fails and
// leaves the reader failed; nothing is ever read past the message.
class MessageReader {
 public:
  MessageReader(const std::uint8_t* data, std::size_t size)
      : data_(data), size_(size) {}

  bool U16(std::uint16_t* v) {
    const std::uint8_t* p = Take(2);
    if (p != nullptr) *v = GetU16(p);
    return p != nullptr;
  }
  bool U32(std::uint32_t* v) {
    const std::uint8_t* p = Take(4);
    if (p != nullptr) *v = GetU32(p);
    return p != nullptr;
  }
  // The next n bytes, or null when fewer remain.
  const std::uint8_t* Bytes(std::size_t n) { return Take(n); }

  std::size_t remaining() const { return ok_ ? size_ - used_ : 0; }
  bool ok() const { return ok_; }

 private:
  const std::uint8_t* Take(std::size_t n) {
    if (!ok_ || size_ - used_ < n) {
      ok_ = false;
      return nullptr;
    }
    const std::uint8_t* p = data_ + used_;
    used_ += n;
    return p;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t used_ = 0;
  bool ok_ = true;
};

}  // namespace svf::hostlink

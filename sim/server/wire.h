// Little-endian encoding of the endpoint's messages for the host side and
// the control client: growing byte vectors for what is sent, a bounded
// reader for what was received. Nothing here reads past a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hostlink/hostlink_wire.h"

namespace svfsim::wire {

using Bytes = std::vector<std::uint8_t>;

inline void PutU16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void PutU32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void PutU64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i)
    b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void PutBytes(Bytes& b, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  b.insert(b.end(), p, p + n);
}

using svf::hostlink::GetU32;

// Overwrites the u32 at offset `at` (a length word written earlier).
inline void PatchU32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Reads fields in order; any read past the end fails and leaves the reader
// failed, so a chain of reads needs one check at its end. The bounded
// reading is the endpoint client's own; the host adds the wider fields of
// its control ops.
class Reader : public svf::hostlink::MessageReader {
 public:
  using MessageReader::MessageReader;
  using MessageReader::U16;
  using MessageReader::U32;

  bool U64(std::uint64_t* v) {
    const std::uint8_t* p = Bytes(8);
    if (p) *v = GetU32(p) | (static_cast<std::uint64_t>(GetU32(p + 4)) << 32);
    return p != nullptr;
  }
  bool I32(std::int32_t* v) {
    std::uint32_t u = 0;
    if (!U32(&u)) return false;
    *v = static_cast<std::int32_t>(u);
    return true;
  }
  bool I64(std::int64_t* v) {
    std::uint64_t u = 0;
    if (!U64(&u)) return false;
    *v = static_cast<std::int64_t>(u);
    return true;
  }
  // n bytes into *out.
  bool Take(std::size_t n, wire::Bytes* out) {
    const std::uint8_t* p = Bytes(n);
    if (p) out->assign(p, p + n);
    return p != nullptr;
  }
  bool Text(std::size_t n, std::string* out) {
    const std::uint8_t* p = Bytes(n);
    if (p) out->assign(reinterpret_cast<const char*>(p), n);
    return p != nullptr;
  }
  // True when every read succeeded and the message was used up exactly.
  bool done() const { return ok() && remaining() == 0; }
};

}  // namespace svfsim::wire

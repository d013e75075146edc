// Registry reads of the Win32 back-end. Both Windows builds read the real
// registry: under Windows the simulated host also keeps its SCSI port keys
// there.
#include <windows.h>

#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "svf/platform.h"

namespace svf::plat {

namespace {

// The predefined roots are 32-bit values that HKEY carries sign-extended.
HKEY RootKey(std::uint32_t root) {
  return reinterpret_cast<HKEY>(
      static_cast<ULONG_PTR>(static_cast<LONG>(root)));
}

struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using KeyHolder = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

}  // namespace

std::uint32_t RegistryRead(std::uint32_t root, const char* keyPath,
                           const char* valueName, std::uint32_t* type,
                           void* data, std::uint32_t* size) {
  if (size == nullptr || (data == nullptr && *size != 0)) {
    return kErrInvalidParameter;
  }
  HKEY raw = nullptr;
  LONG rc = RegOpenKeyExA(RootKey(root), keyPath, 0, KEY_QUERY_VALUE, &raw);
  if (rc != ERROR_SUCCESS) return static_cast<std::uint32_t>(rc);
  KeyHolder key(raw);

  // RegQueryValueExA may scribble over a buffer that turns out too small,
  // and the caller's buffer must stay untouched then: read into a buffer of
  // the same room and copy it over only on success. (Asking for the size
  // first would not do: for a text value the A form may report the size of
  // the stored wide text there, more than the text it then delivers.)
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow)
                                     BYTE[static_cast<std::size_t>(*size) + 1]);
  if (!buffer) return kErrNotEnoughMemory;
  DWORD valueType = REG_NONE;
  DWORD got = *size;
  rc = RegQueryValueExA(key.get(), valueName, nullptr, &valueType, buffer.get(),
                        &got);
  if (rc == ERROR_SUCCESS) {
    if (got > *size) got = *size;
    if (got != 0) std::memcpy(data, buffer.get(), got);
  } else if (rc != ERROR_MORE_DATA) {
    return static_cast<std::uint32_t>(rc);
  }
  if (type != nullptr) *type = valueType;
  *size = got;
  return static_cast<std::uint32_t>(rc);
}

}  // namespace svf::plat

// Layout tables of the ABI tests. Each translation unit that includes one
// HBA API header (ours from C or C++, the distribution's from C++) expands
// abi_layout.inc and abi_slots.inc into a table of named numbers; the tests
// compare the tables entry by entry. The part for C++ also yields, per slot,
// the slot's function type as the compiler names it.
#ifndef SVF_TESTS_ABI_TABLE_H
#define SVF_TESTS_ABI_TABLE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// One size, offset or constant: "sizeof(T)", "T.member", "T@slot" or the
// constant's name, with its value.
struct svf_abi_item {
  const char* what;
  unsigned long long value;
};

// The tables; each function returns its table and stores its length.
const struct svf_abi_item* svf_abi_ours_c(size_t* count);
const struct svf_abi_item* svf_abi_ours_cxx(size_t* count);
const struct svf_abi_item* svf_abi_system(size_t* count);

#ifdef __cplusplus
}  // extern "C"

#include <string>
#include <typeinfo>
#include <vector>

namespace svf_abi {

// A slot's member name and the type name of its function pointer.
struct Signature {
  std::string slot;
  std::string type;
};

// The distribution's header declares HBA_UINT64 as a signed long long; ours
// keeps it unsigned as on Windows. Both are passed alike, so signatures
// are compared with every 64-bit integer counted as signed.
template <class T>
struct Normal {
  using type = T;
};
template <>
struct Normal<unsigned long long> {
  using type = long long;
};
template <class R, class... A>
struct Normal<R (*)(A...)> {
  using type = typename Normal<R>::type (*)(typename Normal<A>::type...);
};

template <class T>
std::string TypeName() {
  return typeid(typename Normal<T>::type).name();
}

std::vector<Signature> OurSignatures();
std::vector<Signature> SystemSignatures();

}  // namespace svf_abi
#endif

// Expansions shared by the translation units that build a table.
#define SVF_ABI_SIZE(T) {"sizeof(" #T ")", sizeof(T)},
#define SVF_ABI_FIELD(T, m) {#T "." #m, offsetof(T, m)},
#define SVF_ABI_VALUE(c) {#c, (unsigned long long)(c)},
#define SVF_ABI_SLOT1(k, m)                              \
  {"HBA_ENTRYPOINTS." #m, offsetof(HBA_ENTRYPOINTS, m)}, \
      {"HBA_ENTRYPOINTSV2." #m, offsetof(HBA_ENTRYPOINTSV2, m)},
#define SVF_ABI_SLOT2(k, m) \
  {"HBA_ENTRYPOINTSV2." #m, offsetof(HBA_ENTRYPOINTSV2, m)},

#endif

// The registry mirror on Windows (see registry_mirror.h). Only Win32 code.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "registry_mirror.h"
#include "svfsim/server.h"

namespace svfsim::detail {

namespace {

std::string Win32Text(LONG e) { return "Win32 error " + std::to_string(e); }

// The machine-wide mark of the simulated host whose values are in the
// registry: the registry and the library's named objects are the
// machine's (or the Wine prefix's), so a second host would mix its
// adapters and events with the first one's. Whoever creates the object
// holds it until its values are removed; the object goes with its last
// handle, so a host that died leaves no mark behind.
constexpr const char* kMirrorMark = "Global\\svfsim-simulated-host";

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && _strnicmp(a.c_str(), b.c_str(), a.size()) == 0;
}

}  // namespace

struct RegistryMirror::State {
  struct Saved {
    std::string key, value;
    bool existed = false;
    DWORD type = 0;
    std::vector<BYTE> data;
  };
  std::vector<std::string> createdKeys;  // in the order they were created
  std::vector<Saved> saved;              // in the order they were written
  HANDLE mark = nullptr;  // kMirrorMark, while values are written

  bool TakeMark(std::string* error) {
    if (mark != nullptr) return true;
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, kMirrorMark);
    if (h == nullptr) {
      *error = "cannot create the simulated host's mark: " +
               Win32Text(static_cast<LONG>(GetLastError()));
      return false;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
      CloseHandle(h);
      *error =
          "another simulated host (svfsim.exe or hbainfo.exe --sim) is "
          "serving on this machine; one simulated host runs per "
          "Windows machine (or Wine prefix) at a time";
      return false;
    }
    mark = h;
    return true;
  }
  void DropMark() {
    if (mark != nullptr) CloseHandle(mark);
    mark = nullptr;
  }

  // Opens the key, creating every missing level as a volatile key.
  bool OpenPath(const std::string& path, HKEY* key, std::string* error) {
    HKEY current = HKEY_LOCAL_MACHINE;
    std::string sofar;
    std::size_t at = 0;
    while (at <= path.size()) {
      std::size_t end = path.find('\\', at);
      if (end == std::string::npos) end = path.size();
      const std::string part = path.substr(at, end - at);
      at = end + 1;
      if (part.empty()) continue;
      sofar += (sofar.empty() ? "" : "\\") + part;
      HKEY next = nullptr;
      DWORD disposition = 0;
      const LONG r = RegCreateKeyExA(current, part.c_str(), 0, nullptr,
                                     REG_OPTION_VOLATILE, KEY_READ | KEY_WRITE,
                                     nullptr, &next, &disposition);
      if (current != HKEY_LOCAL_MACHINE) RegCloseKey(current);
      if (r != ERROR_SUCCESS) {
        *error = "cannot create registry key HKEY_LOCAL_MACHINE\\" + sofar +
                 ": " + Win32Text(r);
        return false;
      }
      if (disposition == REG_CREATED_NEW_KEY) createdKeys.push_back(sofar);
      current = next;
    }
    if (current == HKEY_LOCAL_MACHINE) {
      *error = "empty registry key path";
      return false;
    }
    *key = current;
    return true;
  }

  bool Saw(const std::string& key, const std::string& value) const {
    return std::any_of(saved.begin(), saved.end(), [&](const Saved& s) {
      return SameName(s.key, key) && SameName(s.value, value);
    });
  }
};

RegistryMirror::RegistryMirror() : state_(std::make_unique<State>()) {}
RegistryMirror::~RegistryMirror() { state_->DropMark(); }

bool RegistryMirror::Write(const std::vector<Host::RegistryValue>& values,
                           std::string* error) {
  // A host with nothing to write (a test's fake) mixes nothing in.
  if (!values.empty() && !state_->TakeMark(error)) return false;
  for (const Host::RegistryValue& v : values) {
    HKEY key = nullptr;
    if (!state_->OpenPath(v.key, &key, error)) {
      Remove();
      return false;
    }
    if (!state_->Saw(v.key, v.value)) {
      State::Saved s{v.key, v.value, false, 0, {}};
      DWORD size = 0;
      if (RegQueryValueExA(key, v.value.c_str(), nullptr, &s.type, nullptr,
                           &size) == ERROR_SUCCESS) {
        s.data.resize(size);
        s.existed = RegQueryValueExA(key, v.value.c_str(), nullptr, &s.type,
                                     s.data.empty() ? nullptr : s.data.data(),
                                     &size) == ERROR_SUCCESS;
        s.data.resize(size);
      }
      state_->saved.push_back(std::move(s));
    }
    const LONG r = RegSetValueExA(key, v.value.c_str(), 0, v.type,
                                  v.data.empty() ? nullptr : v.data.data(),
                                  static_cast<DWORD>(v.data.size()));
    RegCloseKey(key);
    if (r != ERROR_SUCCESS) {
      *error = "cannot write registry value \"" + v.value +
               "\" of HKEY_LOCAL_MACHINE\\" + v.key + ": " + Win32Text(r);
      Remove();
      return false;
    }
  }
  return true;
}

void RegistryMirror::Remove(bool replacing) {
  for (auto s = state_->saved.rbegin(); s != state_->saved.rend(); ++s) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, s->key.c_str(), 0, KEY_SET_VALUE,
                      &key) != ERROR_SUCCESS) {
      continue;
    }
    if (s->existed) {
      RegSetValueExA(key, s->value.c_str(), 0, s->type,
                     s->data.empty() ? nullptr : s->data.data(),
                     static_cast<DWORD>(s->data.size()));
    } else {
      RegDeleteValueA(key, s->value.c_str());
    }
    RegCloseKey(key);
  }
  // Deepest first; a key that something else filled meanwhile stays.
  for (auto k = state_->createdKeys.rbegin(); k != state_->createdKeys.rend();
       ++k) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, k->c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
      continue;
    }
    DWORD subkeys = 0, values = 0;
    const LONG r =
        RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr,
                         nullptr, &values, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    if (r == ERROR_SUCCESS && subkeys == 0 && values == 0) {
      RegDeleteKeyA(HKEY_LOCAL_MACHINE, k->c_str());
    }
  }
  state_->saved.clear();
  state_->createdKeys.clear();
  if (!replacing) state_->DropMark();
}

}  // namespace svfsim::detail

namespace svfsim {
bool RegistryMirrorDefault() { return true; }
}  // namespace svfsim

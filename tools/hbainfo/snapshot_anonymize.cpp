#include "snapshot_anonymize.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "fabric_text.h"
#include "text.h"

namespace hbainfo::snapshot {

namespace {

// Where the identifying values lie in the answers kept as bytes.
// RNID accept data (after the LS_ACC word): the port and node WWN, and in
// the general topology format the IP address.
constexpr std::size_t kRnidFormat = 0;
constexpr std::size_t kRnidPortWwn = 4;
constexpr std::size_t kRnidNodeWwn = 12;
constexpr std::size_t kRnidIpAddress = 20 + 32;
constexpr std::uint8_t kRnidTopologyFormat = 0xDF;
// GPN_ID and GNN_ID accepts: the name after the CT preamble.
constexpr std::size_t kCtName = name_server::kPreambleSize;
// Standard INQUIRY data: the vendor specific bytes.
constexpr std::size_t kInquiryVendorSpecific = 36;
constexpr std::size_t kInquiryVendorSpecificEnd = 56;
// VPD pages: the header, the serial number page and the designators.
constexpr std::size_t kPageHeader = 4;
constexpr std::uint8_t kSerialPage = 0x80;
constexpr std::uint8_t kIdentificationPage = 0x83;
constexpr std::size_t kDesignatorHeader = 4;
constexpr unsigned kTypeT10 = 1, kTypeEui64 = 2, kTypeNaa = 3,
                   kTypeScsiName = 8;
constexpr std::size_t kT10Vendor = 8;  // the vendor identification kept
constexpr std::size_t kOuiSize = 3;
// The library's serial number form: a letter and five digits, from the
// node record's 21 bits; stand-ins are taken from the top of the range.
constexpr std::uint32_t kSerialLetterStep = 100000;
constexpr std::uint32_t kSerialMaxValue = 0x1FFFFF;
constexpr std::uint32_t kSerialStandIns = 2000000;
constexpr std::uint8_t kStandInMark = 0xA;  // the first digit of a tail

using Value = std::vector<std::uint8_t>;

// Sets bits [first, 8 * size) of v, counted from the most significant bit
// of byte 0, to the mark followed by n.
void PutTail(Value& v, std::size_t first, std::uint64_t n) {
  const std::size_t bits = 8 * v.size() - first;
  // The tail from its least significant bit: n, then zeros, then the
  // mark in its top four bits.
  for (std::size_t i = 0; i < bits; ++i) {
    const std::size_t bit = 8 * v.size() - 1 - i;  // from the end
    bool one = i < 64 && ((n >> i) & 1) != 0;
    if (bits >= 8 && i >= bits - 4) {
      one = ((kStandInMark >> (i - (bits - 4))) & 1) != 0;
    }
    std::uint8_t& byte = v[bit / 8];
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
    byte = one ? static_cast<std::uint8_t>(byte | mask)
               : static_cast<std::uint8_t>(byte & ~mask);
  }
}

// The bits a stand-in keeps, from the first: an NAA name's format and
// OUI (and the 12 bits after the format of NAA 2); the format alone of
// the others.
std::size_t KeptBits(const Value& v) {
  switch (v[0] >> 4) {
    case 1:
    case 2:
      return 40;  // format, 12 bits, OUI
    case 5:
    case 6:
      return 28;  // format, OUI
    default:
      return 4;
  }
}

class Anonymizer {
 public:
  void Run(Capture& c) {
    collecting_ = true;
    Visit(c);
    collecting_ = false;
    Visit(c);
  }

 private:
  // --- the values ---

  void Name(std::uint8_t* p, std::size_t n) {
    Value v(p, p + n);
    if (n == 0 ||
        std::all_of(v.begin(), v.end(), [](auto b) { return b == 0; }))
      return;
    if (collecting_) {
      seen_.insert(v);
      return;
    }
    // The key leaves out what may differ between names of one node (NAA
    // 2: the 12 bits after the format) so that they keep one tail.
    Value key = v;
    const std::size_t kept = KeptBits(v);
    if ((v[0] >> 4) == 2 && n >= 2) {
      key[0] &= 0xF0;
      key[1] = 0;
    }
    auto it = names_.find(key);
    std::uint64_t tail = 0;
    if (it != names_.end()) {
      tail = it->second;
    } else {
      Value s = v;
      do {
        PutTail(s, kept, ++next_);
      } while (seen_.count(s) != 0);
      tail = next_;
      names_[key] = tail;
    }
    Value s = v;
    PutTail(s, kept, tail);
    std::copy(s.begin(), s.end(), p);
  }

  void Wwn(std::uint8_t* w) { Name(w, 8); }
  void Wwn(HBA_WWN& w) { Wwn(w.wwn); }

  // An EUI-64 based identifier: its OUI stays.
  void Eui(std::uint8_t* p, std::size_t n) {
    if (n <= kOuiSize) return;
    Value v(p, p + n);
    if (collecting_) {
      seen_.insert(v);
      return;
    }
    auto it = euis_.find(v);
    if (it == euis_.end()) {
      Value s = v;
      do {
        PutTail(s, 8 * kOuiSize, ++next_);
      } while (seen_.count(s) != 0);
      it = euis_.emplace(v, s).first;
    }
    std::copy(it->second.begin(), it->second.end(), p);
  }

  // An identifying text: a stand-in of the same length.
  void Text(std::uint8_t* p, std::size_t n) {
    const std::string v(reinterpret_cast<const char*>(p), n);
    if (v.find_first_not_of(std::string(" \0", 2)) == std::string::npos)
      return;  // blanks or zeros say nothing
    if (collecting_) {
      texts_.insert(v);
      return;
    }
    auto it = textMap_.find(v);
    if (it == textMap_.end()) {
      std::string s;
      do {
        s = StandIn(n, ++nextText_);
      } while (texts_.count(s) != 0);
      it = textMap_.emplace(v, s).first;
    }
    std::memcpy(p, it->second.data(), n);
  }

  static std::string StandIn(std::size_t n, std::uint64_t k) {
    const std::string digits = std::to_string(k);
    if (n >= digits.size() + 2) {
      return "SN" + std::string(n - 2 - digits.size(), '0') + digits;
    }
    // Too short for the prefix: the counter in base 36, cut to fit.
    std::string s(n, '0');
    for (std::size_t i = n; i > 0 && k != 0; --i, k /= 36) {
      s[i - 1] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[k % 36];
    }
    return s;
  }

  // The adapter's serial number: a letter and five digits stay so.
  void AdapterSerial(char* field, std::size_t room) {
    const std::string text = FieldText(field, room);
    std::uint32_t value = 0;
    const bool normal =
        text.size() == 6 && text[0] >= 'A' && text[0] <= 'U' &&
        text.find_first_not_of("0123456789", 1) == std::string::npos &&
        (value = static_cast<std::uint32_t>(text[0] - 'A') * kSerialLetterStep +
                 static_cast<std::uint32_t>(std::stoul(text.substr(1)))) <=
            kSerialMaxValue;
    if (!normal) {
      Text(reinterpret_cast<std::uint8_t*>(field), text.size());
      return;
    }
    if (collecting_) {
      serials_.insert(value);
      return;
    }
    auto it = serialMap_.find(value);
    if (it == serialMap_.end()) {
      std::uint32_t s = 0;
      do {
        s = kSerialStandIns + ++nextSerial_;
      } while (serials_.count(s) != 0 && s < kSerialMaxValue);
      it = serialMap_.emplace(value, s).first;
    }
    std::snprintf(field, room, "%c%05u",
                  static_cast<char>('A' + it->second / kSerialLetterStep),
                  static_cast<unsigned>(it->second % kSerialLetterStep));
  }

  void Ip(std::uint8_t* p) {
    static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0,    0,
                                             0, 0, 0, 0, 0xFF, 0xFF};
    const Value v(p, p + 16);
    if (std::all_of(v.begin(), v.end(), [](auto b) { return b == 0; }) ||
        collecting_)
      return;
    auto it = ips_.find(v);
    if (it == ips_.end()) {
      const std::uint32_t k = static_cast<std::uint32_t>(ips_.size()) + 1;
      Value s(16, 0);
      if (std::equal(kMapped, kMapped + 12, p)) {
        // ::ffff:192.0.2.k (TEST-NET-1)
        std::copy(kMapped, kMapped + 12, s.begin());
        s[12] = 192;
        s[13] = 0;
        s[14] = 2;
        s[15] = static_cast<std::uint8_t>(1 + (k - 1) % 254);
      } else {
        // 2001:db8::k
        s[0] = 0x20;
        s[1] = 0x01;
        s[2] = 0x0d;
        s[3] = 0xb8;
        s[14] = static_cast<std::uint8_t>(k >> 8);
        s[15] = static_cast<std::uint8_t>(k);
      }
      it = ips_.emplace(v, s).first;
    }
    std::copy(it->second.begin(), it->second.end(), p);
  }

  void Symbolic(char* field, std::size_t room) {
    if (field[0] == '\0' || collecting_) return;
    const std::string text = FieldText(field, room);
    auto it = symbolic_.find(text);
    if (it == symbolic_.end()) {
      it = symbolic_
               .emplace(text,
                        "symbolic name " + std::to_string(symbolic_.size() + 1))
               .first;
    }
    std::snprintf(field, room, "%s", it->second.c_str());
  }

  // --- where they are ---

  void Visit(Capture& c) {
    for (AdapterCapture& a : c.adapters) {
      Wwn(a.attrs.NodeWWN);
      AdapterSerial(a.attrs.SerialNumber, sizeof a.attrs.SerialNumber);
      Symbolic(a.attrs.NodeSymbolicName, sizeof a.attrs.NodeSymbolicName);
      Wwn(a.mgmt.wwn);
      Ip(a.mgmt.IPAddress);
      for (OwnPortCapture& p : a.ports) {
        Port(p.attrs);
        for (CtCapture& ct : p.nameServer) {
          Bytes& b = ct.answer.data;
          if (ct.command != name_server::kGidFt &&
              b.size() >= kCtName + name_server::kNameSize &&
              Be16(b.data() + name_server::kCommand) == name_server::kAccept)
            Wwn(b.data() + kCtName);
        }
        for (TargetCapture& d : p.discovered) {
          Port(d.attrs);
          Bytes& r = d.rnid.data;
          if (r.size() >= kRnidNodeWwn + 8) {
            Wwn(r.data() + kRnidPortWwn);
            Wwn(r.data() + kRnidNodeWwn);
          }
          if (r.size() >= kRnidIpAddress + 16 &&
              r[kRnidFormat] == kRnidTopologyFormat)
            Ip(r.data() + kRnidIpAddress);
          for (LunCapture& l : d.luns) Unit(l);
        }
      }
      for (HBA_FCPSCSIENTRYV2& e : a.entries) {
        Wwn(e.FcpId.NodeWWN);
        Wwn(e.FcpId.PortWWN);
      }
    }
  }

  void Port(HBA_PORTATTRIBUTES& p) {
    Wwn(p.NodeWWN);
    Wwn(p.PortWWN);
    Wwn(p.FabricName);
    Symbolic(p.PortSymbolicName, sizeof p.PortSymbolicName);
  }

  void Unit(LunCapture& l) {
    Bytes& q = l.inquiry.data;
    if (q.size() > kInquiryVendorSpecific) {
      Text(q.data() + kInquiryVendorSpecific,
           std::min(q.size(), kInquiryVendorSpecificEnd) -
               kInquiryVendorSpecific);
    }
    for (Answer& page : l.pages) {
      Bytes& b = page.data;
      if (b.size() <= kPageHeader) continue;
      if (b[1] == kSerialPage) {
        Text(b.data() + kPageHeader, b.size() - kPageHeader);
      } else if (b[1] == kIdentificationPage) {
        Designators(b);
      }
    }
  }

  void Designators(Bytes& page) {
    for (std::size_t at = kPageHeader; at + kDesignatorHeader <= page.size();) {
      std::uint8_t* d = page.data() + at;
      const std::size_t n = d[3];
      if (at + kDesignatorHeader + n > page.size()) break;
      std::uint8_t* value = d + kDesignatorHeader;
      switch (d[1] & 0x0F) {
        case kTypeNaa:
          if (n == 8 || n == 16) Name(value, n);
          break;
        case kTypeEui64:
          Eui(value, n);
          break;
        case kTypeT10:
          if (n > kT10Vendor) Text(value + kT10Vendor, n - kT10Vendor);
          break;
        case kTypeScsiName:
          Text(value, n);
          break;
        default:
          break;  // relative port, port groups ...: numbers, not names
      }
      at += kDesignatorHeader + n;
    }
  }

  bool collecting_ = true;
  std::set<Value> seen_;  // every name and EUI of the capture
  std::map<Value, std::uint64_t> names_;
  std::map<Value, Value> euis_;
  std::uint64_t next_ = 0;
  std::set<std::string> texts_;
  std::map<std::string, std::string> textMap_;
  std::uint64_t nextText_ = 0;
  std::set<std::uint32_t> serials_;
  std::map<std::uint32_t, std::uint32_t> serialMap_;
  std::uint32_t nextSerial_ = 0;
  std::map<Value, Value> ips_;
  std::map<std::string, std::string> symbolic_;
};

}  // namespace

void Anonymize(Capture& capture) { Anonymizer().Run(capture); }

}  // namespace hbainfo::snapshot

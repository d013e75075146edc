/*
 * Collects metric families with their samples, renders them as one text document, and decides from
 * an Accept header which of two formats a scraper gets. A caller adds a family, keeps the index it
 * gets back, adds samples under that index, and then hands the Exposition to one of the two
 * writers. Both writers run the same Write, which varies only the family names, the type words and
 * the closing line. Label values are repaired and escaped on the way out, while names, help texts
 * and sample values are copied as they were given.
 */
#include "metrics_exposition.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace hbainfo {

namespace {

constexpr std::string_view kCounterSuffix = "_total";
constexpr std::string_view kInfoSuffix = "_info";
// U+FFFD, in place of a byte that does not belong to valid UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at s[i], or 0: no overlong form,
// no surrogate, nothing above U+10FFFF.
std::size_t Utf8Sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) {
    return static_cast<unsigned char>(s[i + k]);
  };
  // The lead byte is read before any length check, so i must be below s.size().
  const unsigned char lead = b(0);
  if (lead < 0x80) return 1;
  std::size_t n = 0;
  // These bounds apply to the second byte only; later bytes take the plain range 80 to BF. For E0
  // 80 80 low becomes A0, the second byte 80 falls below it, and the result is 0.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Must come before b(1) is read: a sequence cut off by the end of the text counts as invalid
  // instead of being read past the end.
  if (i + n > s.size()) return 0;
  if (b(1) < low || b(1) > high) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return 0;
  }
  return n;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const char* TypeWord(MetricType type, bool openMetrics) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kInfo:
      // The text format has no info type: a gauge of value 1.
      return openMetrics ? "info" : "gauge";
    case MetricType::kGauge:
      break;
  }
  return "gauge";
}

void WriteSample(const char* name, const MetricSample& s, std::string& out) {
  out += name;
  if (!s.labels.empty()) {
    out += '{';
    bool first = true;
    for (const auto& [label, value] : s.labels) {
      if (!first) out += ',';
      first = false;
      out += label;
      out += "=\"";
      out += EscapeLabelValue(value);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += s.value;
  out += '\n';
}

std::string Write(const Exposition& x, bool openMetrics) {
  std::string out;
  for (const MetricFamily& f : x.families()) {
    if (f.samples.empty()) continue;
    // OpenMetrics names a counter's or an info's family without the
    // sample's suffix; the text format names the samples.
    std::string_view family = f.name;
    if (openMetrics && f.type == MetricType::kCounter &&
        EndsWith(family, kCounterSuffix)) {
      family.remove_suffix(kCounterSuffix.size());
    }
    if (openMetrics && f.type == MetricType::kInfo &&
        EndsWith(family, kInfoSuffix)) {
      family.remove_suffix(kInfoSuffix.size());
    }
    out += "# HELP ";
    out += family;
    out += ' ';
    out += f.help;
    out += "\n# TYPE ";
    out += family;
    out += ' ';
    out += TypeWord(f.type, openMetrics);
    out += '\n';
    // Samples keep the full name in both formats: under OpenMetrics the family reads svfc_port_lip
    // while its sample lines still begin with svfc_port_lip_total.
    for (const MetricSample& s : f.samples) WriteSample(f.name, s, out);
  }
  if (openMetrics) out += "# EOF\n";
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char above 7F may have.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// The weight of one media range ("text/plain;version=0.0.4;q=0.5"): its
// q parameter, 1 without one, 0 for one that does not read as a number.
double Weight(std::string_view range) {
  std::size_t semi = range.find(';');
  while (semi != std::string_view::npos) {
    range.remove_prefix(semi + 1);
    semi = range.find(';');
    // At the last parameter semi is npos, so substr takes all that remains and the loop ends after
    // this turn.
    const std::string param = Lower(Trim(range.substr(0, semi)));
    if (param.size() > 2 && param.compare(0, 2, "q=") == 0) {
      char* end = nullptr;
      const double q = std::strtod(param.c_str() + 2, &end);
      // Written as !(q >= 0) so that a NaN, which strtod accepts, is refused together with
      // negative numbers. The test of *end refuses trailing text, as in "0.5x".
      if (end == param.c_str() + 2 || *end != '\0' || !(q >= 0) || q > 1) {
        return 0;
      }
      return q;
    }
  }
  return 1;
}

}  // namespace

std::size_t Exposition::Family(const char* name, const char* help,
                               MetricType type) {
  // Only the pointers to name and help are stored, so both texts must outlive the Exposition.
  // Families are only ever appended, which keeps earlier indexes valid.
  families_.push_back(MetricFamily{name, help, type, {}});
  return families_.size() - 1;
}

void Exposition::Add(std::size_t family, Labels labels, std::string value) {
  // at() throws std::out_of_range for an index that Family did not return.
  families_.at(family).samples.push_back(
      MetricSample{std::move(labels), std::move(value)});
}

void Exposition::Add(std::size_t family, Labels labels, std::uint64_t value) {
  Add(family, std::move(labels), std::to_string(value));
}

std::string WriteTextFormat(const Exposition& x) { return Write(x, false); }

std::string WriteOpenMetrics(const Exposition& x) { return Write(x, true); }

bool WantsOpenMetrics(std::string_view accept) {
  double openMetrics = 0;
  double text = 0;
  while (!accept.empty()) {
    const std::size_t comma = accept.find(',');
    const std::string_view range = Trim(accept.substr(0, comma));
    accept = comma == std::string_view::npos ? std::string_view()
                                             : accept.substr(comma + 1);
    const std::string type = Lower(Trim(range.substr(0, range.find(';'))));
    const double q = Weight(range);
    if (type == "application/openmetrics-text") {
      openMetrics = std::max(openMetrics, q);
    } else if (type == "text/plain" || type == "text/*" || type == "*/*") {
      text = std::max(text, q);
    }
  }
  return openMetrics > 0 && openMetrics >= text;
}

std::string EscapeLabelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = Utf8Sequence(text, i);
    if (n == 0) {
      // Only one byte is skipped, so decoding resumes at the next one and valid text after a bad
      // byte survives. E0 80 80 yields three replacements.
      out += kReplacement;
      ++i;
      continue;
    }
    if (n == 1) {
      const char c = text[i];
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '"') {
        out += "\\\"";
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out += c;
      }
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string SecondsText(double seconds) {
  char text[32];
  // A negative duration is written as 0.000000.
  std::snprintf(text, sizeof text, "%.6f", seconds < 0 ? 0.0 : seconds);
  return text;
}

}  // namespace hbainfo

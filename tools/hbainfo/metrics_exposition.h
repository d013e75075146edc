// The metrics of one scrape as Prometheus reads them: families of samples
// with their help texts and types, written in the text exposition format
// (version 0.0.4) or in OpenMetrics 1.0, and the choice between the two
// from a scraper's Accept header. Nothing here talks to the library.
//
// Label values come from the adapters and the fabric (models, serial
// numbers, symbolic names): they are untrusted text. Every value is made
// valid UTF-8 (a byte that is not becomes U+FFFD) and escaped as both
// formats require (backslash, double quote and line feed), so that no
// value can end its label, its line or the document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hbainfo {

enum class MetricType {
  kGauge,
  kCounter,  // the name ends in "_total"
  kInfo,     // the name ends in "_info"; the value is 1
};

using Labels = std::vector<std::pair<const char*, std::string>>;

struct MetricSample {
  Labels labels;
  std::string value;  // a number as the formats write it
};

struct MetricFamily {
  const char* name;  // the sample's name ("svfc_port_lip_total")
  const char* help;  // plain text: no backslash, quote or line feed
  MetricType type;
  std::vector<MetricSample> samples;
};

// A scrape's families in the order they were added. A family without
// samples is left out of the document altogether.
class Exposition {
 public:
  // Adds a family and returns its index for Add.
  std::size_t Family(const char* name, const char* help, MetricType type);
  void Add(std::size_t family, Labels labels, std::string value);
  void Add(std::size_t family, Labels labels, std::uint64_t value);

  const std::vector<MetricFamily>& families() const { return families_; }

 private:
  std::vector<MetricFamily> families_;
};

// The two documents. The text form is what the textfile collectors read.
std::string WriteTextFormat(const Exposition& x);
std::string WriteOpenMetrics(const Exposition& x);

inline constexpr const char* kTextFormatContentType =
    "text/plain; version=0.0.4; charset=utf-8";
inline constexpr const char* kOpenMetricsContentType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

// Whether a scraper whose Accept header is `accept` gets OpenMetrics: it
// names application/openmetrics-text with a weight above 0 and at least
// that of text/plain (Prometheus asks for OpenMetrics first). An empty or
// absent header gets the text format.
bool WantsOpenMetrics(std::string_view accept);

// A label value as it stands between the quotes: valid UTF-8, with `\`,
// `"` and line feeds escaped.
std::string EscapeLabelValue(std::string_view text);

// "0.004213": seconds with microseconds, as the duration gauge is written.
std::string SecondsText(double seconds);

}  // namespace hbainfo

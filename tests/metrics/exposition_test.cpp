// The two exposition formats as written, label values from untrusted text,
// and the choice of format from a scraper's Accept header.
#include "metrics_exposition.h"

#include <gtest/gtest.h>

#include <string>

namespace hbainfo {
namespace {

// Builds a small Exposition by hand and compares the output of both writers with complete expected
// documents, so order, spacing and line ends all count. TwoFamilies supplies the shared input:
// Family returns an index, which Add then takes to attach samples to that family. The remaining
// tests cover the escaping of label values, alone and inside a document, and the choice between
// the two formats from an Accept header.
Exposition TwoFamilies() {
  Exposition x;
  const std::size_t empty =
      x.Family("x_unused", "Never sampled.", MetricType::kGauge);
  (void)empty;
  const std::size_t info = x.Family("x_port_info", "Info.", MetricType::kInfo);
  const std::size_t lip =
      x.Family("x_lip_total", "LIPs.", MetricType::kCounter);
  x.Add(info, {{"port", "0"}, {"name", "a"}}, "1");
  x.Add(lip, {{"port", "0"}}, std::uint64_t{7});
  x.Add(lip, {{"port", "1"}}, std::uint64_t{18446744073709551615u});
  return x;
}

// The text format has no info type, so the info family is declared as a gauge. Families appear in
// the order they were created and labels in the order they were given: port stays before name. The
// value 18446744073709551615 is the largest 64-bit unsigned number and would lose digits if it
// passed through a double.
TEST(Exposition, TextFormatHasHelpTypeAndSamplesAndLeavesEmptyFamiliesOut) {
  EXPECT_EQ(WriteTextFormat(TwoFamilies()),
            "# HELP x_port_info Info.\n"
            "# TYPE x_port_info gauge\n"
            "x_port_info{port=\"0\",name=\"a\"} 1\n"
            "# HELP x_lip_total LIPs.\n"
            "# TYPE x_lip_total counter\n"
            "x_lip_total{port=\"0\"} 7\n"
            "x_lip_total{port=\"1\"} 18446744073709551615\n");
}

// The HELP and TYPE lines drop _info and _total from the family name, while the sample lines keep
// them.
TEST(Exposition, OpenMetricsNamesFamiliesWithoutSuffixesAndEndsWithEof) {
  EXPECT_EQ(WriteOpenMetrics(TwoFamilies()),
            "# HELP x_port Info.\n"
            "# TYPE x_port info\n"
            "x_port_info{port=\"0\",name=\"a\"} 1\n"
            "# HELP x_lip LIPs.\n"
            "# TYPE x_lip counter\n"
            "x_lip_total{port=\"0\"} 7\n"
            "x_lip_total{port=\"1\"} 18446744073709551615\n"
            "# EOF\n");
  // The end marker is required even when there are no samples.
  EXPECT_EQ(WriteOpenMetrics(Exposition()), "# EOF\n");
}

TEST(Exposition, LabelValuesAreEscapedAndMadeValidUtf8) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // Bytes that form no valid UTF-8 become U+FFFD, written EF BF BD. The overlong, surrogate and
  // out-of-range rows give one replacement per byte: the three bytes ED A0 80 become three of
  // them. Valid sequences pass through unchanged.
  const Case cases[] = {
      {"plain", "SV4120", "SV4120"},
      {"quote, backslash, line feed", "a\"b\\c\nd", "a\\\"b\\\\c\\nd"},
      {"a lone byte above 0x7F", "x\xFFy", "x\xEF\xBF\xBDy"},
      {"a sequence cut short at the end", "ab\xC3", "ab\xEF\xBF\xBD"},
      {"an overlong form of '/'", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"valid two, three and four bytes",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x92\xBE",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x92\xBE"},
      {"an escape inside a multi-byte text", "\xC3\xA9\"", "\xC3\xA9\\\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.out) << c.what;
  }
  // In a document: the value cannot end its label or its line.
  Exposition x;
  x.Add(x.Family("x_info", "I.", MetricType::kInfo),
        {{"model", "M\"} 0\nx_fake 1"}}, "1");
  // Written raw, the quote in the value would close the label and the line feed would start a
  // forged x_fake sample. Escaped, both stay inside the one label.
  EXPECT_EQ(WriteTextFormat(x),
            "# HELP x_info I.\n# TYPE x_info gauge\n"
            "x_info{model=\"M\\\"} 0\\nx_fake 1\"} 1\n");
}

TEST(Exposition, OpenMetricsOnlyWhenTheScraperPrefersIt) {
  struct Case {
    const char* accept;
    bool openMetrics;
  };
  // The higher q wins, and a tie at 0.5 goes to OpenMetrics. A q of 0 or one that is no number
  // rules it out, and a wildcard alone does not select it. The media type is matched without
  // regard to case.
  const Case cases[] = {
      // What Prometheus 2.42 sends.
      {"application/openmetrics-text;version=1.0.0,application/"
       "openmetrics-text;version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,"
       "*/*;q=0.1",
       true},
      {"application/openmetrics-text", true},
      {"Application/OpenMetrics-Text; version=1.0.0", true},
      {"", false},
      {"*/*", false},
      {"text/plain;version=0.0.4", false},
      {"text/plain;q=0.9, application/openmetrics-text;q=0.5", false},
      {"application/openmetrics-text;q=0.5, text/plain;q=0.5", true},
      {"application/openmetrics-text;q=0", false},
      {"application/openmetrics-text;q=bogus", false},
      {"application/json", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WantsOpenMetrics(c.accept), c.openMetrics) << c.accept;
  }
}

}  // namespace
}  // namespace hbainfo

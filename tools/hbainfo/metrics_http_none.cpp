// The build without Boost.Beast (scripts/setup installs libboost-dev): no
// HTTP server; `hbainfo metrics --listen` is refused, the other modes
// work.
#include "metrics_http.h"

namespace hbainfo {

struct MetricsHttpServer::Impl {};

bool HttpServerAvailable() { return false; }

MetricsHttpServer::MetricsHttpServer(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

MetricsHttpServer::~MetricsHttpServer() = default;

std::unique_ptr<MetricsHttpServer> MetricsHttpServer::Start(
    const Options&, Handler, std::string* error) {
  *error =
      "this hbainfo has no HTTP server (it was built without Boost.Beast; "
      "scripts/setup installs libboost-dev): use --textfile";
  return nullptr;
}

std::string MetricsHttpServer::Bound() const { return ""; }

std::uint16_t MetricsHttpServer::port() const { return 0; }

void MetricsHttpServer::Serve(const std::function<bool()>&) {}

}  // namespace hbainfo

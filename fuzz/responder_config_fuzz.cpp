// Packet-responder configurations on arbitrary bytes: the bytes as the JSON of one configuration,
// and as the service's context answer whose configurations are then read. A configuration is
// either refused (not JSON, or code 13) or has only TCP and UDP endpoints.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/exceptions.h"
#include "net/net_diag.h"
#include "packet_responder.pb.h"

namespace {

void check(std::string_view json) {
  try {
    const qmo::net_diag::responder_config config = qmo::net_diag::parse_responder_config(json);
    for (const auto& endpoint : config.endpoints) {
      if (endpoint.protocol != 6 && endpoint.protocol != 17) std::abort();
    }
  } catch (const qmo::net_diag::responder_json_error&) {
  } catch (const qmo::exceptions::error& e) {
    if (e.code() != 13) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(bytes);
  com::norve::packetresponder::proto::DownloadContextResponse answer;
  if (answer.ParseFromArray(data, static_cast<int>(size))) {
    for (const auto& item : answer.config()) check(item.content());
  }
  return 0;
}

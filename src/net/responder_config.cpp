// Packet-responder configurations: JSON from the configuration service, checked before use.
#include <json/json.h>

#include <memory>

#include "base/exceptions.h"
#include "net/net_diag.h"
#include "sys/text/base64.h"
#include "sys/text/case_fold.h"
#include "sys/core/win_codes.h"

namespace qmo::net_diag {

namespace {

// Every validation failure throws the invalid-data code with the given text.
[[noreturn]] void invalid(const char* text) {
  throw exceptions::error(static_cast<int32_t>(sys::win::kInvalidData), text);
}

constexpr const char* kBadEndpoint = "packet-responder endpoint: invalid received json!";
constexpr const char* kBadExchange = "packet-responder exchange: invalid received json!";

// Expects a JSON array of strings, each strict Base64 once CR and LF are removed. Any other
// element, or text that does not decode, rejects the whole configuration.
std::vector<std::vector<uint8_t>> packets(const Json::Value& list) {
  if (!list.isArray()) invalid(kBadExchange);
  std::vector<std::vector<uint8_t>> out;
  for (const Json::Value& item : list) {
    if (!item.isString()) invalid(kBadExchange);
    // The service wraps long Base64 texts in lines.
    std::u16string text;
    for (const char c : item.asString()) {
      // Each byte is widened to its own UTF-16 unit, so a multi-byte character becomes several
      // units.
      if (c != '\r' && c != '\n') text += static_cast<char16_t>(static_cast<unsigned char>(c));
    }
    auto bytes = sys::base64_decode_strict(text);
    if (!bytes) invalid(kBadExchange);
    out.push_back(std::move(*bytes));
  }
  return out;
}

// A missing member reads as null, which fails isInt64. Values outside 0 to max are refused too, so
// a port of 70000 is rejected.
uint32_t unsigned_member(const Json::Value& object, const char* name, uint32_t max) {
  const Json::Value& value = object[name];
  // isInt64 first: reading a larger number as one would throw.
  if (!value.isInt64() || value.asInt64() < 0 || value.asInt64() > max) invalid(kBadEndpoint);
  return static_cast<uint32_t>(value.asInt64());
}

}  // namespace

responder_config parse_responder_config(std::string_view json) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // Sets the reader's nesting depth limit.
  builder["stackLimit"] = 64;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  try {
    // A syntax error is reported as responder_json_error carrying the reader's own message.
    if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors)) throw responder_json_error(errors);
  } catch (const Json::Exception& e) {
    // The reader throws instead of reporting for some limits (the nesting depth).
    throw responder_json_error(e.what());
  }

  if (!root.isObject() || !root["endpoints"].isArray()) invalid("packet-responder config: endpoint array expected!");
  responder_config config;
  for (const Json::Value& item : root["endpoints"]) {
    if (!item.isObject() || !item["protocol"].isString() || !item["exchange"].isArray()) invalid(kBadEndpoint);
    responder_endpoint endpoint;
    const std::string protocol = item["protocol"].asString();
    // The protocol name is matched without regard to case, so "TCP" gives 6 and "Udp" gives 17.
    if (sys::equals_ascii_nocase(protocol, "tcp")) {
      endpoint.protocol = 6;
    } else if (sys::equals_ascii_nocase(protocol, "udp")) {
      endpoint.protocol = 17;
    } else {
      invalid("packet-responder endpoint: invalid communication protocol!");
    }
    endpoint.port = static_cast<uint16_t>(unsigned_member(item, "port", 65535));
    endpoint.timeout_ms = unsigned_member(item, "timeout", 0x7fffffff);
    for (const Json::Value& step : item["exchange"]) {
      if (!step.isObject()) invalid(kBadExchange);
      responder_exchange exchange;
      // Each step needs both a request and a response array. Empty arrays pass, but a missing
      // member is null and is refused.
      exchange.requests = packets(step["request"]);
      exchange.responses = packets(step["response"]);
      endpoint.exchanges.push_back(std::move(exchange));
    }
    config.endpoints.push_back(std::move(endpoint));
  }
  return config;
}

}  // namespace qmo::net_diag

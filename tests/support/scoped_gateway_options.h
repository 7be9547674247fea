// Gateway client options for the length of a test: tests inject short
// time-outs instead of waiting out the real ones.
#pragma once

#include "common/gateway.h"

namespace ostrella::testing {

// Sets the process's gateway client options until destroyed, then puts the
// previous ones back.
class ScopedGatewayClientOptions {
 public:
  explicit ScopedGatewayClientOptions(const GatewayClientOptions& options) : previous_(gatewayClientOptions()) {
    setGatewayClientOptions(options);
  }
  ~ScopedGatewayClientOptions() { setGatewayClientOptions(previous_); }
  ScopedGatewayClientOptions(const ScopedGatewayClientOptions&) = delete;
  ScopedGatewayClientOptions& operator=(const ScopedGatewayClientOptions&) = delete;

 private:
  GatewayClientOptions previous_;
};

}  // namespace ostrella::testing

// Fuzz target for the frame codec: a payload from another process, read as
// a call and as a reply, must decode or be refused, never crash or
// allocate past its limits; whatever decodes must encode again and decode
// back to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/remote_frame.h"

namespace {

using namespace ostrella::automation;

void checkCall(std::string_view payload) {
  auto call = frame::decodeCall(payload);
  if (!call) return;
  auto again = frame::encodeCall(call->member, call->args);
  if (!again) std::abort();
  auto back = frame::decodeCall(std::string_view(*again).substr(4));
  if (!back || back->member != call->member || back->args != call->args) std::abort();
}

void checkReply(std::string_view payload) {
  auto reply = frame::decodeReply(payload);
  if (!reply) return;
  auto again = frame::encodeReply(*reply);
  if (!again) std::abort();
  auto back = frame::decodeReply(std::string_view(*again).substr(4));
  if (!back || back->result.ok() != reply->result.ok() || back->changed != reply->changed) std::abort();
  if (reply->result ? !(*back->result == *reply->result)
                    : back->result.error().code != reply->result.error().code ||
                          back->result.error().message != reply->result.error().message)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  checkCall(payload);
  checkReply(payload);
  return 0;
}

// The reporting-service client object.
#include "outlook_util/gateway_object.h"

#include <mutex>

#include "common/gateway.h"
#include "platform/ascii.h"

namespace ostrella::outlook {

namespace {

using automation::Variant;

class GatewayClientObject : public automation::Object {
 public:
  explicit GatewayClientObject(std::unique_ptr<SoapClient> client) : client_(std::move(client)) {}

  Result<Variant> invoke(std::string_view member, std::vector<Variant>& args) override {
    // The add-in hands one client to several hosted objects, each on its
    // own thread, and a client's connection serves one call at a time:
    // calls wait for each other here (as calls into a single-threaded
    // object do), where two at once would break both.
    std::lock_guard lock(mu_);
    std::vector<std::string> texts;
    for (const auto& a : args) {
      auto t = a.toString();
      if (!t) return t.error();
      texts.push_back(std::move(*t));
    }
    if (ascii::equalsIgnoreCase(member, "isItemSpam")) {
      if (texts.size() != 1) return makeError(Error::Code::kInvalidArgument, "Wrong number of arguments or invalid property assignment");
      auto spam = client_->isItemSpam(texts[0]);
      if (!spam) return spam.error();
      return Variant(*spam);
    }
    if (ascii::equalsIgnoreCase(member, "ConnectorProperty")) {
      if (texts.size() != 2) return makeError(Error::Code::kInvalidArgument, "Wrong number of arguments or invalid property assignment");
      auto st = client_->ConnectorProperty(texts[0], texts[1]);
      if (!st) return st.error();
      return Variant();
    }
    auto answer = client_->call(member, texts);
    if (!answer) return answer.error();
    return Variant(std::move(*answer));
  }

 private:
  std::mutex mu_;
  std::unique_ptr<SoapClient> client_;
};

}  // namespace

automation::ObjectRef makeGatewayClientObject(std::unique_ptr<SoapClient> client) {
  return std::make_shared<GatewayClientObject>(std::move(client));
}

Result<automation::ObjectRef> makeGatewayClientObject() {
  auto client = makeGatewayClient();
  if (!client) return client.error();
  return makeGatewayClientObject(std::move(*client));
}

}  // namespace ostrella::outlook

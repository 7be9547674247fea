// A reporting service double for tests: the reference service's
// description, every request recorded (operation and arguments in order),
// isItemSpam answered as the test says, faults or no answer on request.
// Header-only: a test that includes it links ostrella::gateway.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/soap_service.h"
#include "gateway/vote_store.h"

namespace ostrella::testing {

// Comparable and printable so tests can compare recorded calls with expected ones in gtest
// assertions.
struct Call {
  std::string operation;
  std::vector<std::string> args;
  bool operator==(const Call&) const = default;
};

// Prints, for example, isItemSpam([a][b]) for two arguments "a" and "b".
inline std::ostream& operator<<(std::ostream& os, const Call& c) {
  os << c.operation << "(";
  for (const auto& a : c.args) os << "[" << a << "]";
  return os << ")";
}

// Serves on 127.0.0.1 at a free port, from a thread of its own.
class RecordingGateway {
 public:
  // The in-memory store must be made before service_, which uses it; the declaration order of the
  // members gives that.
  RecordingGateway() : store_(gateway::VoteStore::open(":memory:").value()), service_(*store_, {}) {
    server_.Get(std::string(gateway::kServicePath), [this](const httplib::Request&, httplib::Response& res) {
      // The description names this double's own endpoint, port included.
      res.set_content(service_.description(endpoint()), "text/xml; charset=utf-8");
    });
    server_.Post(std::string(gateway::kServicePath), [this](const httplib::Request& req, httplib::Response& res) {
      auto request = gateway::parseRequest(req.body);
      // A body that does not parse is answered 500 with no content and is not recorded.
      if (!request) {
        res.status = 500;
        return;
      }
      Call call{request->operation, {}};
      // Only the parameter values are kept, in the order the request gave them.
      for (const auto& p : request->parameters) call.args.push_back(p.second);
      {
        std::lock_guard lock(mu_);
        calls_.push_back(call);
      }
      {
        std::unique_lock lock(hangMu_);
        // Handlers park here at most 60 seconds while hang_ is set; the predicate also covers hang
        // being turned off before the wait begins.
        hangCv_.wait_for(lock, std::chrono::seconds(60), [this] { return !hang_; });
      }
      // A fault is sent only after any hang, so hang and fault combine as a slow fault.
      if (fault_) {
        auto f = gateway::faultReply("soap:Server", "the service is poorly");
        res.status = f.status;
        res.set_content(f.body, "text/xml; charset=utf-8");
        return;
      }
      // isItemSpam is answered here with the test's choice; every other operation goes to the real
      // service.
      if (call.operation == "isItemSpam") {
        res.set_content(
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
            "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><isItemSpamResponse "
            "xmlns=\"urn:ostrella:gateway\"><isItemSpamResult>" +
                std::string(spam_ ? "true" : "false") + "</isItemSpamResult></isItemSpamResponse></soap:Body></soap:Envelope>",
            "text/xml; charset=utf-8");
        return;
      }
      auto reply = service_.handle(req.body);
      res.status = reply.status;
      res.set_content(reply.body, "text/xml; charset=utf-8");
    });
    // Bound before the thread starts, so port_ and endpoint() are valid as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~RecordingGateway() {
    // Releases parked handlers first so stop() and join() do not wait out their 60 seconds.
    hang(false);
    server_.stop();
    thread_.join();
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(gateway::kServicePath); }
  std::string wsdl() const { return endpoint() + "?WSDL"; }
  void answerSpam(bool spam) { spam_ = spam; }
  void fault(bool on) { fault_ = on; }
  // While on, requests are recorded but not answered.
  void hang(bool on) {
    std::lock_guard lock(hangMu_);
    hang_ = on;
    hangCv_.notify_all();
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  std::unique_ptr<gateway::VoteStore> store_;
  gateway::SoapService service_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Call> calls_;
  // Atomic because the server's threads read them while the test changes them.
  std::atomic<bool> spam_{false}, fault_{false};
  std::mutex hangMu_;
  std::condition_variable hangCv_;
  bool hang_ = false;
};

}  // namespace ostrella::testing

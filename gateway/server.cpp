// Server on cpp-httplib: routes, request size limit and keep-alive.
#include "gateway/server.h"

#include <httplib.h>

#include "gateway/pages.h"

namespace ostrella::gateway {

namespace {

constexpr const char* kXml = "text/xml; charset=utf-8";
constexpr const char* kHtml = "text/html; charset=utf-8";

}  // namespace

struct Server::Impl {
  VoteStore& store;
  ServerOptions options;
  SoapService service;
  httplib::Server http;
  bool bound = false;

  Impl(VoteStore& s, ServerOptions o) : store(s), options(std::move(o)), service(s, options.service) {
    int threads = options.threads;
    http.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    http.set_payload_max_length(options.maxRequestBytes);
    // httplib writes the head and the body of an answer separately: with
    // Nagle's algorithm the body waits for the client's delayed ACK (40 ms
    // a call on Linux).
    http.set_tcp_nodelay(true);
    // A client keeps its connection for as many calls as it likes.
    http.set_keep_alive_max_count(1'000'000);
    // An idle connection holds a worker thread, so it is let go after a few
    // seconds; curl reconnects on the next call.
    http.set_keep_alive_timeout(5);
    http.set_read_timeout(30);
    http.set_write_timeout(30);

    const std::string servicePath(kServicePath);
    http.Get(servicePath, [this](const httplib::Request& req, httplib::Response& res) {
      if (req.has_param("WSDL") || req.has_param("wsdl")) {
        res.set_content(service.description(endpointFor(req)), kXml);
      } else {
        res.set_content(servicePage(), kHtml);
      }
    });
    http.Post(servicePath, [this](const httplib::Request& req, httplib::Response& res) {
      SoapReply reply = service.handle(req.body);
      res.status = reply.status;
      res.set_content(std::move(reply.body), kXml);
    });
    http.Get("/intel/unsubscribeStatsSettings.aspx", [this](const httplib::Request& req, httplib::Response& res) {
      std::string member = req.get_param_value("optoutid");
      auto counts = store.counts(member);
      if (!counts) {
        res.status = 500;
        res.set_content(htmlEscape(counts.error().message), "text/plain; charset=utf-8");
        return;
      }
      res.set_content(statsPage(member, *counts), kHtml);
    });
    http.Get("/support(/.*)?", [](const httplib::Request& req, httplib::Response& res) {
      if (auto page = staticPage(req.path)) {
        res.set_content(std::move(*page), kHtml);
      } else {
        res.status = 404;
      }
    });
    // httplib answers an oversize request with a bare 413; a SOAP caller
    // gets a fault it can read.
    http.set_error_handler(httplib::Server::HandlerWithResponse([this](const httplib::Request& req,
                                                                      httplib::Response& res) {
      if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
      if (req.method == "POST" && res.status == 413) {
        SoapReply fault = faultReply(
            "soap:Client", "request larger than " + std::to_string(options.maxRequestBytes) + " bytes");
        res.set_content(std::move(fault.body), kXml);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    }));
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      SoapReply fault = faultReply("soap:Server", "internal error");
      res.status = fault.status;
      res.set_content(std::move(fault.body), kXml);
    });
  }

  // The endpoint as the caller addressed the service, so a description
  // fetched through a name or a tunnel points back the same way.
  std::string endpointFor(const httplib::Request& req) const {
    std::string host = req.get_header_value("Host");
    if (host.empty()) host = options.host + ":" + std::to_string(options.port);
    return "http://" + host + std::string(kServicePath);
  }

  static std::string servicePage() {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>OptOutNotifier</title></head>\n<body>"
           "<h1>OptOutNotifier</h1><p>SOAP 1.1 operations: isItemSpam, reportSpamByMemberID, ReportHAM. "
           "<a href=\"?WSDL\">Service description</a></p></body></html>\n";
  }
};

Server::Server(VoteStore& store, ServerOptions options) : impl_(std::make_unique<Impl>(store, std::move(options))) {}
Server::~Server() = default;

Result<int> Server::bind() {
  int port = impl_->options.port;
  if (port == 0) {
    port = impl_->http.bind_to_any_port(impl_->options.host);
    if (port < 0) port = 0;
  } else if (!impl_->http.bind_to_port(impl_->options.host, port)) {
    port = 0;
  }
  if (port <= 0) {
    return makeError(Error::Code::kUnavailable,
                     "cannot listen on " + impl_->options.host + ":" + std::to_string(impl_->options.port));
  }
  impl_->options.port = port;
  impl_->bound = true;
  return port;
}

void Server::run() {
  if (impl_->bound) impl_->http.listen_after_bind();
}

void Server::stop() { impl_->http.stop(); }

}  // namespace ostrella::gateway

// The HTTP/1.1 front on asio: one strand per connection, no thread held
// while a client is slow. Each request has one deadline from its first
// byte to its last, so a client that dribbles a header line now and then
// cannot keep a connection forever; pipelined requests are read from the
// same buffer and answered in order.
#include "gateway/server.h"

#include <array>
#include <functional>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "gateway/http_request.h"
#include "gateway/pages.h"

namespace ostrella::gateway {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kXml = "text/xml; charset=utf-8";
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";

// After an answer that ends the connection, what the client still sends is
// read and dropped for a short while, so the close does not reset the
// connection before the client has read the answer.
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr std::chrono::milliseconds kLingerTime{2000};

struct Response {
  int status = 200;
  std::string contentType;
  std::string body;
};

const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

std::string serialize(const Response& r, bool close, bool keepAliveHeader, bool withBody) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reasonPhrase(r.status) + "\r\n";
  if (!r.contentType.empty()) out += "Content-Type: " + r.contentType + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (close) {
    out += "Connection: close\r\n";
  } else if (keepAliveHeader) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (withBody) out += r.body;
  return out;
}

class Connection;

// What every connection shares: the listening socket, the list of open
// connections (to end them on stop) and the requests' handler.
struct Front {
  using Route = std::function<Response(const http::Request&, const std::string& peer)>;
  Front(const ServerOptions& o, Route r) : options(o), route(std::move(r)) {}

  const ServerOptions& options;
  Route route;
  std::mutex connectionsMutex;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  // Declared after the list: pending handlers that own connections die
  // with the context, and take themselves off the list.
  asio::io_context io;
  tcp::acceptor acceptor{asio::make_strand(io)};
  asio::steady_timer acceptRetry{acceptor.get_executor()};
  std::atomic<bool> stopping = false;

  void accept();
  void stop();
  Response errorResponse(const http::RequestReader& reader) const;
};

// One client connection. Every handler runs on the socket's strand, so the
// members need no lock.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Front& server)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        server_(server),
        reader_(http::Limits{64 * 1024, server.options.maxRequestBytes}) {}

  ~Connection() {
    std::lock_guard lock(server_.connectionsMutex);
    server_.connections.erase(this);
  }

  void start() {
    asio::error_code ignored;
    // A pipelined answer must not wait for the ACK of the one before.
    socket_.set_option(tcp::no_delay(true), ignored);
    auto remote = socket_.remote_endpoint(ignored);
    if (!ignored) peer_ = remote.address().to_string();
    waitForRequest();
  }

  // On the strand, when the server stops: a connection that waits for its
  // client ends now; one that is answering ends after its answer.
  void stop() {
    if (phase_ == Phase::kIdle || phase_ == Phase::kRequest || phase_ == Phase::kLingering) {
      if (!writing_) close();
    }
  }

 private:
  enum class Phase { kIdle, kRequest, kAnswering, kLingering, kClosed };

  void waitForRequest() {
    phase_ = Phase::kIdle;
    if (!pending_.empty()) return process();
    arm(server_.options.keepAliveTimeout);
    read();
  }

  void read() {
    if (reading_) return;
    reading_ = true;
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](asio::error_code ec, std::size_t n) {
      self->reading_ = false;
      self->onRead(ec, n);
    });
  }

  void onRead(asio::error_code ec, std::size_t n) {
    if (phase_ == Phase::kClosed) return;
    if (ec) return close();
    if (phase_ == Phase::kLingering) {
      lingered_ += n;
      if (lingered_ > kLingerBytes) return close();
      return read();
    }
    if (phase_ == Phase::kAnswering) return;  // a 408 is on its way; the rest is dropped
    pending_.append(buffer_.data(), n);
    process();
  }

  void process() {
    if (phase_ == Phase::kIdle && !pending_.empty()) {
      phase_ = Phase::kRequest;
      arm(server_.options.requestTimeout);
    }
    std::size_t used = reader_.feed(pending_);
    pending_.erase(0, used);
    switch (reader_.state()) {
      case http::RequestReader::State::kFailed:
        return answer(server_.errorResponse(reader_), true, false, true);
      case http::RequestReader::State::kComplete: {
        http::Request req = reader_.take();
        continueSent_ = false;
        Response res = server_.route(req, peer_);
        bool close = !req.keepAlive() || server_.stopping;
        if (server_.options.responseDelay.count() > 0) return answerLater(std::move(res), close, req);
        return answer(std::move(res), close, !req.http11 && !close, req.method != "HEAD");
      }
      default:
        break;
    }
    if (reader_.awaitingBody() && reader_.current().expectsContinue() && !continueSent_) {
      continueSent_ = true;
      return write("HTTP/1.1 100 Continue\r\n\r\n", [this] { read(); });
    }
    read();
  }

  // The answer after the configured delay, on a timer of its own.
  void answerLater(Response res, bool close, const http::Request& req) {
    phase_ = Phase::kAnswering;
    delay_.expires_after(server_.options.responseDelay);
    delay_.async_wait([self = shared_from_this(), res = std::move(res), close, keepAliveHeader = !req.http11 && !close,
                       withBody = req.method != "HEAD"](asio::error_code ec) mutable {
      if (ec || self->phase_ == Phase::kClosed) return;
      self->answer(std::move(res), close, keepAliveHeader, withBody);
    });
  }

  void answer(Response res, bool close, bool keepAliveHeader, bool withBody) {
    phase_ = Phase::kAnswering;
    // The answer gets a time of its own to be taken by the client.
    arm(server_.options.requestTimeout);
    write(serialize(res, close, keepAliveHeader, withBody), [this, close] {
      if (close || server_.stopping) return linger();
      waitForRequest();
    });
  }

  template <class Then>
  void write(std::string bytes, Then then) {
    out_ = std::move(bytes);
    writing_ = true;
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this(), then](asio::error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (self->phase_ == Phase::kClosed) return;
                        if (ec) return self->close();
                        then();
                      });
  }

  // Ends the connection after an answer that closes it: no more is sent,
  // and the client's unread bytes are drained for a short while.
  void linger() {
    phase_ = Phase::kLingering;
    asio::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    arm(std::min<std::chrono::milliseconds>(kLingerTime, server_.options.requestTimeout));
    read();
  }

  void arm(std::chrono::milliseconds after) {
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this()](asio::error_code ec) {
      if (ec == asio::error::operation_aborted || self->phase_ == Phase::kClosed) return;
      if (self->timer_.expiry() > Clock::now()) return;  // armed again since
      self->onTimeout();
    });
  }

  void onTimeout() {
    if (phase_ == Phase::kRequest && !writing_) {
      Response late{408, kText, "request not received in time\n"};
      return answer(std::move(late), true, false, true);
    }
    close();
  }

  void close() {
    phase_ = Phase::kClosed;
    asio::error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
    delay_.cancel();
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  asio::steady_timer delay_{socket_.get_executor()};
  Front& server_;
  http::RequestReader reader_;
  std::array<char, 16 * 1024> buffer_{};
  std::string peer_;  // the client's address
  std::string pending_;  // read, not yet taken by the reader: the next pipelined request
  std::string out_;
  Phase phase_ = Phase::kIdle;
  bool reading_ = false;
  bool writing_ = false;
  bool continueSent_ = false;
  std::size_t lingered_ = 0;

  friend struct Front;
};

void Front::accept() {
  acceptor.async_accept(asio::make_strand(io), [this](asio::error_code ec, tcp::socket socket) {
    if (stopping || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or a connection reset before it was taken:
      // try again shortly rather than spin or stop serving.
      acceptRetry.expires_after(std::chrono::milliseconds(50));
      acceptRetry.async_wait([this](asio::error_code e) {
        if (!e && !stopping) accept();
      });
      return;
    }
    auto connection = std::make_shared<Connection>(std::move(socket), *this);
    {
      std::lock_guard lock(connectionsMutex);
      connections.emplace(connection.get(), connection);
    }
    asio::post(connection->socket_.get_executor(), [connection] { connection->start(); });
    accept();
  });
}

Response Front::errorResponse(const http::RequestReader& reader) const {
  int status = reader.errorStatus();
  if (status == 413 && reader.current().method == "POST") {
    // A SOAP caller gets a fault it can read.
    SoapReply fault =
        faultReply("soap:Client", "request larger than " + std::to_string(options.maxRequestBytes) + " bytes");
    return {413, kXml, std::move(fault.body)};
  }
  return {status, kText, reader.errorText() + "\n"};
}

void Front::stop() {
  asio::post(acceptor.get_executor(), [this] {
    stopping = true;
    asio::error_code ignored;
    acceptor.close(ignored);
    acceptRetry.cancel();
    // Taken out of the list first: the last reference to a connection may
    // be dropped here, and its destructor takes the list's lock.
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(connectionsMutex);
      for (auto& [raw, weak] : connections)
        if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    for (auto& c : open) asio::post(c->socket_.get_executor(), [c] { c->stop(); });
  });
}

}  // namespace

struct Server::Impl {
  VoteStore& store;
  ServerOptions options;
  SoapService service;
  bool bound = false;
  Front front{options, [this](const http::Request& req, const std::string& peer) { return route(req, peer); }};

  Impl(VoteStore& s, ServerOptions o) : store(s), options(std::move(o)), service(s, options.service) {}

  Response route(const http::Request& req, const std::string& peer);

  // The client's address: the peer's, or, from a trusted proxy, the
  // X-Real-IP field that the proxy sets.
  std::string clientOf(const http::Request& req, const std::string& peer) const {
    for (const auto& proxy : options.trustedProxies) {
      if (proxy != peer) continue;
      if (auto real = req.header("x-real-ip"); real && !real->empty()) return std::string(*real);
    }
    return peer;
  }

  // The endpoint as the caller addressed the service, so a description
  // fetched through a name or a tunnel points back the same way.
  std::string endpointFor(const http::Request& req) const {
    std::string host(req.header("host").value_or(""));
    if (host.empty()) host = options.host + ":" + std::to_string(options.port);
    return "http://" + host + std::string(kServicePath);
  }

  static std::string servicePage() {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>OptOutNotifier</title></head>\n<body>"
           "<h1>OptOutNotifier</h1><p>SOAP 1.1 operations: isItemSpam, reportSpamByMemberID, ReportHAM. "
           "<a href=\"?WSDL\">Service description</a></p></body></html>\n";
  }
};

Response Server::Impl::route(const http::Request& req, const std::string& peer) {
  try {
    const bool get = req.method == "GET" || req.method == "HEAD";
    if (req.path == kServicePath) {
      if (get) {
        if (req.param("WSDL") || req.param("wsdl")) return {200, kXml, service.description(endpointFor(req))};
        return {200, kHtml, servicePage()};
      }
      if (req.method == "POST") {
        SoapReply reply = service.handle(req.body, clientOf(req, peer));
        return {reply.status, kXml, std::move(reply.body)};
      }
    } else if (get && req.path == "/intel/unsubscribeStatsSettings.aspx") {
      std::string member = req.param("optoutid").value_or("");
      auto counts = store.counts(member);
      if (!counts) return {500, kText, htmlEscape(counts.error().message)};
      return {200, kHtml, statsPage(member, *counts)};
    } else if (get && (req.path == "/support" || req.path.rfind("/support/", 0) == 0)) {
      if (auto page = staticPage(req.path)) return {200, kHtml, std::move(*page)};
    }
    return {404, kText, "not found\n"};
  } catch (const std::exception&) {
    SoapReply fault = faultReply("soap:Server", "internal error");
    return {fault.status, kXml, std::move(fault.body)};
  }
}

Server::Server(VoteStore& store, ServerOptions options) : impl_(std::make_unique<Impl>(store, std::move(options))) {}
Server::~Server() = default;

Result<int> Server::bind() {
  Impl& impl = *impl_;
  const std::string where = impl.options.host + ":" + std::to_string(impl.options.port);
  asio::error_code ec;
  tcp::resolver resolver(impl.front.io);
  auto found = resolver.resolve(impl.options.host, std::to_string(impl.options.port),
                                tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) {
    return makeError(Error::Code::kUnavailable, "cannot listen on " + where + ": " + (ec ? ec.message() : "no address"));
  }
  tcp::endpoint endpoint = found.begin()->endpoint();
  // SO_REUSEADDR lets a restart bind while old connections linger in
  // TIME_WAIT; SO_REUSEPORT is never set, so a second service on the same
  // port is refused instead of sharing the connections.
  impl.front.acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl.front.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl.front.acceptor.bind(endpoint, ec);
  if (!ec) impl.front.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    asio::error_code ignored;
    impl.front.acceptor.close(ignored);
    std::string why = ec == asio::error::address_in_use ? "address in use" : ec.message();
    return makeError(Error::Code::kUnavailable, "cannot listen on " + where + ": " + why);
  }
  int port = impl.front.acceptor.local_endpoint().port();
  impl.options.port = port;
  impl.bound = true;
  return port;
}

void Server::run() {
  if (!impl_->bound) return;
  Front& front = impl_->front;
  front.accept();
  // A handler that throws (out of memory) loses its connection, not the
  // thread: run() is entered again until the context has no more work.
  auto serve = [&front] {
    for (;;) {
      try {
        front.io.run();
        return;
      } catch (const std::exception&) {
      }
    }
  };
  std::vector<std::thread> helpers;
  for (int i = 1; i < impl_->options.threads; ++i) helpers.emplace_back(serve);
  serve();
  for (auto& t : helpers) t.join();
}

void Server::stop() { impl_->front.stop(); }

}  // namespace ostrella::gateway

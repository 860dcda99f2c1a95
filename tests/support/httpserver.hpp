#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace vorn::testing {

struct HttpRequest {
  std::string method, target, contentType, body;
  std::map<std::string, std::string> headers;  // names in lower case
};

// What the server answers; built as HttpReply(404, "{}").WithDelay(3s) and so on.
struct HttpReply {
  HttpReply() = default;
  HttpReply(int st, std::string b, std::string type = "application/json")
      : status(st), body(std::move(b)), contentType(std::move(type)) {}
  HttpReply&& WithHeader(const std::string& k, const std::string& v) && { headers[k] = v; return std::move(*this); }
  HttpReply&& WithDelay(std::chrono::milliseconds d) && { delay = d; return std::move(*this); }
  HttpReply&& WithBodyDelay(std::chrono::milliseconds d) && { bodyDelay = d; return std::move(*this); }
  HttpReply&& Truncated() && { truncate = true; return std::move(*this); }

  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::map<std::string, std::string> headers;
  std::chrono::milliseconds delay{0};      // before the status line
  std::chrono::milliseconds bodyDelay{0};  // after the headers, before the body
  bool truncate = false;                   // promise more body than is sent, then close
};

// A real HTTP/1.1 server on 127.0.0.1 with a port of its own, answering every request through
// handler on its own thread. Requests are recorded in arrival order.
class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::string URL() const;  // http://127.0.0.1:<port>, no trailing slash
  std::vector<HttpRequest> Requests() const;

  // Used by the connection tasks.
  HttpReply Handle(const HttpRequest& req);

 private:
  Handler handler_;
  boost::asio::io_context io_;
  unsigned short port_ = 0;
  mutable std::mutex mu_;  // guards requests_
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

// A handler that answers each path from a table and 404 otherwise.
HttpServer::Handler Routes(std::map<std::string, HttpReply> routes);

}  // namespace vorn::testing

// The frame of the "bare" servers the invocation benchmarks measure their bound with: synchronous
// HTTP/1.1 with keep-alive on Boost.Beast, one thread per accepted connection, no routing, no
// middleware. Each connection thread owns one Handler (its database or upstream connection lives
// there), so requests never wait on a lock or a pool.
#pragma once

// clang-format off
// Before Boost.Asio: its C++20 coroutine header uses std::exchange without including <utility>.
#include <utility>
// clang-format on

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <string>
#include <string_view>
#include <thread>

namespace bare {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;

// The integer after "id" in a body like {"id":123}; empty when there is none. A scan, not a parser:
// the benchmark's bodies are all of that one shape.
inline std::string IdOf(std::string_view body) {
  auto key = body.find("\"id\"");
  if (key == std::string_view::npos) return {};
  auto i = body.find_first_of("-0123456789", key + 4);
  if (i == std::string_view::npos) return {};
  auto end = body.find_first_not_of("0123456789", i + 1);
  return std::string(body.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
}

template <class Handler, class Arg>
void Session(tcp::socket socket, const Arg& arg) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  beast::flat_buffer buf;
  Handler handler(arg);
  for (;;) {
    http::request<http::string_body> req;
    http::read(socket, buf, req, ec);
    if (ec) break;
    Response res{http::status::ok, req.version()};
    const std::string id = IdOf(req.body());
    if (id.empty()) {
      res.result(http::status::bad_request);
      res.set(http::field::content_type, "application/json; charset=utf-8");
      res.body() = R"({"error":"no id"})";
    } else {
      handler.Answer(id, res);
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec || !res.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

// Serves 127.0.0.1:<port> until killed; each connection's thread makes Handler(arg) and answers every
// request with handler.Answer(id of the body, response) (status, body and content type); a body
// without an id is answered 400 here.
template <class Handler, class Arg>
[[noreturn]] void Serve(unsigned short port, const Arg& arg) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  for (;;) {
    tcp::socket socket(ioc);
    beast::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) continue;
    std::thread([s = std::move(socket), &arg]() mutable { Session<Handler>(std::move(s), arg); }).detach();
  }
}

}  // namespace bare

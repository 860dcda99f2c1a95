#pragma once

// How a connection's bytes become a Request: Beast's parser under the server's limits, and what routes
// see of the parsed message. The connection loop reads each request with these, and so does the request
// fuzzer, which feeds the parser from memory.

#include <optional>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include "server/http.hpp"

namespace vorn::server {

using RequestMessage = boost::beast::http::request<boost::beast::http::string_body>;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// A parser for one request, under the header and body limits of opts.
void LimitParser(RequestParser& p, const ServeOptions& opts);
// The request as routes see it, from the client at client; the message's body moves into it.
Request TakeRequest(RequestMessage& msg, std::string client);
// The client address of a request that came from peer (see ClientBehind), in text.
std::string ClientOf(const RequestMessage& msg, const boost::asio::ip::address& peer,
                     const TrustedProxies& trusted);
// The answer to a read that stopped at a limit (413, 431), after which the connection closes; nothing for
// any other failure, which just ends the connection.
std::optional<Response> LimitRefusal(boost::system::error_code readError);

}  // namespace vorn::server

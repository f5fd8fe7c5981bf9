/*
 * Turns the raw bytes of a request into the head that Admit judges, or into the status that
 * refuses them. ReadHead sets up a fresh parser through PrepareHeadParser, feeds it, and ends in
 * HeadErrorStatus for a refusal or in HeadOf for a finished head. No state is kept between calls,
 * so a caller that has received more bytes passes everything again from the first one.
 */
#include "shop/head.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>
#include <string>

namespace shop {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// An absent header gives nullopt and a header with an empty value gives "", a difference Admit
// relies on. When a field is repeated, find returns the first.
std::optional<std::string> HeaderOf(const http::request_header<>& header, http::field field) {
  const auto found = header.find(field);
  if (found == header.end()) return std::nullopt;
  return std::string(found->value());
}

std::optional<std::string> HeaderOf(const http::request_header<>& header, std::string_view name) {
  const auto found = header.find(name);
  if (found == header.end()) return std::nullopt;
  return std::string(found->value());
}

// A head the parser refused for its form, not a sender that went away mid-way.
bool IsMalformed(const beast::error_code& error) {
  // bad_method serves only to reach the category of Beast's HTTP errors; a socket error belongs to
  // another category and so is not malformed.
  return error.category() == http::make_error_code(http::error::bad_method).category() &&
         error != http::error::end_of_stream && error != http::error::partial_message &&
         error != http::error::short_read;
}

}  // namespace

RequestHead HeadOf(const http::request_header<>& header) {
  RequestHead head;
  head.method = std::string(header.method_string());
  head.target = std::string(header.target());
  head.user_agent = HeaderOf(header, http::field::user_agent);
  head.content_length = HeaderOf(header, http::field::content_length);
  head.transfer_encoding = HeaderOf(header, http::field::transfer_encoding);
  head.api_key = HeaderOf(header, std::string_view("X-API-Key"));
  head.authorization = HeaderOf(header, http::field::authorization);
  return head;
}

int HeadErrorStatus(const beast::error_code& error) {
  // Tested before IsMalformed, which would also accept header_limit and turn the 431 into a 400.
  if (error == http::error::header_limit) return 431;
  if (IsMalformed(error)) return 400;
  return 0;
}

bool HeadFits(std::size_t head_bytes) { return head_bytes <= kMaxHeadBytes; }

void PrepareHeadParser(HeadParser& parser) {
  parser.header_limit(kMaxHeadBytes);
  // The body's length is judged by Admit, which answers 413 for a body too long.
  parser.body_limit(boost::none);
}

HeadRead ReadHead(std::string_view received) {
  HeadRead read;
  HeadParser parser;
  PrepareHeadParser(parser);
  // A head that has not ended within kMaxHeadBytes is too long, whatever follows.
  std::string_view bytes = received.substr(0, kMaxHeadBytes);
  std::size_t consumed = 0;
  while (!parser.is_header_done() && !bytes.empty()) {
    beast::error_code error;
    const std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), error);
    // The bytes so far are good but stop short of the head's end; the check after the loop decides
    // between waiting and 431.
    if (error == http::error::need_more) break;
    if (error) {
      read.complete = true;
      // Here the bytes are in hand, so even an error HeadErrorStatus rates 0 is answered: max(0,
      // 400) is 400, while 431 stays 431.
      read.status = std::max(HeadErrorStatus(error), 400);
      return read;
    }
    // Without progress the same bytes would be offered forever.
    if (used == 0) break;
    bytes.remove_prefix(used);
    consumed += used;
  }
  if (!parser.is_header_done()) {
    if (received.size() >= kMaxHeadBytes) {
      read.complete = true;
      read.status = 431;
    }
    return read;
  }
  read.complete = true;
  if (!HeadFits(consumed)) {
    read.status = 431;
    return read;
  }
  read.head = HeadOf(parser.get().base());
  return read;
}

}  // namespace shop

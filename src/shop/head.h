// How a connection reads a request's head: Beast's parser held to kMaxHeadBytes for the request
// line and headers together, the headers that decide a request picked out for Admit, and the
// status a head the parser refuses is answered with. Kept apart from the connections so that the
// fuzz target reads heads exactly as they do.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <string_view>

#include "shop/report.h"

namespace shop {

using HeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

// Sets the parser's limit on the headers; leaves the body's length to Admit, which answers 413 for
// one too long.
void PrepareHeadParser(HeadParser& parser);

// Beast's own limit counts the headers without the request line, so a parsed head's size (the
// bytes the parser took) is checked again: 431 when this is false.
bool HeadFits(std::size_t head_bytes);

// The headers of a parsed head that Admit judges.
RequestHead HeadOf(const boost::beast::http::request_header<>& header);

// The status for a head the parser gave up on: 431 too long, 400 malformed; 0 for a sender that
// went away or was too slow, which gets no answer.
int HeadErrorStatus(const boost::beast::error_code& error);

// Reads a head from bytes already received. `complete` is false while the head's end has not
// arrived; then `status` is 0 with `head` filled when the head is well formed, else 431 or 400.
struct HeadRead {
  bool complete = false;
  int status = 0;
  RequestHead head;
};
HeadRead ReadHead(std::string_view bytes);

}  // namespace shop

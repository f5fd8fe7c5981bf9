// The first bytes of a request to the shop server, read as a connection reads them
// (shop::ReadHead) and judged by shop::Admit:
//   - a head is accepted only when it ends, in CRLF CRLF, within kMaxHeadBytes; bytes beyond
//     that without an end are refused (431 or 400), never waited on;
//   - an admitted head names a key and a Content-Length within its kind's limit, and carries
//     no Transfer-Encoding; a refusal is one of the statuses the server answers with;
//   - the same bytes are always read and judged the same; cut at any point before the head's
//     end they are incomplete or refused, never accepted.
#include <string>

#include "fuzz_support.h"
#include "shop/head.h"
#include "shop/report.h"

namespace {

bool Same(const shop::RequestHead& a, const shop::RequestHead& b) {
  return a.method == b.method && a.target == b.target && a.user_agent == b.user_agent &&
         a.content_length == b.content_length && a.transfer_encoding == b.transfer_encoding &&
         a.api_key == b.api_key && a.authorization == b.authorization;
}

bool Refusal(int status) {
  for (const int known : {400, 401, 404, 405, 411, 413}) {
    if (status == known) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz_support::Text(data, size);
  const shop::HeadRead read = shop::ReadHead(bytes);
  const shop::HeadRead again = shop::ReadHead(bytes);
  FUZZ_REQUIRE(
      read.complete == again.complete && read.status == again.status && Same(read.head, again.head),
      "the same bytes read differently");

  const std::size_t end = bytes.find("\r\n\r\n");
  if (!read.complete) {
    FUZZ_REQUIRE(bytes.size() < shop::kMaxHeadBytes, "waited for more than the head's limit");
    return 0;
  }
  if (read.status != 0) {
    FUZZ_REQUIRE(read.status == 400 || read.status == 431, "a head refused with another status");
    return 0;
  }
  FUZZ_REQUIRE(end != std::string_view::npos && end + 4 <= shop::kMaxHeadBytes,
               "a head accepted without its end within the limit");
  FUZZ_REQUIRE(!read.head.method.empty() && !read.head.target.empty(),
               "a head accepted without method or target");
  const shop::HeadRead cut = shop::ReadHead(bytes.substr(0, end + 3));
  FUZZ_REQUIRE(!cut.complete || cut.status != 0, "a head accepted before its end");

  const shop::Admission admission = shop::Admit(read.head);
  if (admission.status != 0) {
    FUZZ_REQUIRE(Refusal(admission.status), "a refusal with a status the server never answers");
    return 0;
  }
  const std::size_t limit =
      admission.kind == shop::Upload::kReport ? shop::kMaxReportBytes : shop::kMaxTicketBytes;
  FUZZ_REQUIRE(admission.body_length <= limit, "a body admitted over its kind's limit");
  FUZZ_REQUIRE(!admission.key.empty(), "admitted without a key");
  FUZZ_REQUIRE(read.head.content_length.has_value() && !read.head.transfer_encoding.has_value(),
               "admitted without a plain Content-Length");
  return 0;
}

// A request's head as the shop server judges it before reading any body, through shop::Admit.
// The input is cut at NUL bytes into method, target, User-Agent, Content-Length, X-API-Key,
// Authorization and Transfer-Encoding (a missing piece is an absent header):
//   - an admitted request has a non-empty key, a body length within its kind's limit, and a
//     length given in Content-Length;
//   - when both key headers are sent and the request is admitted, they name the same key;
//   - a request framed by chunks is never admitted;
//   - every refusal is one of the statuses the server answers.
#include <set>

#include "fuzz_support.h"
#include "shop/report.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> parts = fuzz_support::SplitAtNul(fuzz_support::Text(data, size));
  const auto part = [&](std::size_t i) -> std::optional<std::string> {
    if (i >= parts.size()) return std::nullopt;
    return parts[i];
  };
  shop::RequestHead head;
  head.method = part(0).value_or("POST");
  head.target = part(1).value_or("/api/diagnostics");
  head.user_agent = part(2);
  head.content_length = part(3);
  head.api_key = part(4);
  head.authorization = part(5);
  head.transfer_encoding = part(6);
  const shop::Admission admission = shop::Admit(head);
  static const std::set<int> kStatuses = {0, 400, 401, 404, 405, 411, 413};
  FUZZ_REQUIRE(kStatuses.count(admission.status) == 1, "a known status");
  if (admission.status != 0) return 0;
  FUZZ_REQUIRE(!admission.key.empty(), "an admitted request carries a key");
  FUZZ_REQUIRE(head.content_length.has_value(), "an admitted request gave its length");
  FUZZ_REQUIRE(!head.transfer_encoding.has_value(), "chunks are never admitted");
  const std::size_t limit =
      admission.kind == shop::Upload::kReport ? shop::kMaxReportBytes : shop::kMaxTicketBytes;
  FUZZ_REQUIRE(admission.body_length <= limit, "the body fits its limit");
  if (head.api_key && head.authorization) {
    FUZZ_REQUIRE(head.authorization->find(admission.key) != std::string::npos &&
                     head.api_key->find(admission.key) != std::string::npos,
                 "two key headers name one key");
  }
  return 0;
}

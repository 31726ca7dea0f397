// Any bytes as the standard output of `keybase chat api` (a read, send or reaction reply) and
// of `keybase status -j`.
//
// Checked beyond "no crash, no UB, no leak":
//  - the reply's contents are left as they were (only its capacity may grow for padding);
//  - a post reply ignores "result", so it fails exactly when a read reply fails for a reason
//    outside "result", with the same text;
//  - an accepted reply is an object or null, nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chattool/chat_api.h"
#include "chattool/message_decoder.h"
#include "fuzz/fuzz_check.h"

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The first byte that is not JSON white space, or 0 when there is none.
char firstNonSpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  std::string readReply = input;
  const auto entries = replybot::decodeReadReply(readReply);
  FUZZ_CHECK(readReply == input);

  std::string postReply = input;
  const replybot::Status posted = replybot::decodePostReply(postReply);
  FUZZ_CHECK(postReply == input);

  if (posted.ok()) {
    const char first = firstNonSpace(input);
    FUZZ_CHECK(first == '{' || first == 'n');
    // Whatever a read reply still rejects is in its "result".
    if (!entries.ok()) {
      const std::string& text = entries.error().text();
      FUZZ_CHECK(startsWith(text, "json: cannot decode \"result"));
    }
  } else {
    FUZZ_CHECK(!entries.ok());
    FUZZ_CHECK(entries.error().text() == posted.error().text());
  }

  const replybot::AccountStatus status = replybot::decodeStatusReply(input);
  if (!status.username.empty() || status.loggedIn) FUZZ_CHECK(firstNonSpace(input) == '{');
  return 0;
}

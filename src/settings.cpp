#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/system_error.h"
#include "completion/completion_client.h"

namespace replybot {
namespace {

constexpr std::string_view kKeyVariable = "OPENAI_API_KEY";
constexpr std::string_view kKeyFileVariable = "OPENAI_API_KEY_FILE";
constexpr std::string_view kBaseUrlVariable = "OPENAI_BASE_URL";

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Blanks and control characters inside the key; the text names `setting`, never the key.
Status checkKeyBytes(const std::string& key, std::string_view setting) {
  const bool bad = std::any_of(key.begin(), key.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x21 || b == 0x7F;
  });
  if (bad) {
    return Error("the key in " + std::string(setting) + " holds a blank or a control character");
  }
  return {};
}

Result<std::string> readKeyFile(const std::string& path) {
  const std::string named = std::string(kKeyFileVariable) + " " + path;
  // O_NONBLOCK: opening a FIFO nobody writes to must not wait. It changes nothing for a
  // regular file, the only kind read.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Error("cannot read " + named + ": " + errnoText(errno));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return Error("cannot read " + named + ": " + errnoText(err));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return Error(named + " is not a regular file");
  }
  std::string contents;
  const Status read = readToEnd(fd, contents, kMaxKeyFileBytes);
  close(fd);
  if (!read.ok()) return Error::wrap("cannot read " + named + ": ", read.error());
  std::string key = trimmed(contents);
  if (key.empty()) return Error(named + " holds no key");
  return key;
}

}  // namespace

std::string processEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? value : "";
}

Result<std::string> readCompletionKey(const Environment& env) {
  std::string key = trimmed(env(kKeyVariable));
  std::string_view setting = kKeyVariable;
  if (key.empty()) {
    const std::string path = env(kKeyFileVariable);
    if (path.empty()) {
      return Error(
          "no completion key: set OPENAI_API_KEY, or OPENAI_API_KEY_FILE to a file "
          "holding it");
    }
    auto fromFile = readKeyFile(path);
    if (!fromFile.ok()) return fromFile.error();
    key = std::move(fromFile).value();
    setting = kKeyFileVariable;
  }
  if (Status bytes = checkKeyBytes(key, setting); !bytes.ok()) return bytes.error();
  return key;
}

Result<std::string> readBaseUrl(const Environment& env) {
  std::string baseUrl = env(kBaseUrlVariable);
  if (baseUrl.empty()) return std::string(kDefaultCompletionBaseUrl);
  const std::string quoted = "\"" + baseUrl + "\"";
  switch (baseUrlFault(baseUrl)) {
    case BaseUrlFault::kNone: break;
    case BaseUrlFault::kBadPort:
      return Error(std::string(kBaseUrlVariable) +
                   " has a port that is not a number from 0 to 65535: " + quoted);
    case BaseUrlFault::kNotUsable:
      return Error(std::string(kBaseUrlVariable) +
                   " is not an absolute http or https URL with a host: " + quoted);
  }
  return baseUrl;
}

}  // namespace replybot

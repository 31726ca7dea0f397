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
// What the completion client appends to the base address for every request.
constexpr std::string_view kRequestPath = "/engines/davinci/completions";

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

std::string withoutCredentials(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(start + at));
}

Result<std::string> readBaseUrl(const Environment& env) {
  std::string baseUrl = env(kBaseUrlVariable);
  if (baseUrl.empty()) return std::string(kDefaultCompletionBaseUrl);
  const std::string quoted = "\"" + withoutCredentials(baseUrl) + "\"";
  const std::string notUsable = std::string(kBaseUrlVariable) +
                                " is not an absolute http or https URL with a host: " + quoted;
  switch (baseUrlFault(baseUrl)) {
    case BaseUrlFault::kNone: break;
    case BaseUrlFault::kBadPort:
      return Error(std::string(kBaseUrlVariable) +
                   " has a port that is not a number from 0 to 65535: " + quoted);
    case BaseUrlFault::kNotUsable: return Error(notUsable);
  }
  // curl takes "http:///v1" as the host "v1", which then fails every request; the host as
  // written must not be empty. The scheme is http or https by now, so "://" is there.
  const std::size_t start = baseUrl.find("://") + 3;
  std::string_view host =
      std::string_view(baseUrl).substr(start, baseUrl.find_first_of("/?#", start) - start);
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) {
    host.remove_prefix(at + 1);
  }
  host = host.substr(0, host.starts_with('[') ? host.find(']') + 1 : host.find(':'));
  if (host.empty()) return Error(notUsable);
  // '?' and '#' cannot stand unescaped before the path, so the first one starts the query or
  // the fragment.
  const std::size_t mark = baseUrl.find_first_of("?#", start);
  if (mark != std::string::npos && baseUrl[mark] == '?') {
    return Error(std::string(kBaseUrlVariable) + " has a query, which would stand in front of " +
                 std::string(kRequestPath) + ": " + quoted);
  }
  if (mark != std::string::npos) {
    return Error(std::string(kBaseUrlVariable) +
                 " has a fragment, which is never sent and would cut off " +
                 std::string(kRequestPath) + ": " + quoted);
  }
  return baseUrl;
}

std::optional<std::string> baseUrlNotice(const Environment& env) {
  const std::string baseUrl = env(kBaseUrlVariable);
  if (baseUrl.empty()) {
    return std::string(kBaseUrlVariable) + " is not set: using the default address, " +
           std::string(kDefaultCompletionBaseUrl);
  }
  if (baseUrl.back() == '/') {
    return std::string(kBaseUrlVariable) + " ends in \"/\": requests go to \"" +
           withoutCredentials(baseUrl) + std::string(kRequestPath) + "\"";
  }
  return std::nullopt;
}

}  // namespace replybot

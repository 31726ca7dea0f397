// The daemon's two settings, read once at start-up from its environment: the completion key
// (OPENAI_API_KEY, or else the file named by OPENAI_API_KEY_FILE, as systemd's credentials
// hand it over) and the completion base address (OPENAI_BASE_URL).
//
// Each is read on its own, so that start-up can name every problem at once. Error texts name
// the setting, and for the key never its value.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace replybot {

// The value of an environment variable, "" when it is not set.
using Environment = std::function<std::string(std::string_view name)>;

// The process's own environment.
std::string processEnvironment(std::string_view name);

// A key file is a few dozen bytes; one that names a huge file must not fill memory.
inline constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

// OPENAI_API_KEY when it holds more than white space, otherwise the contents of the file named
// by OPENAI_API_KEY_FILE, which must be a regular file: a FIFO, a device or a folder is
// refused without waiting on it. Either way the key has ASCII white space trimmed from both
// ends and must then be non-empty and hold no byte below 0x21 and no 0x7F: it goes into a
// request header, where a line end would end the header and start another.
Result<std::string> readCompletionKey(const Environment& env = processEnvironment);

// OPENAI_BASE_URL, or kDefaultCompletionBaseUrl when it is not set or empty. It must be an
// absolute http or https URL with a host, and have no query and no fragment: each request's
// path is appended to the address as it stands, so "?api-version=2" would end up in front of
// the path and "#frag" would swallow it. An address whose only fault is its port is told so.
// Checked here because a typo would otherwise show only at the first message, in curl's words.
// Refusals quote the address with its user and password written as "***".
Result<std::string> readBaseUrl(const Environment& env = processEnvironment);

// What the operator should hear about a base address that readBaseUrl() takes but that is
// likely not what was meant: none set (the default is used, and named), or one that ends in
// "/" (the requests' path then starts with "//", which most services answer with a 404). The
// address is still used as given. Nothing when there is nothing to say.
std::optional<std::string> baseUrlNotice(const Environment& env = processEnvironment);

// `url` with the user and password in its authority, if any, written as "***", so that no log
// line shows them: "http://bob:hunter2@host/v1" is "http://***@host/v1".
std::string withoutCredentials(std::string_view url);

}  // namespace replybot

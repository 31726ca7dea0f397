// A stand-in completion service for the demo, on 127.0.0.1 at a port the system picks.
//
//   completion_stub [--url-file FILE]
//
// Prints its base URL ("http://127.0.0.1:<port>/v1") on standard output and, with --url-file,
// also writes it into FILE (temp file + rename, so a reader never sees half of it). Runs until
// SIGTERM or SIGINT.
//
// POST /v1/engines/davinci/completions with "Authorization: Bearer <anything>" is answered at
// once and deterministically from the last line of the first prompt, "<sender>: <text>":
//   " (stand-in completion) You said: <text>"
// (the text's first 200 bytes, cut before a character that would not fit, and then, when cut,
// "... (the stand-in echoes at most 200 bytes)")
// in the service's reply format, on one line. A text that starts with "fail" (any case) gets
// the service's error envelope with status 500 instead, so that the demo can show what a
// failed completion looks like. No key: 401; another path: 404; a body that is not a
// completion request: 400; all as error envelopes.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/json_writer.h"
#include "standins/local_http_server.h"

namespace {

using replybot::testing::HttpReply;
using replybot::testing::HttpRequest;

constexpr std::string_view kCompletionsPath = "/v1/engines/davinci/completions";
constexpr std::size_t kMaxEcho = 200;

std::atomic<long> completions{0};

HttpReply errorReply(int status, std::string_view message, std::string_view type) {
  std::string body = "{\"error\":{\"message\":";
  replybot::appendJsonString(body, message);
  body += ",\"type\":";
  replybot::appendJsonString(body, type);
  body += ",\"param\":null,\"code\":null}}";
  return HttpReply::response(status, std::move(body));
}

// The text after "<sender>: " on the prompt's last non-empty line.
std::string lastSaid(std::string_view prompt) {
  while (!prompt.empty() && prompt.back() == '\n') prompt.remove_suffix(1);
  const std::size_t lineStart = prompt.rfind('\n');
  std::string_view line =
      lineStart == std::string_view::npos ? prompt : prompt.substr(lineStart + 1);
  const std::size_t colon = line.find(": ");
  if (colon != std::string_view::npos) line.remove_prefix(colon + 2);
  // Cut at the start of a character, never inside one: the bot would post the half as U+FFFD.
  std::size_t cut = std::min(line.size(), kMaxEcho);
  while (cut > 0 && cut < line.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  std::string said(line.substr(0, cut));
  if (cut < line.size()) {
    said += "... (the stand-in echoes at most " + std::to_string(kMaxEcho) + " bytes)";
  }
  for (char& c : said) {
    if (c == '\r') c = ' ';
  }
  return said;
}

bool startsWithFail(std::string_view s) {
  if (s.size() < 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] + 32) : s[i];
    if (c != "fail"[i]) return false;
  }
  return true;
}

HttpReply answer(const HttpRequest& req) {
  if (req.target != kCompletionsPath) {
    return errorReply(404, "Invalid URL (" + req.method + " " + req.target + ")",
                      "invalid_request_error");
  }
  if (req.method != "POST") {
    return errorReply(405, "Method not allowed: use POST", "invalid_request_error");
  }
  const auto auth = req.header("Authorization");
  if (!auth || auth->rfind("Bearer ", 0) != 0 || auth->size() <= 7) {
    return errorReply(401, "You didn't provide an API key.", "invalid_request_error");
  }
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(req.body).get(root) != simdjson::SUCCESS) {
    return errorReply(400, "the request body is not JSON", "invalid_request_error");
  }
  std::string_view prompt;
  simdjson::dom::array prompts;
  if (root["prompt"].get_array().get(prompts) == simdjson::SUCCESS) {
    if (prompts.size() == 0 || prompts.at(0).get_string().get(prompt) != simdjson::SUCCESS) {
      return errorReply(400, "prompt must hold a string", "invalid_request_error");
    }
  } else if (root["prompt"].get_string().get(prompt) != simdjson::SUCCESS) {
    return errorReply(400, "missing prompt", "invalid_request_error");
  }

  const std::string said = lastSaid(prompt);
  if (startsWithFail(said)) {
    return errorReply(500,
                      "the stand-in completion service fails every message that starts with "
                      "\"fail\", as asked",
                      "server_error");
  }
  const long n = ++completions;
  std::string body =
      "{\"id\":\"cmpl-standin-" + std::to_string(n) +
      "\",\"object\":\"text_completion\",\"created\":" + std::to_string(time(nullptr)) +
      ",\"model\":\"davinci\",\"choices\":[{\"text\":";
  replybot::appendJsonString(body, " (stand-in completion) You said: " + said);
  body += ",\"index\":0,\"logprobs\":null,\"finish_reason\":\"stop\"}]}";
  return HttpReply::response(200, std::move(body));
}

bool writeUrlFile(const std::string& path, const std::string& url) {
  const std::string temp = path + ".tmp." + std::to_string(getpid());
  FILE* f = std::fopen(temp.c_str(), "w");
  if (f == nullptr) return false;
  const bool written = std::fprintf(f, "%s\n", url.c_str()) > 0;
  if (std::fclose(f) != 0 || !written) return false;
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string urlFile;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--url-file") == 0 && i + 1 < argc) {
      urlFile = argv[++i];
    } else {
      std::fprintf(stderr, "usage: completion_stub [--url-file FILE]\n");
      return 2;
    }
  }
  // Blocked before the server's threads exist, so they inherit the mask and only sigwait
  // below sees the signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto server = replybot::testing::HttpTestServer::start(answer);
  if (!server.ok()) {
    std::fprintf(stderr, "completion_stub: %s\n", server.error().text().c_str());
    return 1;
  }
  const std::string url = server.value()->baseUrl() + "/v1";
  if (!urlFile.empty() && !writeUrlFile(urlFile, url)) {
    std::fprintf(stderr, "completion_stub: cannot write %s: %s\n", urlFile.c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::printf("%s\n", url.c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.value()->stop();
  return 0;
}

#include "demo_keybase.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/json_writer.h"
#include "demo_store.h"

namespace replybot::demo {
namespace {

constexpr int kPollMs = 20;

std::string self(const std::string& keybaseDir) {
  std::string name = usernameFromStatus(keybaseDir);
  return name.empty() ? "bot" : name;
}

// Writes `text` to a temporary file beside `path` and renames it over `path`, so that a
// reader sees the whole text or no file.
Status writeFileWhole(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp." + std::to_string(getpid());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error("opening " + temp + ": " + std::strerror(errno));
  std::string_view left = text;
  while (!left.empty()) {
    const ssize_t n = write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      return Error("writing " + temp + ": " + std::strerror(err));
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  close(fd);
  if (rename(temp.c_str(), path.c_str()) != 0) {
    return Error("renaming " + temp + ": " + std::strerror(errno));
  }
  return {};
}

std::string errorReply(std::string_view message) {
  std::string reply = "{\"error\":{\"code\":0,\"message\":";
  appendJsonString(reply, message);
  reply += "}}\n";
  return reply;
}

// A boolean of the request's Params.Options; false when absent or not a boolean.
bool option(std::string_view request, const char* name) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  bool value = false;
  if (parser.parse(request.data(), request.size()).get(root) != simdjson::SUCCESS) return false;
  if (root.at_pointer(std::string("/Params/Options/") + name).get_bool().get(value) !=
      simdjson::SUCCESS) {
    return false;
  }
  return value;
}

// "read": the conversation's messages, newest first; with "unread_only" only those after the
// account's marker. Unless it peeks, the read moves the marker to the last message.
Result<std::string> read(const std::string& keybaseDir, const std::string& conversationId,
                         std::string_view request) {
  const bool peek = option(request, "peek");
  const bool unreadOnly = option(request, "unread_only");
  const std::string folder = storeFolder(keybaseDir);
  std::string error;
  // Exclusive when the marker moves, so that reads and posts move it one at a time.
  const LockedStore store(storeFile(folder), !peek, error);
  std::vector<StoredMessage> all;
  if (!store.ok() || !store.readAll(all, error)) return Error(error);
  const std::uint64_t marker = unreadOnly ? readMarker(folder, conversationId) : 0;
  std::string reply = "{\"result\":{\"messages\":[";
  std::size_t count = 0;
  std::uint64_t last = 0;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->conversationId != conversationId) continue;
    last = std::max(last, it->id);
    if (it->id <= marker) continue;
    if (count++ > 0) reply.push_back(',');
    reply += "{\"msg\":" + it->line + "}";
  }
  reply += "],\"pagination\":{\"next\":\"\",\"previous\":\"\",\"num\":" + std::to_string(count) +
           ",\"last\":true}}}\n";
  if (!peek && !moveMarker(folder, conversationId, last, error)) return Error(error);
  return reply;
}

// "list": every conversation of the store with what the client's list says of it, or with
// "unread_only" only those with a message after the account's marker.
Result<std::string> list(const std::string& keybaseDir, std::string_view request) {
  const bool unreadOnly = option(request, "unread_only");
  const std::string folder = storeFolder(keybaseDir);
  std::string error;
  const LockedStore store(storeFile(folder), false, error);
  std::vector<StoredMessage> all;
  if (!store.ok() || !store.readAll(all, error)) return Error(error);
  struct Conversation {
    std::string id, channelJson;
    std::uint64_t lastId = 0;
    std::int64_t activeAtMs = 0;
  };
  std::vector<Conversation> conversations;  // in the order of their first message
  for (const auto& m : all) {
    auto c = std::find_if(conversations.begin(), conversations.end(),
                          [&](const Conversation& x) { return x.id == m.conversationId; });
    if (c == conversations.end()) c = conversations.insert(c, {m.conversationId, "", 0, 0});
    c->lastId = std::max(c->lastId, m.id);
    c->activeAtMs = std::max(c->activeAtMs, m.sentAtMs);
    if (!m.channelJson.empty()) c->channelJson = m.channelJson;
  }
  std::string reply = "{\"result\":{\"conversations\":[";
  bool firstOut = true;
  for (const auto& c : conversations) {
    const bool unread = c.lastId > readMarker(folder, c.id);
    if (unreadOnly && !unread) continue;
    if (!firstOut) reply.push_back(',');
    firstOut = false;
    reply += "{\"id\":";
    appendJsonString(reply, c.id);
    reply += ",\"channel\":" + (c.channelJson.empty() ? std::string("{}") : c.channelJson) +
             ",\"is_default_conv\":false,\"unread\":" + (unread ? "true" : "false") +
             ",\"active_at\":" + std::to_string(c.activeAtMs / 1000) +
             ",\"active_at_ms\":" + std::to_string(c.activeAtMs) + ",\"member_status\":\"active\"}";
  }
  reply += "],\"offline\":false}}\n";
  return reply;
}

// "send" and "reaction": both post Params.Options.Message.Body as the account.
Result<std::string> post(const std::string& keybaseDir, const std::string& conversationId,
                         std::string_view request, bool reaction) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(request.data(), request.size()).get(root) != simdjson::SUCCESS) {
    return errorReply("invalid JSON");
  }
  simdjson::dom::element options;
  if (root.at_pointer("/Params/Options").get(options) != simdjson::SUCCESS) {
    return errorReply("missing Params.Options");
  }
  std::string_view text;
  if (options.at_pointer("/Message/Body").get_string().get(text) != simdjson::SUCCESS) {
    return errorReply("missing Params.Options.Message.Body");
  }
  if (conversationId.empty()) return errorReply("missing Params.Options.conversation_id");
  std::string content;
  if (reaction) {
    std::uint64_t id = 0;
    if (options["message_id"].get_uint64().get(id) != simdjson::SUCCESS) {
      return errorReply("missing Params.Options.message_id");
    }
    content = reactionContentJson(id, text);
  } else {
    content = textContentJson(text);
  }
  const std::string sender = self(keybaseDir);
  std::string error;
  const std::string folder = storeFolder(keybaseDir);
  const auto id = appendMessage(folder, conversationId, sender, content,
                                privateChannelJson(sender, sender), error);
  if (!id) return Error(error);
  {
    // What the account posts it has read, as the service has it.
    const LockedStore store(storeFile(folder), true, error);
    if (!store.ok() || !moveMarker(folder, conversationId, *id, error)) return Error(error);
  }
  return "{\"result\":{\"message\":\"message sent\",\"id\":" + std::to_string(*id) + "}}\n";
}

}  // namespace

bool inDemoMode(const std::string& keybaseDir) {
  struct stat st {};
  return stat(storeFolder(keybaseDir).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status listen(const std::string& keybaseDir, const std::function<void(std::string_view)>& write) {
  const std::string folder = storeFolder(keybaseDir);
  const std::string account = self(keybaseDir);
  const pid_t parent = getppid();
  auto follower = StoreFollower::fromEnd(storeFile(folder));
  if (auto ready = writeFileWhole(listenerReadyFile(folder), std::to_string(getpid()) + "\n");
      !ready.ok()) {
    return ready;
  }
  std::vector<std::string> lines;
  std::string error;
  while (getppid() == parent) {
    if (!follower.poll(lines, error)) return Error(error);
    std::string out;
    for (const auto& line : lines) {
      const auto m = parseStoredLine(line);
      if (!m) continue;
      out += "{\"type\":\"chat\",\"source\":";
      out += m->sender == account ? "\"local\"" : "\"remote\"";
      out += ",\"msg\":" + line +
             ",\"pagination\":{\"next\":\"\",\"previous\":\"\",\"num\":1,\"last\":false}}\n";
    }
    if (!out.empty()) write(out);
    poll(nullptr, 0, kPollMs);
  }
  return {};
}

bool answersMethod(std::string_view method) {
  return method == "read" || method == "send" || method == "reaction" || method == "list";
}

Result<std::string> answerApi(const std::string& keybaseDir, std::string_view method,
                              const std::string& conversationId, std::string_view request) {
  if (method == "read") return read(keybaseDir, conversationId, request);
  if (method == "list") return list(keybaseDir, request);
  return post(keybaseDir, conversationId, request, method == "reaction");
}

}  // namespace replybot::demo

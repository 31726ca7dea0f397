// The conversation store of the demo: the stand-in `keybase` client in demo mode
// (demo_keybase.h) and the demo console (demo_chat.cpp) share it.
//
// The store is one file, <folder>/messages.jsonl, in the folder $FAKE_KEYBASE_DIR/demo. Each
// line is one message summary exactly as the Keybase client lists it, oldest first, for every
// conversation at once:
//   {"id":3,"conversation_id":"..","channel":{..},"sender":{"uid":..,"username":"alice",
//    "device_id":..,"device_name":..},"sent_at":1600000000,"content":{"type":"text",
//    "text":{"body":"hi"}}}
// A reaction has "content":{"type":"reaction","reaction":{"m":<message id>,"b":":-1:"}}.
// Message ids count 1, 2, 3... per conversation. "sent_at_ms" is the wall-clock time of the
// append; a test may write lines of its own with older times.
//
// The account's read marker of a conversation, as the Keybase service keeps one per account,
// is <folder>/marker.<conversation id>: the id of the last message it has read ("<id>\n"; no
// file: none read). A read that does not peek, and every post of the account, moves it to the
// conversation's last message. Conversation ids that cannot be file names have no marker.
//
// Writers append a line with one write(2) while holding an exclusive flock on the file, so
// they agree on the next id; whole-file readers take a shared flock. Followers that only
// watch the end of the file (the listener, the console) read without a lock and keep only
// complete lines: a line without its line feed is still being written.
//
// Header-only, so that the stand-in's demo mode, which is built apart from the project's
// (possibly instrumented) libraries, compiles it without further build rules. Failures come back as
// std::nullopt or false with the reason in `error`; the callers decide how loud to be.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <cstdlib>

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_writer.h"

namespace replybot::demo {

inline std::string storeFolder(const std::string& fakeKeybaseDir) {
  return fakeKeybaseDir + "/demo";
}
inline std::string storeFile(const std::string& folder) {
  return folder + "/messages.jsonl";
}
// Written by a demo-mode listener once it follows the store, holding its pid.
inline std::string listenerReadyFile(const std::string& folder) {
  return folder + "/listener.ready";
}

// What the demo needs to know of one stored line.
struct StoredMessage {
  std::uint64_t id = 0;
  std::string conversationId;
  std::string channelJson;  // the "channel" member as compact JSON, "" if absent
  std::string sender;
  std::string type;            // "text", "reaction", ...
  std::string body;            // text body, or the reaction's emoji
  std::uint64_t reactsTo = 0;  // reactions: the id of the message reacted to
  std::int64_t sentAtMs = 0;
  std::string line;  // the line itself, without its line feed
};

inline std::optional<StoredMessage> parseStoredLine(std::string_view line) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(line.data(), line.size()).get(root) != simdjson::SUCCESS) return std::nullopt;
  StoredMessage m;
  m.line = line;
  std::uint64_t id = 0;
  if (root["id"].get_uint64().get(id) == simdjson::SUCCESS) m.id = id;
  std::int64_t sentAtMs = 0;
  if (root["sent_at_ms"].get_int64().get(sentAtMs) == simdjson::SUCCESS) m.sentAtMs = sentAtMs;
  std::string_view text;
  if (root["conversation_id"].get_string().get(text) == simdjson::SUCCESS) {
    m.conversationId = text;
  }
  simdjson::dom::element channel;
  if (root["channel"].get(channel) == simdjson::SUCCESS) {
    m.channelJson = simdjson::minify(channel);
  }
  if (root["sender"]["username"].get_string().get(text) == simdjson::SUCCESS) m.sender = text;
  if (root["content"]["type"].get_string().get(text) == simdjson::SUCCESS) m.type = text;
  if (m.type == "text") {
    if (root["content"]["text"]["body"].get_string().get(text) == simdjson::SUCCESS) m.body = text;
  } else if (m.type == "reaction") {
    if (root["content"]["reaction"]["b"].get_string().get(text) == simdjson::SUCCESS) m.body = text;
    std::uint64_t target = 0;
    if (root["content"]["reaction"]["m"].get_uint64().get(target) == simdjson::SUCCESS) {
      m.reactsTo = target;
    }
  }
  return m;
}

// Splits `bytes` into its complete lines; the unfinished rest stays out. Returns how many
// bytes the complete lines took, line feeds included.
inline std::size_t completeLines(std::string_view bytes, std::vector<std::string>& lines) {
  std::size_t used = 0;
  for (;;) {
    const std::size_t end = bytes.find('\n', used);
    if (end == std::string_view::npos) return used;
    if (end > used) lines.emplace_back(bytes.substr(used, end - used));
    used = end + 1;
  }
}

// Reads `path` from `offset` to its end (no lock).
inline bool readFrom(const std::string& path, std::uint64_t offset, std::string& out,
                     std::string& error) {
  out.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    error = "opening " + path + ": " + std::strerror(errno);
    return false;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(offset + out.size()));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = "reading " + path + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return true;
}

inline std::uint64_t fileSize(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Follows the store from a point on: each poll() hands back the lines appended since.
class StoreFollower {
 public:
  StoreFollower(std::string file, std::uint64_t offset) : file_(std::move(file)), offset_(offset) {}
  static StoreFollower fromEnd(std::string file) {
    const std::uint64_t size = fileSize(file);
    return StoreFollower(std::move(file), size);
  }

  bool poll(std::vector<std::string>& lines, std::string& error) {
    lines.clear();
    std::string bytes;
    if (!readFrom(file_, offset_, bytes, error)) return false;
    offset_ += completeLines(bytes, lines);
    return true;
  }

 private:
  std::string file_;
  std::uint64_t offset_;
};

// Holds an flock on the store file for as long as it lives.
class LockedStore {
 public:
  LockedStore(const std::string& file, bool exclusive, std::string& error) {
    fd_ = open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      error = "opening " + file + ": " + std::strerror(errno);
      return;
    }
    while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno == EINTR) continue;
      error = "locking " + file + ": " + std::strerror(errno);
      close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~LockedStore() {
    if (fd_ >= 0) close(fd_);
  }
  LockedStore(const LockedStore&) = delete;
  LockedStore& operator=(const LockedStore&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Every stored message, oldest first; lines that do not parse are left out.
  bool readAll(std::vector<StoredMessage>& out, std::string& error) const {
    out.clear();
    std::string bytes;
    char buf[65536];
    for (;;) {
      const ssize_t n = pread(fd_, buf, sizeof buf, static_cast<off_t>(bytes.size()));
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        error = std::string("reading the store: ") + std::strerror(errno);
        return false;
      }
      bytes.append(buf, static_cast<std::size_t>(n));
    }
    std::vector<std::string> lines;
    completeLines(bytes, lines);
    for (const auto& line : lines) {
      if (auto m = parseStoredLine(line)) out.push_back(std::move(*m));
    }
    return true;
  }

  bool append(std::string line, std::string& error) const {
    line.push_back('\n');
    ssize_t n;
    do {
      n = write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      error = std::string("writing the store: ") + std::strerror(errno);
      return false;
    }
    if (static_cast<std::size_t>(n) != line.size()) {
      error = "short write to the store";
      return false;
    }
    return true;
  }

 private:
  int fd_ = -1;
};

// The channel of a conversation whose first message sets none: a private chat of the
// members, named as the client names it (user names sorted, comma-separated).
inline std::string privateChannelJson(std::string a, std::string b) {
  if (b < a) std::swap(a, b);
  std::string json = "{\"name\":";
  appendJsonString(json, a + "," + b);
  json += ",\"public\":false,\"members_type\":\"impteamnative\",\"topic_type\":\"chat\"}";
  return json;
}

inline std::string textContentJson(std::string_view body) {
  std::string json = "{\"type\":\"text\",\"text\":{\"body\":";
  appendJsonString(json, body);
  json += "}}";
  return json;
}

inline std::string reactionContentJson(std::uint64_t messageId, std::string_view emoji) {
  std::string json =
      "{\"type\":\"reaction\",\"reaction\":{\"m\":" + std::to_string(messageId) + ",\"b\":";
  appendJsonString(json, emoji);
  json += "}}";
  return json;
}

// Appends a message from `sender` to conversation `conversationId` and returns its id. The
// channel is the one of the conversation's latest message, else `defaultChannelJson`.
inline std::optional<std::uint64_t> appendMessage(
    const std::string& folder, const std::string& conversationId, const std::string& sender,
    const std::string& contentJson, const std::string& defaultChannelJson, std::string& error) {
  LockedStore store(storeFile(folder), true, error);
  if (!store.ok()) return std::nullopt;
  std::vector<StoredMessage> all;
  if (!store.readAll(all, error)) return std::nullopt;
  std::uint64_t lastId = 0;
  std::string channel = defaultChannelJson;
  for (const auto& m : all) {
    if (m.conversationId != conversationId) continue;
    lastId = std::max(lastId, m.id);
    if (!m.channelJson.empty()) channel = m.channelJson;
  }
  const std::uint64_t id = lastId + 1;
  std::string line = "{\"id\":" + std::to_string(id) + ",\"conversation_id\":";
  appendJsonString(line, conversationId);
  line += ",\"channel\":" + channel + ",\"sender\":{\"uid\":";
  appendJsonString(line, "demo-uid-" + sender);
  line += ",\"username\":";
  appendJsonString(line, sender);
  line += ",\"device_id\":";
  appendJsonString(line, "demo-device-" + sender);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const long long nowMs = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  line += ",\"device_name\":\"demo\"},\"sent_at\":" + std::to_string(now.tv_sec) +
          ",\"sent_at_ms\":" + std::to_string(nowMs) + ",\"content\":" + contentJson + "}";
  if (!store.append(std::move(line), error)) return std::nullopt;
  return id;
}

// Whether `id` can name a file of its own in the store's folder.
inline bool usableInMarkerName(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

inline std::string markerFile(const std::string& folder, std::string_view conversationId) {
  return folder + "/marker." + std::string(conversationId);
}

// The id of the last message of `conversationId` the account has read; 0 for none.
inline std::uint64_t readMarker(const std::string& folder, std::string_view conversationId) {
  if (!usableInMarkerName(conversationId)) return 0;
  std::string bytes, error;
  if (!readFrom(markerFile(folder, conversationId), 0, bytes, error)) return 0;
  return std::strtoull(bytes.c_str(), nullptr, 10);
}

// Moves the marker to `id`; never back. Call with the store locked, so that markers of one
// conversation are written one at a time.
inline bool moveMarker(const std::string& folder, std::string_view conversationId, std::uint64_t id,
                       std::string& error) {
  if (!usableInMarkerName(conversationId) || readMarker(folder, conversationId) >= id) return true;
  const std::string path = markerFile(folder, conversationId);
  const std::string temp = path + ".tmp." + std::to_string(getpid());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "opening " + temp + ": " + std::strerror(errno);
    return false;
  }
  const std::string text = std::to_string(id) + "\n";
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written || rename(temp.c_str(), path.c_str()) != 0) {
    error = "writing " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// The logged-in user named by the stand-in's status reply ($FAKE_KEYBASE_DIR/status.out).
inline std::string usernameFromStatus(const std::string& fakeKeybaseDir) {
  std::string bytes, error;
  if (!readFrom(fakeKeybaseDir + "/status.out", 0, bytes, error)) return "";
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  std::string_view name;
  if (parser.parse(bytes).get(root) != simdjson::SUCCESS ||
      root["Username"].get_string().get(name) != simdjson::SUCCESS) {
    return "";
  }
  return std::string(name);
}

}  // namespace replybot::demo

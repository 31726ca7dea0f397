// Threads and the handle pool.
//
// A libcurl easy handle, and the multi handle that drives it and owns its connection cache,
// may be used by one thread at a time only. So the client keeps a pool of HandleSets (one
// easy handle, one multi handle, their error buffer and a decoder each; "connection" below
// always means the TCP connection a multi handle keeps): a call takes one from the free list,
// or makes a new one, uses it alone, and gives it back. The free list is
// the only mutable state of the client and `poolMutex` guards it; everything else in Impl is
// fixed at construction and read without locks. Calls in flight are not capped; at most
// kMaxIdle HandleSets are kept afterwards, so a burst does not leave a socket per thread.
// Kept HandleSets keep their connection alive, so sequential calls reuse one connection and
// one TLS handshake. The share handle (DNS cache and TLS sessions across HandleSets) is
// locked by curl through shareLock/shareUnlock, one mutex per kind of shared data.
//
// Why a multi handle per HandleSet rather than curl_easy_perform: a success reply is done
// as soon as its first JSON value is, and a server may then go quiet without ending the
// body. Driving the transfer ourselves lets a call stop waiting for the rest after a short
// grace, while replies that do end normally finish untouched and keep their connection.
//
// Descriptors: connections are opened with SOCK_CLOEXEC through CURLOPT_OPENSOCKETFUNCTION.
// libcurl 7.88 also makes socket pairs of its own without close-on-exec (one per multi handle,
// one per threaded DNS lookup), and offers no hook to open them otherwise. No child sees them
// all the same: every child is spawned with all descriptors above 2 closed. (Marking them
// after the fact by scanning /proc/self/fd cost a tenth of the daemon's CPU in bursts, with
// thousands of descriptors open, and still left a window.)
#include "completion/completion_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "completion/completion_codec.h"

namespace replybot {
namespace {

constexpr std::size_t kMaxIdle = 4;
// The most body capacity a pooled HandleSet may keep.
constexpr std::size_t kKeptBodyCapacity = 64 * 1024;
// How long a call waits for the rest of a success body once its JSON value is whole.
constexpr std::chrono::milliseconds kTailGrace{20};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ShareDeleter {
  void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SharePtr = std::unique_ptr<CURLSH, ShareDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Typed setters: curl_easy_setopt is variadic, and a mistyped argument compiles silently.
CURLcode setLong(CURL* h, CURLoption o, long v) {
  return curl_easy_setopt(h, o, v);
}
CURLcode setOffset(CURL* h, CURLoption o, curl_off_t v) {
  return curl_easy_setopt(h, o, v);
}
CURLcode setText(CURL* h, CURLoption o, const char* v) {
  return curl_easy_setopt(h, o, v);
}
CURLcode setPointer(CURL* h, CURLoption o, void* v) {
  return curl_easy_setopt(h, o, v);
}
CURLcode setPointer(CURL* h, CURLoption o, const void* v) {
  return curl_easy_setopt(h, o, v);
}
using WriteFunction = size_t (*)(char*, size_t, size_t, void*);
using OpenSocketFunction = curl_socket_t (*)(void*, curlsocktype, curl_sockaddr*);
CURLcode setWriteFunction(CURL* h, WriteFunction f) {
  return curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, f);
}
CURLcode setOpenSocketFunction(CURL* h, OpenSocketFunction f) {
  return curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, f);
}

curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Per-call state, reached from curl's callbacks.
struct Transfer {
  enum class Path { kUnknown, kSuccess, kFailure };
  // Why the body callback stopped the transfer.
  enum class Stop { kNone, kTooLarge, kOutOfMemory };
  CURL* easy = nullptr;
  Path path = Path::kUnknown;
  Stop stop = Stop::kNone;
  std::string body;  // success: the bytes up to the end of the value; failure: all of them
  JsonValueScanner scanner;
  bool valueComplete = false;

  void reset() {
    path = Path::kUnknown;
    stop = Stop::kNone;
    body.clear();
    scanner = JsonValueScanner();
    valueComplete = false;
  }
};

// Stores what the body callback keeps, within kMaxCompletionReplyBytes. Returning anything but
// `bytes` makes curl end the transfer (and close its connection).
size_t keep(Transfer& t, const char* data, size_t bytes) {
  if (bytes > kMaxCompletionReplyBytes - t.body.size()) {
    t.stop = Transfer::Stop::kTooLarge;
    return 0;
  }
  t.body.append(data, bytes);
  return bytes;
}

// curl's write callback: `nmemb` bytes of body (its `size` is always 1). Called from C, so
// nothing may be thrown out of it.
size_t onBody(char* data, size_t, size_t nmemb, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  try {
    if (t.path == Transfer::Path::kUnknown) {
      long status = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      t.path = status >= 200 && status <= 299 ? Transfer::Path::kSuccess : Transfer::Path::kFailure;
    }
    if (t.path == Transfer::Path::kFailure) return keep(t, data, nmemb);
    // Past the value the bytes are drained, not kept: they are never looked at.
    if (t.valueComplete) return nmemb;
    const std::size_t used = t.scanner.feed(std::string_view(data, nmemb));
    if (keep(t, data, used) != used) return 0;
    t.valueComplete = t.scanner.state() == JsonValueScanner::State::kComplete;
    return nmemb;
  } catch (const std::bad_alloc&) {
    t.stop = Transfer::Stop::kOutOfMemory;
    return 0;
  }
}

// One pool entry: used by one call at a time.
struct HandleSet {
  MultiPtr multi;
  EasyPtr easy;
  Transfer transfer;
  CompletionDecoder decoder;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

}  // namespace

struct CompletionClient::Impl {
  std::string key;
  std::string url;
  std::chrono::milliseconds timeout;
  std::optional<std::string> caFile;
  std::optional<std::string> caDir;
  SlistPtr headers;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareMutexes;
  SharePtr share;  // may be null: sharing is an optimisation only

  std::mutex poolMutex;
  std::vector<std::unique_ptr<HandleSet>> idle;  // guarded by poolMutex

  Impl(std::string k, const std::string& baseUrl, std::chrono::milliseconds t);

  std::string redact(std::string text) const;
  Error httpError(CURLcode code, const char* errorBuffer) const;
  Result<std::unique_ptr<HandleSet>> acquire();
  void release(std::unique_ptr<HandleSet> c);
  Result<std::unique_ptr<HandleSet>> makeHandleSet();
  Result<CompletionResult> post(const std::string& body);
  Result<CompletionResult> exchange(HandleSet& c, const std::string& body);
};

namespace {

void shareLock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  auto& mutexes = *static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user);
  mutexes[static_cast<std::size_t>(data)].lock();
}

void shareUnlock(CURL*, curl_lock_data data, void* user) {
  auto& mutexes = *static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user);
  mutexes[static_cast<std::size_t>(data)].unlock();
}

std::optional<std::string> envSetting(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

CompletionClient::Impl::Impl(std::string k, const std::string& baseUrl, std::chrono::milliseconds t)
    : key(std::move(k)),
      url(baseUrl + "/engines/davinci/completions"),
      timeout(t),
      caFile(envSetting("SSL_CERT_FILE")),
      caDir(envSetting("SSL_CERT_DIR")) {
  // Failures here (out of memory) surface from complete(), which checks `headers`.
  const std::string auth = "Authorization: Bearer " + key;
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  if (list != nullptr) {
    headers.reset(list);
    // "Expect:" with no value removes the header curl would otherwise add to large bodies.
    if (curl_slist_append(list, auth.c_str()) == nullptr ||
        curl_slist_append(list, "Expect:") == nullptr) {
      headers.reset();
    }
  }
  share.reset(curl_share_init());
  if (share) {
    CURLSH* s = share.get();
    if (curl_share_setopt(s, CURLSHOPT_LOCKFUNC, shareLock) != CURLSHE_OK ||
        curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, shareUnlock) != CURLSHE_OK ||
        curl_share_setopt(s, CURLSHOPT_USERDATA, &shareMutexes) != CURLSHE_OK ||
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
      share.reset();
    }
  }
}

std::string CompletionClient::Impl::redact(std::string text) const {
  if (key.empty()) return text;
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), "[redacted]");
    at += 10;
  }
  return text;
}

Error CompletionClient::Impl::httpError(CURLcode code, const char* errorBuffer) const {
  return Error(redact(errorBuffer != nullptr && errorBuffer[0] != '\0'
                          ? std::string(errorBuffer)
                          : std::string(curl_easy_strerror(code))));
}

Result<std::unique_ptr<HandleSet>> CompletionClient::Impl::makeHandleSet() {
  auto c = std::make_unique<HandleSet>();
  c->multi.reset(curl_multi_init());
  c->easy.reset(curl_easy_init());
  if (!c->multi || !c->easy) return Error("failed to set up the HTTP client: out of memory");
  CURL* h = c->easy.get();
  c->transfer.easy = h;
  CURLcode rc = CURLE_OK;
  const auto set = [&rc](CURLcode r) {
    if (rc == CURLE_OK) rc = r;
  };
  set(setPointer(h, CURLOPT_ERRORBUFFER, c->errorBuffer));
  set(setText(h, CURLOPT_URL, url.c_str()));
  set(setText(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(setLong(h, CURLOPT_POST, 1L));
  set(setPointer(h, CURLOPT_HTTPHEADER, headers.get()));
  set(setLong(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())));
  set(setLong(h, CURLOPT_NOSIGNAL, 1L));
  // curl's receive buffer, 16 KB by default, lives as long as the handle set, and every call in
  // flight has a set of its own; replies are a few KB.
  set(setLong(h, CURLOPT_BUFFERSIZE, 4096L));
  set(setLong(h, CURLOPT_FOLLOWLOCATION, 0L));
  set(setWriteFunction(h, onBody));
  set(setPointer(h, CURLOPT_WRITEDATA, &c->transfer));
  set(setOpenSocketFunction(h, openSocket));
  if (caFile) set(setText(h, CURLOPT_CAINFO, caFile->c_str()));
  if (caDir) set(setText(h, CURLOPT_CAPATH, caDir->c_str()));
  if (share) set(setPointer(h, CURLOPT_SHARE, share.get()));
  if (rc != CURLE_OK)
    return Error("failed to set up the HTTP client: " + httpError(rc, nullptr).text());
  return c;
}

Result<std::unique_ptr<HandleSet>> CompletionClient::Impl::acquire() {
  {
    std::lock_guard lock(poolMutex);
    if (!idle.empty()) {
      auto c = std::move(idle.back());
      idle.pop_back();
      return c;
    }
  }
  return makeHandleSet();
}

void CompletionClient::Impl::release(std::unique_ptr<HandleSet> c) {
  // A set that held a large reply keeps its capacity (the body, the parser's buffers): drop
  // it rather than keep that memory for good. Real replies are a few KB.
  if (c->transfer.body.capacity() > kKeptBodyCapacity) return;
  {
    std::lock_guard lock(poolMutex);
    if (idle.size() < kMaxIdle) {
      idle.push_back(std::move(c));
      return;
    }
  }
  // Destroyed outside the lock: closing its connections may take a while.
}

Result<CompletionResult> CompletionClient::Impl::post(const std::string& body) {
  if (!headers) return Error("failed to set up the HTTP client: out of memory");
  auto c = acquire();
  if (!c.ok()) return c.error();
  auto result = exchange(*c.value(), body);
  release(std::move(c).value());
  return result;
}

Result<CompletionResult> CompletionClient::Impl::exchange(HandleSet& c, const std::string& body) {
  CURL* h = c.easy.get();
  CURLM* m = c.multi.get();
  Transfer& t = c.transfer;
  t.reset();
  c.errorBuffer[0] = '\0';
  if (const CURLcode rc =
          setOffset(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      rc != CURLE_OK) {
    return httpError(rc, nullptr);
  }
  if (const CURLcode rc = setPointer(h, CURLOPT_POSTFIELDS, static_cast<const void*>(body.data()));
      rc != CURLE_OK) {
    return httpError(rc, nullptr);
  }

  if (const CURLMcode mc = curl_multi_add_handle(m, h); mc != CURLM_OK) {
    return Error(curl_multi_strerror(mc));
  }
  CURLcode code = CURLE_OK;
  bool done = false;
  std::optional<std::chrono::steady_clock::time_point> graceEnd;
  for (;;) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(m, h);
      return Error(curl_multi_strerror(mc));
    }
    int queued = 0;
    while (const CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        code = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    int waitMs = 1000;  // curl shortens the wait to its own timers
    if (t.valueComplete) {
      const auto now = std::chrono::steady_clock::now();
      if (!graceEnd) graceEnd = now + kTailGrace;
      if (now >= *graceEnd) break;  // the rest is not coming soon: stop reading it
      waitMs =
          static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*graceEnd - now).count());
    }
    if (const CURLMcode pc = curl_multi_poll(m, nullptr, 0, waitMs, nullptr); pc != CURLM_OK) {
      curl_multi_remove_handle(m, h);
      return Error(curl_multi_strerror(pc));
    }
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Removing an unfinished transfer closes its connection; a finished one stays cached.
  curl_multi_remove_handle(m, h);

  if (t.stop != Transfer::Stop::kNone) {
    const Error cause(t.stop == Transfer::Stop::kOutOfMemory
                          ? std::string("out of memory")
                          : "reply body larger than " + std::to_string(kMaxCompletionReplyBytes) +
                                " bytes");
    return Error::wrap(t.path == Transfer::Path::kSuccess ? "invalid json response: "
                                                          : "failed to read from body: ",
                       cause);
  }
  if (t.valueComplete) {
    auto decoded = c.decoder.decodeResultValue(std::string_view(t.body).substr(t.scanner.begin()));
    if (!decoded.ok()) return Error::wrap("invalid json response: ", decoded.error());
    return decoded;
  }
  if (status == 0) return httpError(code != CURLE_OK ? code : CURLE_RECV_ERROR, c.errorBuffer);
  if (status >= 200 && status <= 299) {
    if (code != CURLE_OK) {
      return Error::wrap("invalid json response: ", httpError(code, c.errorBuffer));
    }
    t.scanner.finish();
    if (t.scanner.state() != JsonValueScanner::State::kComplete) {
      return Error::wrap("invalid json response: ",
                         Error(t.scanner.empty() ? "EOF" : "unexpected EOF"));
    }
    auto decoded = c.decoder.decodeResultValue(
        std::string_view(t.body).substr(t.scanner.begin(), t.scanner.end() - t.scanner.begin()));
    if (!decoded.ok()) return Error::wrap("invalid json response: ", decoded.error());
    return decoded;
  }
  if (code != CURLE_OK) {
    return Error::wrap("failed to read from body: ", httpError(code, c.errorBuffer));
  }
  CompletionServiceError failure;
  if (auto envelope = c.decoder.decodeServiceError(t.body)) {
    failure = std::move(*envelope);
  } else {
    failure.type = "Unexpected";
    failure.message = std::move(t.body);  // and its capacity with it
  }
  failure.status = status;
  failure.type = redact(std::move(failure.type));
  failure.message = redact(std::move(failure.message));
  return failure.toError();
}

bool isUsableBaseUrl(const std::string& baseUrl) {
  CURLU* url = curl_url();
  if (url == nullptr) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  const bool parsed = curl_url_set(url, CURLUPART_URL, baseUrl.c_str(), 0) == CURLUE_OK &&
                      curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                      curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  const bool usable = parsed &&
                      (std::string_view(scheme) == "http" || std::string_view(scheme) == "https") &&
                      host[0] != '\0';
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(url);
  return usable;
}

CompletionClient::CompletionClient(std::string key, std::string baseUrl,
                                   std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>(std::move(key), baseUrl, timeout)) {}

CompletionClient::~CompletionClient() = default;
CompletionClient::CompletionClient(CompletionClient&&) noexcept = default;
CompletionClient& CompletionClient::operator=(CompletionClient&&) noexcept = default;

Result<CompletionResult> CompletionClient::complete(const CompletionParams& params) const {
  auto body = encodeCompletionRequest(params);
  if (!body.ok()) return Error::wrap("failed encoding json: ", body.error());
  return impl_->post(body.value());
}

}  // namespace replybot

// The engine and the handle pool.
//
// Every call is a run on the client's loop (completeOnLoop): it prepares its easy handle on the
// loop thread, hands it to the client's TransferEngine and awaits it, and the engine drives all
// transfers in flight on one multi handle, whose connection cache, certificate store and HTTP/2
// connections all calls share: over HTTP/1.1 a burst keeps the connections it opened for one
// that follows soon after. The run then decodes the reply there.
//
// An easy handle, with its error buffer, body and decoder (a HandleSet), is used by one call
// at a time: a call takes one from the free list, or makes a new one, and gives it back; all of
// it on the loop thread, so without a lock. Everything else in Impl is fixed at construction.
// Calls in flight are not capped here (the engine queues what the host's connections cannot take
// yet); at most kMaxIdle HandleSets are kept afterwards. They hold no connection (the multi handle
// does), so few suffice. The share handle keeps TLS sessions across easy handles, so a new
// connection resumes its session instead of a full handshake; curl locks it through
// shareLock/shareUnlock.
//
// A success reply is done as soon as its first JSON value is, and a server may then go quiet
// without ending the body. Once the value is whole the body callback asks the engine to cut
// the transfer kTailGrace later; replies that end normally finish before and keep their
// connection.
//
// Descriptors: connections are opened with SOCK_CLOEXEC through CURLOPT_OPENSOCKETFUNCTION.
// libcurl 7.88 also makes socket pairs of its own without close-on-exec (the multi handle's
// wake-up pair, one per threaded DNS lookup), and offers no hook to open them otherwise.
// No child sees them all the same: every child is spawned with all descriptors above 2 closed.
// (Marking them after the fact by scanning /proc/self/fd cost a tenth of the daemon's CPU in
// bursts, with thousands of descriptors open, and still left a window.)
#include "completion/completion_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "completion/completion_codec.h"
#include "completion/transfer_engine.h"

namespace replybot {
namespace {

constexpr std::size_t kMaxIdle = 4;
// The most body capacity a pooled HandleSet may keep.
constexpr std::size_t kKeptBodyCapacity = 64 * 1024;
// How long a call waits for the rest of a success body once its JSON value is whole.
constexpr std::chrono::milliseconds kTailGrace{20};
// Idle connections older than this are closed rather than reused.
constexpr long kMaxConnectionAgeSeconds = 30;
// How long the certificate store, loaded once per multi handle, is reused.
constexpr long kCaCacheSeconds = 24 * 60 * 60;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ShareDeleter {
  void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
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

bool isHttps(std::string_view url) {
  constexpr std::string_view kScheme = "https:";
  return url.size() >= kScheme.size() &&
         strncasecmp(url.data(), kScheme.data(), kScheme.size()) == 0;
}

// "30 s", or "400 ms" for a limit that is not whole seconds.
std::string limitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Per-call state, reached from curl's callbacks while the transfer runs, read by the call's
// run once the engine has let it go.
struct Transfer {
  enum class Path { kUnknown, kSuccess, kFailure };
  // Why the body callback stopped the transfer.
  enum class Stop { kNone, kTooLarge, kOverBudget, kOutOfMemory };

  explicit Transfer(MemoryBudget* budget) : share(budget) {}

  CURL* easy = nullptr;
  TransferEngine* engine = nullptr;
  EngineTransfer* call = nullptr;  // the call in flight
  Path path = Path::kUnknown;
  Stop stop = Stop::kNone;
  std::string body;   // success: the bytes up to the end of the value; failure: all of them
  BudgetShare share;  // covers `body`; released when the call ends
  JsonValueScanner scanner;
  bool valueComplete = false;

  void reset() {
    path = Path::kUnknown;
    stop = Stop::kNone;
    body.clear();
    share.release();
    scanner = JsonValueScanner();
    valueComplete = false;
  }

  // Why the body could not be read whole, as the cause of the call's error.
  Error stopCause() const {
    switch (stop) {
      case Stop::kOutOfMemory: return Error("out of memory");
      case Stop::kOverBudget: return share.exhausted();
      default:
        return Error("reply body larger than " + std::to_string(kMaxCompletionReplyBytes) +
                     " bytes");
    }
  }
};

// Stores what the body callback keeps, within kMaxCompletionReplyBytes and the budget.
// Returning anything but `bytes` makes curl end the transfer (and close its connection).
size_t keep(Transfer& t, const char* data, size_t bytes) {
  if (bytes > kMaxCompletionReplyBytes - t.body.size()) {
    t.stop = Transfer::Stop::kTooLarge;
    return 0;
  }
  if (!t.share.cover(t.body.size() + bytes)) {
    t.stop = Transfer::Stop::kOverBudget;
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
    if (t.valueComplete) t.engine->cutAt(*t.call, TransferEngine::Clock::now() + kTailGrace);
    return nmemb;
  } catch (const std::bad_alloc&) {
    t.stop = Transfer::Stop::kOutOfMemory;
    return 0;
  }
}

// One pool entry: used by one call at a time.
struct HandleSet {
  explicit HandleSet(MemoryBudget* budget) : transfer(budget) {}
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
  MemoryBudget* budget;
  std::optional<std::string> caFile;
  std::optional<std::string> caDir;
  SlistPtr headers;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareMutexes;
  SharePtr share;  // may be null: sharing is an optimisation only

  std::vector<std::unique_ptr<HandleSet>> idle;

  // Destroyed before the handles and the share it runs them with.
  TransferEngine engine;

  Impl(EventLoop& loop, std::string k, const std::string& baseUrl, std::chrono::milliseconds t,
       MemoryBudget* b);

  std::string redact(std::string text) const;
  Error httpError(CURLcode code, const char* errorBuffer) const;
  Result<std::unique_ptr<HandleSet>> acquire();
  void release(std::unique_ptr<HandleSet> c);
  Result<std::unique_ptr<HandleSet>> makeHandleSet();
  // The request's body, or why no request can be made: the encoder's error, or headers that
  // could not be set up.
  Result<std::string> requestBody(const CompletionParams& params) const;
  // Either side of a call's transfer: `c` made ready to send `body` (which must outlive the
  // transfer) as `call`, and the call's result once `call` is over.
  Status prepare(HandleSet& c, const std::string& body, EngineTransfer& call);
  Result<CompletionResult> conclude(HandleSet& c, const EngineTransfer& call);
  Result<CompletionResult> outcome(HandleSet& c, const EngineTransfer& call);
  Result<CompletionResult> decodeSuccess(HandleSet& c);
  Error serviceError(HandleSet& c, long status) const;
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

CompletionClient::Impl::Impl(EventLoop& loop, std::string k, const std::string& baseUrl,
                             std::chrono::milliseconds t, MemoryBudget* b)
    : key(std::move(k)),
      url(baseUrl + "/engines/davinci/completions"),
      timeout(t),
      budget(b),
      caFile(envSetting("SSL_CERT_FILE")),
      caDir(envSetting("SSL_CERT_DIR")),
      engine(loop, isHttps(url), t) {
  // Failures here (out of memory) surface from the first call, which checks `headers`.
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
  auto c = std::make_unique<HandleSet>(budget);
  c->easy.reset(curl_easy_init());
  if (!c->easy) return Error("failed to set up the HTTP client: out of memory");
  CURL* h = c->easy.get();
  c->transfer.easy = h;
  c->transfer.engine = &engine;
  CURLcode rc = CURLE_OK;
  const auto set = [&rc](CURLcode r) {
    if (rc == CURLE_OK) rc = r;
  };
  set(setPointer(h, CURLOPT_ERRORBUFFER, c->errorBuffer));
  set(setText(h, CURLOPT_URL, url.c_str()));
  set(setText(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(setLong(h, CURLOPT_POST, 1L));
  set(setPointer(h, CURLOPT_HTTPHEADER, headers.get()));
  set(setLong(h, CURLOPT_NOSIGNAL, 1L));
  // curl's receive buffer, 16 KB by default, lives as long as the handle set, and every call in
  // flight has a set of its own; replies are a few KB.
  set(setLong(h, CURLOPT_BUFFERSIZE, 4096L));
  // Over HTTP/2 curl sends the body through its upload buffer, 64 KB by default and allocated
  // for every call in flight, of which three pages were resident each; 16 KB is curl's least.
  set(setLong(h, CURLOPT_UPLOAD_BUFFERSIZE, 16384L));
  set(setLong(h, CURLOPT_FOLLOWLOCATION, 0L));
  set(setWriteFunction(h, onBody));
  set(setPointer(h, CURLOPT_WRITEDATA, &c->transfer));
  set(setOpenSocketFunction(h, openSocket));
  // The HTTP version, PIPEWAIT and the time limit left are set by the engine as it hands the
  // transfer to curl.
  set(setLong(h, CURLOPT_MAXAGE_CONN, kMaxConnectionAgeSeconds));
  set(setLong(h, CURLOPT_CA_CACHE_TIMEOUT, kCaCacheSeconds));
  if (caFile) set(setText(h, CURLOPT_CAINFO, caFile->c_str()));
  if (caDir) set(setText(h, CURLOPT_CAPATH, caDir->c_str()));
  if (share) set(setPointer(h, CURLOPT_SHARE, share.get()));
  if (rc != CURLE_OK)
    return Error("failed to set up the HTTP client: " + httpError(rc, nullptr).text());
  return c;
}

Result<std::unique_ptr<HandleSet>> CompletionClient::Impl::acquire() {
  if (!idle.empty()) {
    auto c = std::move(idle.back());
    idle.pop_back();
    return c;
  }
  return makeHandleSet();
}

void CompletionClient::Impl::release(std::unique_ptr<HandleSet> c) {
  // A set that held a large reply keeps its capacity (the body, the parser's buffers): drop
  // it rather than keep that memory for good. Real replies are a few KB.
  if (c->transfer.body.capacity() > kKeptBodyCapacity) return;
  if (idle.size() < kMaxIdle) idle.push_back(std::move(c));
}

Result<std::string> CompletionClient::Impl::requestBody(const CompletionParams& params) const {
  auto body = encodeCompletionRequest(params);
  if (!body.ok()) return Error::wrap("failed encoding json: ", body.error());
  if (!headers) return Error("failed to set up the HTTP client: out of memory");
  return body;
}

Status CompletionClient::Impl::prepare(HandleSet& c, const std::string& body,
                                       EngineTransfer& call) {
  CURL* h = c.easy.get();
  c.transfer.reset();
  c.errorBuffer[0] = '\0';
  CURLcode rc = setOffset(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  if (rc == CURLE_OK) rc = setPointer(h, CURLOPT_POSTFIELDS, static_cast<const void*>(body.data()));
  if (rc != CURLE_OK) return httpError(rc, nullptr);
  c.transfer.call = &call;
  return {};
}

Result<CompletionResult> CompletionClient::Impl::conclude(HandleSet& c,
                                                          const EngineTransfer& call) {
  auto result = outcome(c, call);
  c.transfer.share.release();
  return result;
}

// Every call ends here, once. The body's fate decides first: a body the callback stopped, or
// one curl could not finish, fails with the prefix of its path; a success value is decoded
// whether or not the rest of the body came; a failure body read whole is the service's error.
Result<CompletionResult> CompletionClient::Impl::outcome(HandleSet& c, const EngineTransfer& call) {
  const Transfer& t = c.transfer;
  if (!call.engineFailure.empty()) return Error(call.engineFailure);
  // curl's text would name whatever stage the wait was in ("Failed to resolve host ... after
  // 0 ms", "SSL connection timeout"), not that the limit ended a call that never got to send.
  if (call.waitedForConnection) {
    return Error("timed out: the " + limitText(timeout) + " limit ended the call after it waited " +
                 std::to_string(call.waitedForConnection->count()) + " ms for a connection");
  }
  const CURLcode code = call.result;
  long status = 0;
  curl_easy_getinfo(c.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  const bool success = status >= 200 && status <= 299;
  const std::string_view prefix =
      success ? "invalid json response: " : "failed to read from body: ";
  if (t.stop != Transfer::Stop::kNone) return Error::wrap(prefix, t.stopCause());
  if (!t.valueComplete && code != CURLE_OK) {
    Error cause = httpError(code, c.errorBuffer);
    // curl counts only its own part of the limit: the rest went waiting for a connection.
    if (code == CURLE_OPERATION_TIMEDOUT && call.queued.count() > 0) {
      cause = Error(cause.text() + ", after waiting " + std::to_string(call.queued.count()) +
                    " ms for a connection");
    }
    return status == 0 ? cause : Error::wrap(prefix, cause);
  }
  if (status == 0) return httpError(CURLE_RECV_ERROR, c.errorBuffer);
  if (success) return decodeSuccess(c);
  return serviceError(c, status);
}

Result<CompletionResult> CompletionClient::Impl::decodeSuccess(HandleSet& c) {
  Transfer& t = c.transfer;
  t.scanner.finish();
  Result<CompletionResult> decoded =
      t.scanner.state() != JsonValueScanner::State::kComplete
          ? Error(t.scanner.empty() ? "EOF" : "unexpected EOF")
          : c.decoder.decodeResultValue(std::string_view(t.body).substr(
                t.scanner.begin(), t.scanner.end() - t.scanner.begin()));
  if (!decoded.ok()) return Error::wrap("invalid json response: ", decoded.error());
  return decoded;
}

Error CompletionClient::Impl::serviceError(HandleSet& c, long status) const {
  CompletionServiceError failure;
  if (auto envelope = c.decoder.decodeServiceError(c.transfer.body)) {
    failure = std::move(*envelope);
  } else {
    failure.type = "Unexpected";
    failure.message = std::move(c.transfer.body);  // and its capacity with it
  }
  failure.status = status;
  failure.type = redact(std::move(failure.type));
  failure.message = redact(std::move(failure.message));
  return failure.toError();
}

BaseUrlFault baseUrlFault(const std::string& baseUrl) {
  CURLU* url = curl_url();
  if (url == nullptr) return BaseUrlFault::kNotUsable;
  char* scheme = nullptr;
  char* host = nullptr;
  const CURLUcode set = curl_url_set(url, CURLUPART_URL, baseUrl.c_str(), 0);
  const bool parsed = set == CURLUE_OK &&
                      curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                      curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  const bool usable = parsed &&
                      (std::string_view(scheme) == "http" || std::string_view(scheme) == "https") &&
                      host[0] != '\0';
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(url);
  if (usable) return BaseUrlFault::kNone;
  return set == CURLUE_BAD_PORT_NUMBER ? BaseUrlFault::kBadPort : BaseUrlFault::kNotUsable;
}

CompletionClient::CompletionClient(EventLoop& loop, std::string key, std::string baseUrl,
                                   std::chrono::milliseconds timeout, MemoryBudget* budget)
    : impl_(std::make_unique<Impl>(loop, std::move(key), baseUrl, timeout, budget)) {}

CompletionClient::~CompletionClient() = default;
CompletionClient::CompletionClient(CompletionClient&&) noexcept = default;
CompletionClient& CompletionClient::operator=(CompletionClient&&) noexcept = default;

// The frame's order is the way out when the run is destroyed mid-transfer, in reverse: the awaiter
// takes the transfer off the engine, then the handle set goes (not back to the pool: its handle was
// cut off mid-exchange), and the body it was sending last.
ValueTask<CompletionResult> CompletionClient::completeOnLoop(CompletionParams params) const {
  Impl& impl = *impl_;
  const auto body = impl.requestBody(params);
  if (!body.ok()) co_return body.error();
  auto c = impl.acquire();
  if (!c.ok()) co_return c.error();
  HandleSet& set = *c.value();
  EngineTransfer call(set.easy.get());
  Result<CompletionResult> result = Error("");
  if (auto ready = impl.prepare(set, body.value(), call); !ready.ok()) {
    result = ready.error();
  } else {
    co_await impl.engine.transfer(call);
    result = impl.conclude(set, call);
  }
  impl.release(std::move(c).value());
  co_return std::move(result);
}

}  // namespace replybot

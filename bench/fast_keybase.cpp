// A minimal stand-in `keybase` client for the end-to-end benchmark: statically linked, no
// JSON, no stdio, a handful of system calls per run, so that the cost the bench measures is
// the daemon's and not the stand-in's. (The recording stand-in of the tests, which decodes
// every request and lists its descriptors, costs about as much as the daemon itself.)
//
// FAKE_KEYBASE_DIR names its folder ($DIR), laid out like the recording stand-in's for the
// files both read, so the same fixture writer scripts either:
//   status -j            copies $DIR/status.out to stdout.
//   chat api-listen      copies the FIFO $DIR/listen.fifo to stdout until its writer closes.
//   chat api -m <json>   copies $DIR/api/<Method>.out to stdout ({"result":{}} without one);
//                        <Method> is the string after "Method":" in the request, taken as is.
// Every run first appends one line to $DIR/calls.log with a single O_APPEND write, so lines
// of concurrent runs never mix: "status", "listen" or "api <request>" (line feeds in the
// request written as spaces). Anything else: exit 2 with nothing written.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

constexpr char kDefaultReply[] = "{\"result\":{}}\n";

bool same(const char* a, const char* b) {
  return std::strcmp(a, b) == 0;
}

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Copies `fd` to stdout until its end; false if either side fails.
bool copyOut(int fd) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0 || !writeAll(1, buf, static_cast<std::size_t>(n))) return false;
  }
}

// `dir` + "/" + `name`, bounded: a longer path is cut and then simply not found.
struct Path {
  char text[4096];
  Path(const char* dir, const char* a, const char* b = "", const char* c = "") {
    text[0] = '\0';
    for (const char* part : {dir, "/", a, b, c}) {
      std::strncat(text, part, sizeof text - std::strlen(text) - 1);
    }
  }
};

int copyFile(const Path& path, const char* fallback) {
  const int fd = open(path.text, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return writeAll(1, fallback, std::strlen(fallback)) ? 0 : 1;
  const bool ok = copyOut(fd);
  close(fd);
  return ok ? 0 : 1;
}

void record(const char* dir, const char* kind, const char* request) {
  const std::size_t kindLen = std::strlen(kind);
  const std::size_t reqLen = request != nullptr ? std::strlen(request) : 0;
  char* line = static_cast<char*>(std::malloc(kindLen + reqLen + 2));
  if (line == nullptr) std::exit(1);
  std::memcpy(line, kind, kindLen);
  std::size_t n = kindLen;
  if (request != nullptr) {
    line[n++] = ' ';
    for (std::size_t i = 0; i < reqLen; ++i) line[n++] = request[i] == '\n' ? ' ' : request[i];
  }
  line[n++] = '\n';
  const Path log(dir, "calls.log");
  const int fd = open(log.text, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || !writeAll(fd, line, n)) std::exit(1);
  close(fd);
  std::free(line);
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("FAKE_KEYBASE_DIR");
  if (dir == nullptr || *dir == '\0') return 2;
  if (argc == 3 && same(argv[1], "status") && same(argv[2], "-j")) {
    record(dir, "status", nullptr);
    return copyFile(Path(dir, "status.out"), "");
  }
  if (argc == 3 && same(argv[1], "chat") && same(argv[2], "api-listen")) {
    record(dir, "listen", nullptr);
    const int fd = open(Path(dir, "listen.fifo").text, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    return copyOut(fd) ? 0 : 1;
  }
  if (argc == 5 && same(argv[1], "chat") && same(argv[2], "api") && same(argv[3], "-m")) {
    record(dir, "api", argv[4]);
    constexpr char kKey[] = "\"Method\":\"";
    const char* method = std::strstr(argv[4], kKey);
    if (method == nullptr) return writeAll(1, kDefaultReply, sizeof kDefaultReply - 1) ? 0 : 1;
    method += sizeof kKey - 1;
    char name[256];
    std::size_t n = 0;
    while (method[n] != '"' && method[n] != '\0' && method[n] != '/' && n + 1 < sizeof name) {
      name[n] = method[n];
      ++n;
    }
    name[n] = '\0';
    return copyFile(Path(dir, "api/", name, ".out"), kDefaultReply);
  }
  return 2;
}

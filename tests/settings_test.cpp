// The two settings from a made-up environment and key files in a scratch folder: where the
// key comes from, what is trimmed, what is refused (and that no refusal shows the key), and
// which base addresses pass.
#include "settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "completion/completion_client.h"

namespace replybot {
namespace {

namespace fs = std::filesystem;

Environment environmentOf(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](std::string_view name) {
    const auto it = variables.find(std::string(name));
    return it == variables.end() ? std::string() : it->second;
  };
}

class ScratchFolder {
 public:
  ScratchFolder() {
    char folder[] = "/tmp/replybot-settings-XXXXXX";
    EXPECT_NE(mkdtemp(folder), nullptr);
    root_ = folder;
  }
  ~ScratchFolder() { fs::remove_all(root_); }
  std::string write(const std::string& name, const std::string& contents) const {
    std::ofstream(root_ + "/" + name, std::ios::binary) << contents;
    return root_ + "/" + name;
  }
  const std::string& path() const { return root_; }

 private:
  std::string root_;
};

TEST(SettingsTest, KeyIsTrimmedAndRefusedWhenItCouldBreakItsHeader) {
  ScratchFolder tmp;
  const std::string fifo = tmp.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::optional<std::string> key;  // nullopt: refused
    std::string errorHas;            // part of the refusal's text
  } cases[] = {
      {"from the environment", {{"OPENAI_API_KEY", "sk-ENV"}}, "sk-ENV"},
      {"environment trimmed", {{"OPENAI_API_KEY", " \tsk-ENV\r\n"}}, "sk-ENV"},
      {"environment before the file",
       {{"OPENAI_API_KEY", "sk-ENV"}, {"OPENAI_API_KEY_FILE", tmp.write("a", "sk-FILE")}},
       "sk-ENV"},
      {"blank environment falls back to the file",
       {{"OPENAI_API_KEY", "  "}, {"OPENAI_API_KEY_FILE", tmp.write("b", "sk-FILE\n")}},
       "sk-FILE"},
      {"file with two line ends",
       {{"OPENAI_API_KEY_FILE", tmp.write("c", "sk-FILE\r\n\r\n")}},
       "sk-FILE"},
      {"file with white space around",
       {{"OPENAI_API_KEY_FILE", tmp.write("d", "\t sk-FILE \n")}},
       "sk-FILE"},
      {"header injection from the file",
       {{"OPENAI_API_KEY_FILE", tmp.write("e", "sk-FILEKEY\nX-Injected: yes")}},
       std::nullopt,
       "OPENAI_API_KEY_FILE"},
      {"header injection from the environment",
       {{"OPENAI_API_KEY", "sk-FILEKEY\r\nX-Injected: yes"}},
       std::nullopt,
       "OPENAI_API_KEY"},
      {"blank inside", {{"OPENAI_API_KEY", "sk-FILE KEY"}}, std::nullopt, "OPENAI_API_KEY"},
      {"DEL inside", {{"OPENAI_API_KEY", "sk-FILE\x7FKEY"}}, std::nullopt, "OPENAI_API_KEY"},
      {"NUL inside the file",
       {{"OPENAI_API_KEY_FILE", tmp.write("f", std::string("sk-FILE\0KEY", 11))}},
       std::nullopt,
       "OPENAI_API_KEY_FILE"},
      {"no setting at all",
       {},
       std::nullopt,
       "no completion key: set OPENAI_API_KEY, or OPENAI_API_KEY_FILE to a file holding it"},
      {"file missing",
       {{"OPENAI_API_KEY_FILE", tmp.path() + "/none"}},
       std::nullopt,
       "cannot read OPENAI_API_KEY_FILE " + tmp.path() + "/none: No such file or directory"},
      {"file empty", {{"OPENAI_API_KEY_FILE", tmp.write("g", "")}}, std::nullopt, "holds no key"},
      {"file only white space",
       {{"OPENAI_API_KEY_FILE", tmp.write("h", " \n\n")}},
       std::nullopt,
       "holds no key"},
      // Refused at once: opening or reading either would wait for a writer for ever.
      {"file a FIFO nobody writes",
       {{"OPENAI_API_KEY_FILE", fifo}},
       std::nullopt,
       "OPENAI_API_KEY_FILE " + fifo + " is not a regular file"},
      {"file a folder",
       {{"OPENAI_API_KEY_FILE", tmp.path()}},
       std::nullopt,
       "OPENAI_API_KEY_FILE " + tmp.path() + " is not a regular file"},
      {"file a device",
       {{"OPENAI_API_KEY_FILE", "/dev/zero"}},
       std::nullopt,
       "OPENAI_API_KEY_FILE /dev/zero is not a regular file"},
      {"file too large",
       {{"OPENAI_API_KEY_FILE", tmp.write("i", std::string(kMaxKeyFileBytes + 1, 'k'))}},
       std::nullopt,
       "more than 65536 bytes"},
  };
  for (const auto& c : cases) {
    const auto key = readCompletionKey(environmentOf(c.env));
    if (c.key) {
      ASSERT_TRUE(key.ok()) << c.name << ": " << key.error().text();
      EXPECT_EQ(key.value(), *c.key) << c.name;
      continue;
    }
    ASSERT_FALSE(key.ok()) << c.name << ": took " << ::testing::PrintToString(key.value());
    const std::string& text = key.error().text();
    EXPECT_NE(text.find(c.errorHas), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(text.find("sk-FILE"), std::string::npos) << c.name << ": names the key: " << text;
    EXPECT_EQ(text.find("Injected"), std::string::npos) << c.name << ": " << text;
  }
}

TEST(SettingsTest, BaseAddressMustBeAnHttpUrlWithAHost) {
  const std::string notUrl = "OPENAI_BASE_URL is not an absolute http or https URL with a host: ";
  const std::string badPort = "OPENAI_BASE_URL has a port that is not a number from 0 to 65535: ";
  struct Case {
    std::optional<std::string> setting;
    std::string baseUrl;  // when taken
    std::string error;    // when refused
  } cases[] = {
      {std::nullopt, std::string(kDefaultCompletionBaseUrl)},
      {"", std::string(kDefaultCompletionBaseUrl)},
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1"},
      {"https://[::1]/v1", "https://[::1]/v1"},
      {"not a url", "", notUrl + "\"not a url\""},
      {"ftp://x/v1", "", notUrl + "\"ftp://x/v1\""},
      {"http://", "", notUrl + "\"http://\""},
      {"http://127.0.0.1:99999/v1", "", badPort + "\"http://127.0.0.1:99999/v1\""},
      {"https://localhost:-1/v1", "", badPort + "\"https://localhost:-1/v1\""},
      // curl reads these three without a complaint, and then every request fails or goes
      // elsewhere: no host (curl makes "v1" the host), a query (the path would follow it), a
      // fragment (never sent, and the path would be part of it).
      {"http:///v1", "", notUrl + "\"http:///v1\""},
      {"http://:8080/v1", "", notUrl + "\"http://:8080/v1\""},
      {"http://user@/v1", "", notUrl + "\"http://***@/v1\""},
      {"https://ai.example/v1?api-version=2", "",
       "OPENAI_BASE_URL has a query, which would stand in front of "
       "/engines/davinci/completions: \"https://ai.example/v1?api-version=2\""},
      {"http://ai.example/v1#frag", "",
       "OPENAI_BASE_URL has a fragment, which is never sent and would cut off "
       "/engines/davinci/completions: \"http://ai.example/v1#frag\""},
      {"http://ai.example?x", "",
       "OPENAI_BASE_URL has a query, which would stand in front of "
       "/engines/davinci/completions: \"http://ai.example?x\""},
      {"http://user:pw@ai.example/v1", "http://user:pw@ai.example/v1"},
      {"http://[::1]:8080/v1/", "http://[::1]:8080/v1/"},  // taken, with a notice
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    if (c.setting) env["OPENAI_BASE_URL"] = *c.setting;
    const auto baseUrl = readBaseUrl(environmentOf(env));
    const std::string shown = c.setting.value_or("<unset>");
    if (c.error.empty()) {
      ASSERT_TRUE(baseUrl.ok()) << shown << ": " << baseUrl.error().text();
      EXPECT_EQ(baseUrl.value(), c.baseUrl) << shown;
    } else {
      ASSERT_FALSE(baseUrl.ok()) << shown;
      EXPECT_EQ(baseUrl.error().text(), c.error) << shown;
    }
  }
}

TEST(SettingsTest, LikelySlipsAreToldButTaken) {
  struct Case {
    std::optional<std::string> setting;
    std::optional<std::string> notice;
  } cases[] = {
      {std::nullopt,
       "OPENAI_BASE_URL is not set: using the default address, https://api.openai.com/v1"},
      {"", "OPENAI_BASE_URL is not set: using the default address, https://api.openai.com/v1"},
      {"http://localai.example:8080/v1/",
       "OPENAI_BASE_URL ends in \"/\": requests go to "
       "\"http://localai.example:8080/v1//engines/davinci/completions\""},
      {"http://localai.example:8080/v1", std::nullopt},
      {"http://localai.example:8080", std::nullopt},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    if (c.setting) env["OPENAI_BASE_URL"] = *c.setting;
    EXPECT_EQ(baseUrlNotice(environmentOf(env)), c.notice) << c.setting.value_or("<unset>");
    EXPECT_TRUE(readBaseUrl(environmentOf(env)).ok()) << c.setting.value_or("<unset>");
  }
}

// A base address may carry a user and a password; no line that quotes it shows them.
TEST(SettingsTest, NoLineShowsTheBaseAddressPassword) {
  const std::string settings[] = {
      "http://bob:hunter2@127.0.0.1:99999/v1",     // refused: the port
      "ftp://bob:hunter2@ai.example/v1",           // refused: the scheme
      "http://bob:hunter2@/v1",                    // refused: no host
      "http://bob:hunter2@ai.example/v1?x=1",      // refused: a query
      "http://bob:hunter2@ai.example/v1#f",        // refused: a fragment
      "http://bob:hunter2@ai.example/v1/",         // taken, with a notice
      "https://bob:hunter2@[::1]:8443/v1/",        // taken, with a notice
      "http://bob:p%40ss@hunter2@ai.example/v1/",  // an @ in the password
  };
  for (const auto& setting : settings) {
    const auto env = environmentOf({{"OPENAI_BASE_URL", setting}});
    const auto baseUrl = readBaseUrl(env);
    const std::string line =
        baseUrl.ok() ? baseUrlNotice(env).value_or("") : baseUrl.error().text();
    ASSERT_FALSE(line.empty()) << setting;
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(line.find("bob"), std::string::npos) << line;
    EXPECT_NE(line.find("://***@"), std::string::npos) << line;
  }
  EXPECT_EQ(withoutCredentials("http://ai.example/v1?a=b@c"), "http://ai.example/v1?a=b@c");
  EXPECT_EQ(withoutCredentials("not a url"), "not a url");
}

}  // namespace
}  // namespace replybot

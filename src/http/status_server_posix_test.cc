#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "http/status_server.h"

namespace dravel {
namespace {

// A blocking test client on 127.0.0.1. Every read has a generous deadline so
// a broken server fails the test instead of hanging it.
class Client {
 public:
  // `from`: the local address to connect from (another loopback address
  // acts as another client).
  explicit Client(int port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The 30 seconds bound a single recv, not a whole reply. When they run out, recv returns -1
    // and fill() reports it like a closed connection.
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The port stays zero, so this bind fixes only the source address and the system picks the
    // port. It has to precede connect, which would otherwise choose the source address itself.
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  // Loops because one send may take only part of the bytes. It gives up quietly on an error, since
  // the server may close while an oversized request is still on its way; MSG_NOSIGNAL makes such a
  // write return an error instead of raising SIGPIPE, which would end the test process.
  void send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  // Reads one response (headers, then Content-Length bytes of body unless the
  // request was HEAD). Returns what arrived; empty when the server closed.
  std::string response(bool head = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::exchange(buf_, "");
    }
    // Counts from the start of buf_ to the end of this reply: with the blank line at offset 60 and
    // a Content-Length of 5 it becomes 60 + 4 + 5 = 69.
    std::size_t want = end + 4;
    // HTTP header names may come in either case, so the search runs on a lowered copy while buf_
    // keeps the reply as received.
    const std::string headers = lower(buf_.substr(0, end));
    const std::size_t cl = headers.find("content-length:");
    if (!head && cl != std::string::npos) {
      // 15 is the length of "content-length:"; stoul skips the space after it and stops at the
      // line break.
      want += std::stoul(headers.substr(cl + 15));
    }
    while (buf_.size() < want) {
      if (!fill()) break;
    }
    std::string r = buf_.substr(0, want);
    // Bytes past this reply stay in buf_, where the next call looks before it reads from the
    // socket.
    buf_.erase(0, want);
    return r;
  }

  // True when the server closes the connection within `wait`; data that
  // arrives instead is dropped.
  bool closedWithin(std::chrono::milliseconds wait) {
    // A closed connection counts as readable, so poll wakes for it at once. The recv then tells
    // the cases apart: 0 is end of stream, a negative result an error such as a reset, and a
    // positive count means data.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c[256];
    return ::recv(fd_, c, sizeof c, MSG_DONTWAIT) <= 0;
  }

  // True when the server closed the connection (reads end of stream or reset).
  bool closedByServer() {
    char c;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  // Appends what one recv delivers. False stands for end of stream, an error and the receive
  // timeout alike.
  bool fill() {
    char tmp[4096];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  static std::string lower(std::string s) {
    // The cast to unsigned char matters for bytes above 127: where char is signed they are
    // negative, and tolower is undefined for such values.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// Returns the value of the first header with this name, matched in exact case, or an empty string
// when there is none. The 4 covers the line break before the name and the ": " after it, so the
// value of "Location" starts 4 + 8 = 12 characters past the match.
std::string header(const std::string& response, const std::string& name) {
  const std::size_t p = response.find("\r\n" + name + ": ");
  if (p == std::string::npos) return {};
  const std::size_t start = p + 4 + name.size();
  return response.substr(start, response.find("\r\n", start) - start);
}

std::string body(const std::string& response) {
  const std::size_t p = response.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : response.substr(p + 4);
}

constexpr const char* kPage = "<!DOCTYPE html><title>page</title>";

class StatusServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(kPage); }
  void start(std::string page) {
    server_.reset();
    const Error e = StatusServer::start(
        "127.0.0.1:0", StatusServer::pageHandler([page] { return page; }), &server_,
        [this] { return std::chrono::steady_clock::now() + skew_.load(); });
    ASSERT_TRUE(e.ok()) << e.text();
    ASSERT_GT(server_->port(), 0);
  }
  // Moves the server's clock on, so deadlines pass without waiting for them.
  void advance(std::chrono::steady_clock::duration d) { skew_.store(skew_.load() + d); }

  std::atomic<std::chrono::steady_clock::duration> skew_{};
  std::unique_ptr<StatusServer> server_;
};

TEST_F(StatusServerTest, EveryPathAndMethodGetsThePage) {
  const char* requests[] = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /made/up?q=1&r=%3C HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /submit HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
      "PUT / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "DELETE /x HTTP/1.0\r\n\r\n",
  };
  for (const char* req : requests) {
    Client c(server_->port());
    ASSERT_TRUE(c.connected());
    c.send(req);
    const std::string r = c.response();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200")) << req << "\n" << r;
    EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8") << r;
    EXPECT_EQ(body(r), kPage) << req;
  }
}

TEST_F(StatusServerTest, HandlerGetsTheCleanPathAndChoosesTheReply) {
  server_.reset();
  ASSERT_TRUE(StatusServer::start(
                  "127.0.0.1:0",
                  [](const std::string& path) {
                    if (path == "/only") return HttpReply{200, "text/plain", "path " + path};
                    return HttpReply{404, "text/plain", "no " + path};
                  },
                  &server_)
                  .ok());
  const struct {
    const char* target;
    const char* status;
    const char* body;
  } cases[] = {
      {"/only", "200", "path /only"},   {"/only?x=1", "200", "path /only"},
      {"/%6Fnly", "200", "path /only"}, {"http://host/only", "200", "path /only"},
      {"/other", "404", "no /other"},   {"/only/", "404", "no /only/"},
  };
  for (const auto& c : cases) {
    Client cl(server_->port());
    cl.send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string r = cl.response();
    EXPECT_TRUE(r.starts_with(std::string("HTTP/1.1 ") + c.status)) << c.target << "\n" << r;
    EXPECT_EQ(body(r), c.body) << c.target;
  }
}

// One address may hold only so many connections; another address is still
// served meanwhile.
TEST_F(StatusServerTest, ConnectionsPerClientAddressAreCapped) {
  // The clients must outlive the checks below, because destroying one closes its socket and frees
  // a place under the cap. Holding them by pointer keeps each Client where it is while the vector
  // grows.
  std::vector<std::unique_ptr<Client>> held;
  for (unsigned i = 0; i < kPerClientConnections; ++i) {
    held.push_back(std::make_unique<Client>(server_->port(), "127.0.0.1"));
    ASSERT_TRUE(held.back()->connected());
  }
  // Each held connection has been taken in once a request on it is answered.
  held.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(held.back()->response().starts_with("HTTP/1.1 200"));

  Client refused(server_->port(), "127.0.0.1");
  ASSERT_TRUE(refused.connected());  // the kernel accepts; the server then closes
  refused.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // The connection over the cap gets no error reply, just a close, so nothing arrives.
  EXPECT_EQ(refused.response(), "");

  // Connects to the same server from a second loopback address, which has a count of its own,
  // while the first address is still at its cap.
  Client other(server_->port(), "127.0.0.2");
  ASSERT_TRUE(other.connected());
  other.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(other.response().starts_with("HTTP/1.1 200"));
}

// Addresses of one /24 together may hold only so many connections; an
// address of another network is still served meanwhile.
TEST_F(StatusServerTest, ConnectionsPerClientNetworkAreCapped) {
  static_assert(kPerNetworkConnections % kPerClientConnections == 0);
  std::vector<std::unique_ptr<Client>> held;
  for (unsigned a = 1; a <= kPerNetworkConnections / kPerClientConnections; ++a) {
    const std::string from = "127.0.7." + std::to_string(a);
    for (unsigned i = 0; i < kPerClientConnections; ++i) {
      held.push_back(std::make_unique<Client>(server_->port(), from.c_str()));
      ASSERT_TRUE(held.back()->connected());
    }
    held.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(held.back()->response().starts_with("HTTP/1.1 200")) << from;
  }

  Client refused(server_->port(), "127.0.7.200");
  ASSERT_TRUE(refused.connected());  // the kernel accepts; the server then closes
  refused.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(refused.response(), "");

  Client other(server_->port(), "127.0.8.1");
  ASSERT_TRUE(other.connected());
  other.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(other.response().starts_with("HTTP/1.1 200"));
}

// A header sent a line at a time never lets the idle limit fire; the header
// deadline closes the connection anyway, and not before it is due. The
// server's clock is moved on; the waits are only for its threads to act.
TEST_F(StatusServerTest, AHeaderThatNeverEndsIsCutOff) {
  Client slow(server_->port());
  ASSERT_TRUE(slow.connected());
  slow.send("GET / HTTP/1.1\r\n");
  {
    // The server takes connections in the order they came and starts each
    // one's deadline as it takes it: once a later one is answered, the slow
    // one's deadline runs.
    Client later(server_->port());
    later.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(later.response().starts_with("HTTP/1.1 200"));
  }
  advance(std::chrono::seconds(kHeaderDeadlineSeconds - 1));
  slow.send("X-Slow: 1\r\n");
  EXPECT_FALSE(slow.closedWithin(std::chrono::milliseconds(600))) << "closed before its deadline";
  advance(std::chrono::seconds(2));
  slow.send("X-Slow: 1\r\n");
  EXPECT_TRUE(slow.closedWithin(std::chrono::seconds(30)));
}

// The fixture's handler answers every path with 200, so a 301 shows that the redirect is decided
// before the handler is asked. The query survives the cleaning, a POST is redirected too, and ".."
// at the root stays at the root.
TEST_F(StatusServerTest, UncleanPathsAreRedirected) {
  const struct {
    const char* request;
    const char* location;
  } cases[] = {
      {"GET //a//b?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", "/a/b?x=1"},
      {"GET /a/./b/../c HTTP/1.1\r\nHost: x\r\n\r\n", "/a/c"},
      {"POST /.. HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "/"},
  };
  for (const auto& c : cases) {
    Client client(server_->port());
    client.send(c.request);
    const std::string r = client.response();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 301")) << r;
    EXPECT_EQ(header(r, "Location"), c.location) << r;
  }
}

TEST_F(StatusServerTest, ConnectionStaysOpenForTheNextRequest) {
  Client c(server_->port());
  // Reusing one Client works because response() takes exactly one reply from the buffer. A server
  // that closed after the first reply would fail the second round.
  for (int i = 0; i < 3; ++i) {
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string r = c.response();
    ASSERT_TRUE(r.starts_with("HTTP/1.1 200")) << i << ": " << r;
    EXPECT_EQ(body(r), kPage);
  }
}

TEST_F(StatusServerTest, HeadGetsHeadersOnly) {
  Client c(server_->port());
  c.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  // A HEAD reply may announce a Content-Length without sending a body; without this flag
  // response() would wait for those bytes until the receive timeout.
  const std::string r = c.response(/*head=*/true);
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200")) << r;
  EXPECT_EQ(body(r), "");
}

TEST_F(StatusServerTest, PlainTextPageIsServedAsText) {
  // Replaces the fixture's server with one whose page has no markup. In UTF-8 this page takes 37
  // bytes for 21 characters, so a length counted in characters would cut the body short.
  start("Статистика: 0 файлов\n");
  Client c(server_->port());
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string r = c.response();
  EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8") << r;
  EXPECT_EQ(body(r), "Статистика: 0 файлов\n");
}

TEST_F(StatusServerTest, GarbageAndOversizedRequestsGetAnErrorOrAClosedConnection) {
  // A request line the server cannot even split stays open until the idle
  // limit; it must not keep others from being answered meanwhile.
  Client stuck(server_->port());
  // The explicit length is needed because the data begins with a zero byte, at which construction
  // from a plain C string would stop.
  stuck.send(std::string("\x00\xff\x01garbage\r\n\r\n", 13));
  const std::string requests[] = {
      "NOT HTTP AT ALL\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n" +
          std::string(2 * 1024 * 1024, 'b'),
  };
  for (const std::string& req : requests) {
    Client c(server_->port());
    c.send(req);
    const std::string r = c.response();
    // An empty reply means the server closed without answering, which is acceptable here. Whatever
    // does arrive must be an HTTP reply other than 200.
    if (!r.empty()) {
      EXPECT_TRUE(r.starts_with("HTTP/1.")) << r.substr(0, 200);
      EXPECT_FALSE(r.starts_with("HTTP/1.1 200")) << r.substr(0, 200);
    }
  }
  // And the server is still there.
  Client after(server_->port());
  after.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(after.response().starts_with("HTTP/1.1 200"));
}

TEST_F(StatusServerTest, ATakenPortIsAnError) {
  std::unique_ptr<StatusServer> second;
  const Error e =
      StatusServer::start("127.0.0.1:" + std::to_string(server_->port()),
                          StatusServer::pageHandler([] { return std::string(); }), &second);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(e.text().find("Address already in use"), std::string::npos) << e.text();
  EXPECT_NE(e.text().find("listen tcp 127.0.0.1:"), std::string::npos) << e.text();
}

// The cases are a missing port, a port that is no number, an octet above 255, an unclosed bracket
// and a port above 65535. The error must quote the address just as it was given.
TEST(StatusServerStartTest, UnusableAddressesAreErrors) {
  const char* addresses[] = {"localhost", "127.0.0.1:notaport", "256.1.1.1:80", "[::1",
                             "127.0.0.1:70000"};
  for (const char* a : addresses) {
    std::unique_ptr<StatusServer> s;
    const Error e =
        StatusServer::start(a, StatusServer::pageHandler([] { return std::string(); }), &s);
    EXPECT_FALSE(e.ok()) << a;
    EXPECT_EQ(s, nullptr) << a;
    EXPECT_TRUE(e.text().starts_with(std::string("listen tcp ") + a)) << e.text();
  }
}

TEST(StatusServerStartTest, StoppingClosesThePort) {
  std::unique_ptr<StatusServer> s;
  ASSERT_TRUE(StatusServer::start("127.0.0.1:0",
                                  StatusServer::pageHandler([] { return std::string("x"); }), &s)
                  .ok());
  // The port has to be read before the reset destroys the server.
  const int port = s->port();
  s.reset();
  Client c(port);
  EXPECT_FALSE(c.connected());
}

}  // namespace
}  // namespace dravel

namespace dravel {
namespace {

// Every interface (an empty host) is reachable over IPv4 loopback whether the
// system listens dual-stack or IPv4 only.
TEST(StatusServerStartTest, EmptyHostListensOnEveryInterface) {
  std::unique_ptr<StatusServer> s;
  const Error e = StatusServer::start(
      ":0", StatusServer::pageHandler([] { return std::string("<p>all"); }), &s);
  ASSERT_TRUE(e.ok()) << e.text();
  Client c(s->port());
  ASSERT_TRUE(c.connected());
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(body(c.response()), "<p>all");
}

TEST(StatusServerStartTest, BracketedIPv6Address) {
  // Binding a throwaway socket to ::1 finds out whether this machine has IPv6 loopback at all;
  // without it the test is skipped, not failed.
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool haveV6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (probe >= 0) ::close(probe);
  if (!haveV6) GTEST_SKIP() << "no IPv6 loopback here";

  std::unique_ptr<StatusServer> s;
  const Error e = StatusServer::start(
      "[::1]:0", StatusServer::pageHandler([] { return std::string("v6"); }), &s);
  ASSERT_TRUE(e.ok()) << e.text();
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Reuses the address from the probe, which already holds ::1, and fills in only the port. Client
  // speaks IPv4 only, hence the bare socket.
  a.sin6_port = htons(static_cast<uint16_t>(s->port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // HTTP/1.0 without a keep-alive header means the connection ends after the reply, which is what
  // lets the read loop below finish at end of stream.
  const std::string req = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[1024];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nv6")) << got;
}

}  // namespace
}  // namespace dravel

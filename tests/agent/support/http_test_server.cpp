// The tests' loopback HTTP server and CONNECT proxy, on plain sockets and OpenSSL.

#include "tests/agent/support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace jorv::testing {

namespace {

// Longest single wait, in milliseconds. The waiting loops look at their stop flag between polls,
// so a destructor that joins an idle thread waits about this long instead of for the next client.
constexpr int kPollMs = 50;

// Binds with port 0, left by the zeroed address, so the kernel picks a free port and getsockname
// reads it back into `port`. The socket already listens on return, so a client may connect before
// the serving thread first accepts.
int listen_on_loopback(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("test server: cannot listen on loopback");
  port = ntohs(addr.sin_port);
  return fd;
}

// The next connection, or -1 once `stop` is set.
int accept_until(int listener, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) > 0) return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  return -1;
}

// True also on hang-up or error, since poll reports those unasked; the caller's next read then
// returns 0 or less and ends its loop. False means only that `stop` was set.
bool readable(int fd, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) > 0) return true;
  }
  return false;
}

// One side of a connection, plain or through TLS.
struct Channel {
  // Neither the descriptor nor the TLS session is owned: copies are free to make, and the serve
  // loops do the closing.
  int fd = -1;
  SSL* ssl = nullptr;
  long read(char* buf, std::size_t n) const {
    return ssl ? SSL_read(ssl, buf, static_cast<int>(n)) : ::read(fd, buf, n);
  }
  bool write_all(std::string_view bytes) const {
    while (!bytes.empty()) {
      // Either call may take fewer bytes than offered, hence the loop. The no-signal flag covers
      // only the plain branch; SSL_write has no such argument and depends on SIGPIPE being
      // ignored.
      const long n = ssl ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                         : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

// The head up to the empty line and as much body as Content-Length announces.
std::string read_request(const Channel& ch, const std::atomic<bool>& stop) {
  std::string text;
  char buf[4096];
  std::size_t want = std::string::npos;
  while (text.size() < want) {
    // Bytes OpenSSL has already decrypted no longer show up in poll on the socket, so they are
    // asked for first. Without this, a TLS record larger than `buf` could leave the loop waiting
    // for data it already holds.
    if (!(ch.ssl && SSL_pending(ch.ssl) > 0) && !readable(ch.fd, stop)) break;
    const long n = ch.read(buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    const auto end = text.find("\r\n\r\n");
    // The total is worked out once, when the empty line first appears; until then `want` is the
    // maximum value and the loop keeps reading. A client that closes early, or a stop, yields the
    // partial text.
    if (end != std::string::npos && want == std::string::npos) {
      std::size_t length = 0;
      if (const auto at = text.find("Content-Length: "); at != std::string::npos && at < end)
        length = std::strtoul(text.c_str() + at + 16, nullptr, 10);
      // For "POST / HTTP/1.1", "Content-Length: 5" and the empty line, `end` is 34, so `want` is
      // 34 + 4 + 5 = 43. With no such header in the head, the request ends at the empty line.
      want = end + 4 + length;
    }
  }
  return text;
}

}  // namespace

HttpTestServer::HttpTestServer(Options options) : options_(std::move(options)) {
  // A client that stops reading early closes the socket under a write; like the agent itself,
  // the test process takes that as an error, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  listener_ = listen_on_loopback(port_);
  // Started last, because serve() uses the listener and the options from its first step.
  thread_ = std::thread([this] { serve(); });
}

HttpTestServer::~HttpTestServer() {
  stop_ = true;
  // Joined before the listener closes, so the thread never polls a descriptor number that has been
  // released or reused.
  thread_.join();
  ::close(listener_);
}

std::string HttpTestServer::base_url(const std::string& host) const {
  return std::string(options_.tls ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
}

std::vector<std::string> HttpTestServer::requests() const {
  std::lock_guard l(mutex_);
  return requests_;
}

void HttpTestServer::serve() {
  SSL_CTX* ctx = nullptr;
  if (options_.tls) {
    ctx = SSL_CTX_new(TLS_server_method());
    BIO* cert = BIO_new_mem_buf(options_.cert.cert_pem.data(), static_cast<int>(options_.cert.cert_pem.size()));
    BIO* key = BIO_new_mem_buf(options_.cert.key_pem.data(), static_cast<int>(options_.cert.key_pem.size()));
    X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx, x);
    SSL_CTX_use_PrivateKey(ctx, k);
    // The context holds its own references to the certificate and key, so the local ones are
    // released here.
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cert);
    BIO_free(key);
  }
  for (int fd; (fd = accept_until(listener_, stop_)) >= 0;) {
    Channel ch{fd, nullptr};
    if (ctx) {
      ch.ssl = SSL_new(ctx);
      SSL_set_fd(ch.ssl, fd);
      // A failed handshake leaves no entry in requests(); the error queue is emptied so that
      // nothing carries over to the next connection on this thread.
      if (SSL_accept(ch.ssl) != 1) {  // a client that refused our certificate
        ERR_clear_error();
        SSL_free(ch.ssl);
        ::close(fd);
        continue;
      }
    }
    const std::string request = read_request(ch, stop_);
    {
      std::lock_guard l(mutex_);
      // Recorded before the reply is sent, so a client that has its answer can count on finding
      // its request here. A connection closed without sending anything adds an empty string.
      requests_.push_back(request);
    }
    // Runs on the server thread with the mutex released, so a handler may call requests() without
    // deadlock.
    const Reply reply = options_.handler(request);
    ch.write_all(reply.bytes);
    if (reply.hold) {
      held_.push_back(fd);
      // SSL_set_fd does not hand over the descriptor, so freeing the session leaves the socket
      // open. It is closed after the accept loop ends.
      if (ch.ssl) SSL_free(ch.ssl);  // no close_notify: the socket stays open, silent
      continue;
    }
    if (ch.ssl) {
      SSL_shutdown(ch.ssl);
      SSL_free(ch.ssl);
    }
    ::shutdown(fd, SHUT_WR);
    // Let the client read everything before the socket goes.
    char drain[512];
    // Closing a TCP socket with unread input can send a reset, which may cost the client the end
    // of the reply. This waits for the client to close, and no other connection is accepted
    // meanwhile.
    while (readable(fd, stop_) && ::read(fd, drain, sizeof drain) > 0) {
    }
    ::close(fd);
  }
  for (int fd : held_) ::close(fd);
  if (ctx) SSL_CTX_free(ctx);
}

ConnectProxy::ConnectProxy(uint16_t target_port) : target_port_(target_port) {
  listener_ = listen_on_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

ConnectProxy::~ConnectProxy() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

std::vector<std::string> ConnectProxy::requests() const {
  std::lock_guard l(mutex_);
  return requests_;
}

// One tunnel at a time: a further client waits in the listen backlog until the current one ends.
// The channels are plain even when TLS runs inside the tunnel, whose bytes pass through unread.
void ConnectProxy::serve() {
  for (int client; (client = accept_until(listener_, stop_)) >= 0;) {
    const std::string head = read_request(Channel{client, nullptr}, stop_);
    {
      std::lock_guard l(mutex_);
      requests_.push_back(head);
    }
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(target_port_);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Channel{client, nullptr}.write_all("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    } else {
      Channel{client, nullptr}.write_all("HTTP/1.1 200 Connection established\r\n\r\n");
      // Both ways until either side closes.
      pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      char buf[8192];
      for (bool open = true; open && !stop_;) {
        // A timeout comes back here with nothing to forward, which lets the loop condition see
        // `stop_`.
        if (::poll(p, 2, kPollMs) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const long n = ::read(p[i].fd, buf, sizeof buf);
          // `1 - i` is the opposite end: bytes from the client (0) go to upstream (1) and the
          // reverse. End of file, a read error or a failed write on one side ends both directions.
          open = n > 0 && Channel{p[1 - i].fd, nullptr}.write_all(std::string_view(buf, static_cast<std::size_t>(n)));
        }
      }
    }
    ::close(upstream);
    ::close(client);
  }
}

}  // namespace jorv::testing

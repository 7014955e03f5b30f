#pragma once

// A regular file whose reads never return while it lives, as on a network mount whose server went
// away: a one-file FUSE file system served by a child process inside a mount namespace of its
// own, so the machine's mounts are never touched, and reached through that child's
// /proc/<pid>/root. Looking it up, its attributes and opening it answer at once; a read is never
// answered, but for the first `answered` bytes, which read as `byte_at` gives them. Ending the
// fixture kills the child, which aborts the file system: a read still blocked then fails with an
// error. Needs root and /dev/fuse; `reason_unavailable()` says what was missing.
//
// Created and destroyed on the test's thread; `path()` may be used from any thread.

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "tests/agent/support/temp_dir.h"

namespace jorv::testing {

class StuckFile {
 public:
  static constexpr const char* kName = "stuck.bin";

  explicit StuckFile(uint64_t size, uint64_t answered = 0) : size_(size), answered_(answered) { start(); }
  ~StuckFile() { end(); }
  StuckFile(const StuckFile&) = delete;
  StuckFile& operator=(const StuckFile&) = delete;

  // The file's byte at `offset`.
  static char byte_at(uint64_t offset) { return static_cast<char>((offset * 131) >> 3); }

  // Empty when the file is there.
  const std::string& reason_unavailable() const { return reason_; }
  std::string path() const { return "/proc/" + std::to_string(server_) + "/root" + mount_.path() + "/" + kName; }

  // Kills the server: every blocked read ends with an error.
  void end() {
    if (server_ <= 0) return;
    ::kill(server_, SIGKILL);
    ::waitpid(server_, nullptr, 0);
    server_ = -1;
  }

 private:
  void start() {
    if (::geteuid() != 0) {
      reason_ = "needs root to mount a file system in a namespace of its own";
      return;
    }
    const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device < 0) {
      reason_ = std::string("cannot open /dev/fuse: ") + std::strerror(errno);
      return;
    }
    // Everything the child needs is made before the fork: it makes only system calls.
    const std::string options =
        "fd=" + std::to_string(device) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    const std::string target = mount_.path();
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      ::close(device);
      reason_ = "pipe failed";
      return;
    }
    server_ = ::fork();
    if (server_ == 0) {
      ::close(ready[0]);
      char ok = 0;
      if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          ::mount("jorv-stuck", target.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
        ok = 1;
      }
      (void)!::write(ready[1], &ok, 1);
      if (ok) serve(device, size_, answered_);
      ::_exit(0);
    }
    ::close(device);  // the child's copy is the only one: its end aborts the file system
    ::close(ready[1]);
    char ok = 0;
    pollfd wait{ready[0], POLLIN, 0};
    if (server_ < 0 || ::poll(&wait, 1, 30'000) != 1 || ::read(ready[0], &ok, 1) != 1 || ok != 1) {
      reason_ = "mounting a FUSE file system in a new mount namespace failed";
      end();
    }
    ::close(ready[0]);
  }

  static void fill_attr(fuse_attr& attr, uint64_t node, uint64_t size) {
    std::memset(&attr, 0, sizeof attr);
    attr.ino = node;
    attr.mode = node == FUSE_ROOT_ID ? (S_IFDIR | 0755) : (S_IFREG | 0444);
    attr.nlink = node == FUSE_ROOT_ID ? 2 : 1;
    attr.size = node == FUSE_ROOT_ID ? 0 : size;
    attr.blksize = 4096;
  }

  static void reply(int device, uint64_t unique, int error, const void* body, std::size_t size) {
    fuse_out_header header{static_cast<uint32_t>(sizeof header + size), error, unique};
    iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(body), size}};
    (void)!::writev(device, parts, size > 0 ? 2 : 1);
  }

  // The child's loop: answers until the file system goes; reads past `answered` are left
  // unanswered.
  [[noreturn]] static void serve(int device, uint64_t size, uint64_t answered) {
    static char request[1 << 17];
    const uint64_t file_node = 2;
    for (;;) {
      const ssize_t n = ::read(device, request, sizeof request);
      if (n < 0 && (errno == EINTR || errno == ENOENT)) continue;
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) ::_exit(0);
      fuse_in_header in;
      std::memcpy(&in, request, sizeof in);
      const char* body = request + sizeof in;
      switch (in.opcode) {
        case FUSE_INIT: {
          fuse_init_in init;
          std::memcpy(&init, body, sizeof init);
          fuse_init_out out{};
          out.major = FUSE_KERNEL_VERSION;
          out.minor = init.minor < FUSE_KERNEL_MINOR_VERSION ? init.minor : FUSE_KERNEL_MINOR_VERSION;
          out.max_readahead = init.max_readahead;
          out.max_write = 4096;
          reply(device, in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_LOOKUP: {
          if (in.nodeid != FUSE_ROOT_ID || std::strcmp(body, kName) != 0) {
            reply(device, in.unique, -ENOENT, nullptr, 0);
            break;
          }
          fuse_entry_out out{};
          out.nodeid = file_node;
          out.generation = 1;
          fill_attr(out.attr, file_node, size);
          reply(device, in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_GETATTR: {
          fuse_attr_out out{};
          fill_attr(out.attr, in.nodeid, size);
          reply(device, in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_OPEN: {
          fuse_open_out out{};
          out.fh = 1;
          out.open_flags = FOPEN_DIRECT_IO;
          reply(device, in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_READ: {
          fuse_read_in read;
          std::memcpy(&read, body, sizeof read);
          if (read.offset >= answered) break;  // never answered: the reader waits as on a dead mount
          static char data[1 << 20];
          const auto n = static_cast<std::size_t>(
              std::min<uint64_t>({read.size, answered - read.offset, sizeof data}));
          for (std::size_t i = 0; i < n; ++i) data[i] = byte_at(read.offset + i);
          reply(device, in.unique, 0, data, n);
          break;
        }
        case FUSE_FORGET:     // these two take no answer
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:  // the read stays unanswered all the same
          break;
        case FUSE_FLUSH:
        case FUSE_RELEASE:
          reply(device, in.unique, 0, nullptr, 0);
          break;
        default:
          reply(device, in.unique, -ENOSYS, nullptr, 0);
      }
    }
  }

  uint64_t size_;
  uint64_t answered_;
  TempDir mount_;
  pid_t server_ = -1;
  std::string reason_;
};

}  // namespace jorv::testing

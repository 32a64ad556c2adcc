/*
 * Reruns the test program inside a fresh network namespace, and offers rtnetlink helpers that
 * change and inspect links and routes. The parent forks; the child unshares its network and
 * executes the same binary with a suite filter and a marker variable. That marker makes the copy
 * register tests that an ordinary run leaves out, so registration must come before GoogleTest
 * starts running tests. The link and route helpers build a request, pass it to one shared exchange
 * function and read its replies; they act on the namespace of the calling thread.
 */
#include "HVXAccount/Tests/Support/NetworkNamespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace hvx::test {

namespace {

constexpr const char* kNamespaceVariable = "HVX_TEST_NETWORK_NAMESPACE";

class FunctionTest : public ::testing::Test {
 public:
  explicit FunctionTest(std::function<void()> body) : body_(std::move(body)) {}
  void TestBody() override { body_(); }

 private:
  std::function<void()> body_;
};

// Sends one rtnetlink request (with an acknowledgement asked for, or as a dump) and collects the answer's
// messages. `error` receives the kernel's errno (0 on success). False when the exchange itself failed.
bool netlinkRequest(nlmsghdr* request, std::vector<std::vector<char>>& replies, int& error) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  // The receive timeout turns a missing answer into a false result after 5 s instead of blocking
  // the test for good.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // The sequence number lets the loop below skip messages that do not answer this request.
  static std::uint32_t sequence = 1;
  request->nlmsg_seq = sequence++;
  // NLM_F_DUMP is made of two bits, so both must be set to count as a dump. A dump ends with
  // NLMSG_DONE; other requests need NLM_F_ACK, or a successful change would send nothing that ends
  // the loop.
  if ((request->nlmsg_flags & NLM_F_DUMP) != NLM_F_DUMP) request->nlmsg_flags |= NLM_F_ACK;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool ok = ::sendto(fd, request, request->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel) == static_cast<ssize_t>(request->nlmsg_len);
  error = 0;
  std::vector<char> buffer(64 * 1024);
  bool done = !ok;
  while (!done) {
    ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (received <= 0) {
      ok = false;
      break;
    }
    auto length = static_cast<unsigned int>(received);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
      if (message->nlmsg_seq != request->nlmsg_seq) continue;
      if (message->nlmsg_type == NLMSG_DONE) {
        done = true;
      } else if (message->nlmsg_type == NLMSG_ERROR) {
        // An acknowledgement is also an NLMSG_ERROR, with error 0. The kernel stores errors
        // negated: EPERM arrives as -1 and becomes 1 here.
        error = -static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error;
        done = true;
      } else {
        const char* begin = reinterpret_cast<const char*>(message);
        replies.emplace_back(begin, begin + message->nlmsg_len);
      }
    }
  }
  ::close(fd);
  return ok;
}

struct LinkRequest {
  nlmsghdr header;
  ifinfomsg body;
  char attributes[64];
};

LinkRequest linkRequest(std::uint16_t type, std::uint16_t flags, int index) {
  LinkRequest request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | flags;
  request.body.ifi_family = AF_UNSPEC;
  request.body.ifi_index = index;
  return request;
}

// Calls `visit` with each attribute of the link message `message`.
template <typename Visit>
void forEachLinkAttribute(const std::vector<char>& message, Visit visit) {
  const auto* header = reinterpret_cast<const nlmsghdr*>(message.data());
  const auto* body = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
  // What follows the two fixed parts (16 + 16 bytes) is attributes: a message of 100 bytes leaves
  // 68. RTA_NEXT lowers this count until RTA_OK refuses.
  int length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
  for (auto* attribute = IFLA_RTA(body); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
    visit(attribute);
  }
}

}  // namespace

bool insideTestNamespace() { return std::getenv(kNamespaceVariable) != nullptr; }

bool registerNamespaceTest(const char* suite, const char* name, std::function<void()> body, const char* file,
                           int line) {
  // Outside the namespace the test stays unregistered, so an ordinary run neither lists nor runs
  // it; the result is true either way.
  if (!insideTestNamespace()) return true;
  ::testing::RegisterTest(suite, name, nullptr, nullptr, file, line,
                          [body]() -> ::testing::Test* { return new FunctionTest(body); });
  return true;
}

NamespaceRun runNamespaceTests(const std::string& suite, std::chrono::seconds timeout) {
  NamespaceRun run;
  if (::geteuid() != 0) {
    run.skipReason = "making a network namespace needs root (CAP_SYS_ADMIN); running as uid " +
                     std::to_string(::geteuid());
    return run;
  }
  char executable[4096] = {};
  // readlink adds no terminating zero; the zeroed array and the one byte held back supply it.
  ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
  if (length <= 0) {
    run.skipReason = std::string("cannot find the test program: ") + std::strerror(errno);
    return run;
  }
  // Everything the child needs is prepared before fork: after it, the child only makes system calls.
  std::string filter = "--gtest_filter=" + suite + ".*";
  // The vectors hold pointers into filter and marker, so both strings must stay alive and
  // unchanged until the exec.
  std::vector<char*> arguments = {executable, filter.data(), nullptr};
  std::string marker = std::string(kNamespaceVariable) + "=1";
  std::vector<char*> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) environment.push_back(*variable);
  environment.push_back(marker.data());
  environment.push_back(nullptr);

  // Close-on-exec makes this pipe tell how the exec went: success closes the write end and the
  // parent reads end of file, while failure sends two ints, the failed step and its errno.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    run.skipReason = std::string("pipe2: ") + std::strerror(errno);
    return run;
  }
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    int failure[2] = {0, 0};
    // Done in the child so that the parent keeps its own network; the new namespace survives the
    // exec.
    if (::unshare(CLONE_NEWNET) != 0) {
      failure[0] = 1;
    } else {
      ::execve(executable, arguments.data(), environment.data());
      failure[0] = 2;
    }
    failure[1] = errno;
    [[maybe_unused]] auto written = ::write(report[1], failure, sizeof failure);
    ::_exit(127);
  }
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    run.skipReason = std::string("fork: ") + std::strerror(errno);
    return run;
  }

  int failure[2] = {0, 0};
  ssize_t got;
  // The parent has closed its own write end by now; otherwise end of file would never come.
  do {
    got = ::read(report[0], failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status;
    ::waitpid(child, &status, 0);
    if (failure[0] == 1) {
      run.skipReason = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(failure[1]);
      return run;
    }
    ADD_FAILURE() << "cannot run the test program in the namespace: " << std::strerror(failure[1]);
    run.ran = true;
    return run;
  }

  // The exec succeeded; wait for the namespace copy to finish, killing it when it overruns.
  run.ran = true;
  // A process descriptor becomes readable when the child ends, which lets poll wait with a limit;
  // waitpid takes none.
  int processDescriptor = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (processDescriptor >= 0) {
    pollfd descriptor{processDescriptor, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&descriptor, 1, static_cast<int>(std::chrono::milliseconds(timeout).count()));
    } while (ready < 0 && errno == EINTR);
    ::close(processDescriptor);
    if (ready == 0) {
      ::kill(child, SIGKILL);
      ADD_FAILURE() << "the namespace tests did not finish within " << timeout.count() << " s";
    }
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Signals follow the shell's convention: a child killed by SIGKILL (9) gives 128 + 9 = 137.
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

bool setLinkUp(const std::string& name, bool up) {
  const int index = static_cast<int>(::if_nametoindex(name.c_str()));
  if (index == 0) {
    ADD_FAILURE() << "no link named " << name;
    return false;
  }
  auto request = linkRequest(RTM_NEWLINK, 0, index);
  // ifi_change is the mask of flags to touch: with IFF_UP alone the link's other flags keep their
  // values, and a zero in ifi_flags takes the link down.
  request.body.ifi_change = IFF_UP;
  request.body.ifi_flags = up ? IFF_UP : 0;
  std::vector<std::vector<char>> replies;
  int error = 0;
  if (!netlinkRequest(&request.header, replies, error) || error != 0) {
    ADD_FAILURE() << "setting " << name << (up ? " up" : " down") << " failed: " << std::strerror(error);
    return false;
  }
  return true;
}

std::vector<std::string> linkNames() {
  auto request = linkRequest(RTM_GETLINK, NLM_F_DUMP, 0);
  std::vector<std::vector<char>> replies;
  int error = 0;
  std::vector<std::string> names;
  if (!netlinkRequest(&request.header, replies, error)) return names;
  for (const auto& reply : replies) {
    forEachLinkAttribute(reply, [&](const rtattr* attribute) {
      if (attribute->rta_type == IFLA_IFNAME)
        names.emplace_back(static_cast<const char*>(RTA_DATA(attribute)));
    });
  }
  return names;
}

std::optional<unsigned long long> transmittedPackets(const std::string& name) {
  const int index = static_cast<int>(::if_nametoindex(name.c_str()));
  if (index == 0) return std::nullopt;
  auto request = linkRequest(RTM_GETLINK, 0, index);
  std::vector<std::vector<char>> replies;
  int error = 0;
  // Without the dump flag the kernel answers with the one link and then the acknowledgement, so
  // the first reply is the link asked for.
  if (!netlinkRequest(&request.header, replies, error) || error != 0 || replies.empty()) return std::nullopt;
  std::optional<unsigned long long> packets;
  forEachLinkAttribute(replies.front(), [&](const rtattr* attribute) {
    if (attribute->rta_type == IFLA_STATS64 && RTA_PAYLOAD(attribute) >= sizeof(rtnl_link_stats64)) {
      rtnl_link_stats64 statistics;
      // Attributes are aligned to 4 bytes only, less than 64-bit counters may need, so the
      // structure is copied out rather than read in place.
      std::memcpy(&statistics, RTA_DATA(attribute), sizeof statistics);
      packets = statistics.tx_packets;
    }
  });
  return packets;
}

// Asks the kernel for the route it would pick for this address, without sending a packet there.
// With no route the answer is an error such as ENETUNREACH, which gives false.
bool kernelHasRouteTo(const std::string& address) {
  struct {
    nlmsghdr header;
    rtmsg body;
    char attributes[64];
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  unsigned char bytes[16];
  std::size_t size;
  if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) {
    request.body.rtm_family = AF_INET;
    request.body.rtm_dst_len = 32;
    size = 4;
  } else if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
    request.body.rtm_family = AF_INET6;
    request.body.rtm_dst_len = 128;
    size = 16;
  } else {
    ADD_FAILURE() << "not a numeric address: " << address;
    return false;
  }
  auto* attribute =
      reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
  attribute->rta_type = RTA_DST;
  attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  std::memcpy(RTA_DATA(attribute), bytes, size);
  // The total now takes in the attribute: 28 + 8 = 36 bytes for IPv4, 28 + 20 = 48 for IPv6.
  request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
  std::vector<std::vector<char>> replies;
  int error = 0;
  return netlinkRequest(&request.header, replies, error) && error == 0 && !replies.empty();
}

}  // namespace hvx::test

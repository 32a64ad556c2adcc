// The platform's own reachability targets: route and link state from the kernel over rtnetlink, host
// names through the system resolver on a worker thread, and one process-wide rtnetlink listener that
// tells scheduled targets about network changes.
#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "HVXAccount/Platform/Dispatch.h"
#include "HVXAccount/Platform/Reachability.h"

namespace hvx::platform {

namespace {

// ---------------------------------------------------------------------------------------------------
// One-shot rtnetlink queries. Each query uses its own socket, so queries from any number of threads
// never share state; the kernel answers from its tables and no packet is sent.

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

constexpr std::size_t kReceiveBufferSize = 32 * 1024;

FileDescriptor openRouteSocket() {
  FileDescriptor fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) return fd;
  // A kernel that does not answer must not hang the caller.
  timeval timeout{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) fd.reset();
  return fd;
}

void addAttribute(nlmsghdr* message, std::size_t capacity, unsigned short type, const void* data,
                  std::size_t length) {
  const std::size_t attributeLength = RTA_LENGTH(length);
  if (NLMSG_ALIGN(message->nlmsg_len) + RTA_ALIGN(attributeLength) > capacity) return;
  auto* attribute =
      reinterpret_cast<rtattr*>(reinterpret_cast<char*>(message) + NLMSG_ALIGN(message->nlmsg_len));
  attribute->rta_type = type;
  attribute->rta_len = static_cast<unsigned short>(attributeLength);
  std::memcpy(RTA_DATA(attribute), data, length);
  message->nlmsg_len =
      static_cast<std::uint32_t>(NLMSG_ALIGN(message->nlmsg_len) + RTA_ALIGN(attributeLength));
}

// The kernel's answer to one request: the reply message (copied), or the error it sent.
struct NetlinkAnswer {
  int error = 0;            // the kernel's errno for the request; 0 with a reply
  std::vector<char> reply;  // the reply message when error == 0
};

std::atomic<std::uint32_t> gSequence{1};

// Sends `request` and waits for the kernel's answer to it. None when the exchange itself failed.
std::optional<NetlinkAnswer> exchange(nlmsghdr* request, std::uint16_t replyType) {
  FileDescriptor fd = openRouteSocket();
  if (!fd.valid()) return std::nullopt;
  request->nlmsg_seq = gSequence.fetch_add(1, std::memory_order_relaxed);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd.get(), request, request->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(request->nlmsg_len)) return std::nullopt;

  std::vector<char> buffer(kReceiveBufferSize);
  for (;;) {
    ssize_t received = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) return std::nullopt;
    auto length = static_cast<unsigned int>(received);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
      if (message->nlmsg_seq != request->nlmsg_seq) continue;
      if (message->nlmsg_type == NLMSG_ERROR) {
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::nullopt;
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        if (error->error == 0) continue;  // an acknowledgement; the reply comes separately
        return NetlinkAnswer{-error->error, {}};
      }
      if (message->nlmsg_type == replyType) {
        const char* begin = reinterpret_cast<const char*>(message);
        return NetlinkAnswer{0, std::vector<char>(begin, begin + message->nlmsg_len)};
      }
    }
  }
}

struct Route {
  unsigned char type = RTN_UNSPEC;
  int outputInterface = 0;
  bool hasGateway = false;
};

// The route the kernel would use for `destination`: none in `route` when it has none; false when the
// kernel could not be asked.
bool lookUpRoute(const sockaddr_storage& destination, std::optional<Route>& route) {
  struct {
    nlmsghdr header;
    rtmsg body;
    char attributes[64];
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  if (destination.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(destination);
    request.body.rtm_family = AF_INET;
    request.body.rtm_dst_len = 32;
    addAttribute(&request.header, sizeof request, RTA_DST, &v4.sin_addr, sizeof v4.sin_addr);
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(destination);
    request.body.rtm_family = AF_INET6;
    request.body.rtm_dst_len = 128;
    addAttribute(&request.header, sizeof request, RTA_DST, &v6.sin6_addr, sizeof v6.sin6_addr);
    if (v6.sin6_scope_id != 0) {
      // A link-local destination is reached through the link its scope names.
      const std::uint32_t interface = v6.sin6_scope_id;
      addAttribute(&request.header, sizeof request, RTA_OIF, &interface, sizeof interface);
    }
  }

  auto answer = exchange(&request.header, RTM_NEWROUTE);
  if (!answer) return false;
  route.reset();
  // Any refusal (no route, unreachable, prohibited, blackhole) means there is no way there.
  if (answer->error != 0) return true;

  auto* message = reinterpret_cast<nlmsghdr*>(answer->reply.data());
  if (message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
  const auto* body = static_cast<const rtmsg*>(NLMSG_DATA(message));
  Route found;
  found.type = body->rtm_type;
  int length = static_cast<int>(RTM_PAYLOAD(message));
  for (auto* attribute = RTM_RTA(body); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
    if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
      std::uint32_t interface;
      std::memcpy(&interface, RTA_DATA(attribute), sizeof interface);
      found.outputInterface = static_cast<int>(interface);
    } else if (attribute->rta_type == RTA_GATEWAY || attribute->rta_type == RTA_VIA) {
      found.hasGateway = true;
    }
  }
  route = found;
  return true;
}

// The flags (IFF_*) of link `index`: none in `flags` when the link is gone; false when the kernel
// could not be asked.
bool lookUpLinkFlags(int index, std::optional<unsigned int>& flags) {
  struct {
    nlmsghdr header;
    ifinfomsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.ifi_family = AF_UNSPEC;
  request.body.ifi_index = index;
  auto answer = exchange(&request.header, RTM_NEWLINK);
  if (!answer) return false;
  flags.reset();
  if (answer->error != 0) return true;
  auto* message = reinterpret_cast<nlmsghdr*>(answer->reply.data());
  if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return false;
  flags = static_cast<const ifinfomsg*>(NLMSG_DATA(message))->ifi_flags;
  return true;
}

bool routeLeadsSomewhere(unsigned char type) {
  switch (type) {
    case RTN_UNICAST:
    case RTN_LOCAL:
    case RTN_BROADCAST:
    case RTN_ANYCAST:
    case RTN_MULTICAST:
      return true;
    default:  // unreachable, blackhole, prohibit, throw, nat, ...
      return false;
  }
}

// The address whose route is looked up for `destination`. An unspecified address (0.0.0.0, ::) asks
// whether this host can reach the network at large; the kernel would route it to itself, so a documentation
// address (RFC 5737, RFC 3849), which follows the default route, is looked up in its place. An IPv4-mapped
// IPv6 address is looked up as the IPv4 address it carries.
sockaddr_storage routeQueryAddress(const sockaddr_storage& destination) {
  sockaddr_storage query = destination;
  if (destination.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(destination);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], sizeof v4.sin_addr);
      query = {};
      std::memcpy(&query, &v4, sizeof v4);
    } else if (IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr)) {
      inet_pton(AF_INET6, "2001:db8::1", &reinterpret_cast<sockaddr_in6&>(query).sin6_addr);
    }
  }
  if (query.ss_family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(query);
    if (v4.sin_addr.s_addr == htonl(INADDR_ANY)) inet_pton(AF_INET, "192.0.2.1", &v4.sin_addr);
  }
  return query;
}

// The flags of one address now; none when the kernel could not be asked.
std::optional<ReachabilityFlags> flagsForAddress(const sockaddr_storage& destination) {
  std::optional<Route> route;
  if (!lookUpRoute(routeQueryAddress(destination), route)) return std::nullopt;
  if (!route || !routeLeadsSomewhere(route->type)) return 0;

  ReachabilityFlags flags = 0;
  if (route->type == RTN_LOCAL) flags |= ReachabilityFlagIsLocalAddress;
  if (!route->hasGateway) flags |= ReachabilityFlagIsDirect;
  // A link that is taken down keeps its routes (127.0.0.1 stays routed through a downed loopback link), so
  // the route alone says nothing: the link must be up and its operational state running.
  std::optional<unsigned int> linkFlags;
  if (!lookUpLinkFlags(route->outputInterface, linkFlags)) return std::nullopt;
  if (linkFlags && (*linkFlags & IFF_UP) && (*linkFlags & IFF_RUNNING)) flags |= ReachabilityFlagReachable;
  return flags;
}

// ---------------------------------------------------------------------------------------------------
// Targets.

// What a target knows, shared with the listener thread and the resolver's worker, which may outlive it.
class TargetState : public std::enable_shared_from_this<TargetState> {
 public:
  TargetState(const sockaddr* address, std::size_t length) { std::memcpy(&address_, address, length); }
  explicit TargetState(std::string name) : name_(std::move(name)), isName_(true) {}

  void setPoster(ReachabilityTarget::ChangePoster poster) { poster_ = std::move(poster); }

  // The flags now; none when they cannot be read.
  std::optional<ReachabilityFlags> currentFlags() {
    if (!isName_) return flagsForAddress(address_);
    std::vector<sockaddr_storage> addresses;
    bool retry = false;
    {
      std::lock_guard lock(mutex_);
      if (!resolved_) return std::nullopt;
      addresses = addresses_;
      // A name that did not resolve is tried again now and then, so a resolver that failed once while
      // the network stayed unchanged does not leave the name unreachable for good.
      retry = addresses.empty() && !resolving_ && Clock::now() - lastAttempt_ >= kRetryInterval;
    }
    if (retry) resolve(shared_from_this());
    // The first address that can be reached decides; a name without addresses cannot be reached.
    std::optional<ReachabilityFlags> first;
    for (const auto& address : addresses) {
      auto flags = flagsForAddress(address);
      if (flags && (*flags & ReachabilityFlagReachable)) return flags;
      if (!first) first = flags;
    }
    return addresses.empty() ? std::optional<ReachabilityFlags>(0) : first;
  }

  // Remembers the flags now as the ones last reported (when the target is scheduled).
  void takeBaseline() {
    std::lock_guard evaluation(evaluationMutex_);
    lastFlags_ = currentFlags();
  }

  // The network changed: report the new flags if they differ from the last ones. A name is resolved again
  // first, since its addresses may depend on the network too.
  void networkChanged(const std::shared_ptr<TargetState>& self) {
    if (isName_) {
      resolve(self);
    } else {
      reportIfChanged();
    }
  }

  // Posts a change when the flags now differ from the ones last delivered (or taken as the baseline).
  //
  // The host reads the state again when a change is delivered, which may be a while after it was posted;
  // so the flags that count as delivered are read at delivery, not at posting. Otherwise a change posted
  // while the link was up but delivered while it was briefly down would leave the host with "down" once
  // the link is back up and the flags seem unchanged.
  void reportIfChanged() {
    std::lock_guard evaluation(evaluationMutex_);
    auto flags = currentFlags();
    if (flags == lastFlags_) return;
    lastFlags_ = flags;
    if (!poster_) return;
    std::weak_ptr<TargetState> weak = weak_from_this();
    poster_(flags.value_or(0), [weak, posted = flags.value_or(0)] {
      auto state = weak.lock();
      return state ? state->flagsAtDelivery() : posted;
    });
  }

  ReachabilityFlags flagsAtDelivery() {
    std::lock_guard evaluation(evaluationMutex_);
    lastFlags_ = currentFlags();
    return lastFlags_.value_or(0);
  }

  // Starts resolving the name on a worker thread; the newest resolution wins.
  static void resolve(const std::shared_ptr<TargetState>& self) {
    std::uint64_t generation;
    {
      std::lock_guard lock(self->mutex_);
      generation = ++self->generation_;
      self->resolving_ = true;
      self->lastAttempt_ = Clock::now();
    }
    std::weak_ptr<TargetState> weak = self;
    DispatchQueue::global()->async([weak, name = self->name_, generation] {
      bool transientFailure = false;
      auto addresses = resolveName(name, transientFailure);
      auto state = weak.lock();
      if (!state) return;
      {
        std::lock_guard lock(state->mutex_);
        if (generation != state->generation_) return;  // a newer resolution is under way
        state->resolving_ = false;
        // A resolver that could not answer this time (no server reachable, say) says nothing about the
        // name: the addresses found before stay in use.
        if (!(transientFailure && !state->addresses_.empty())) state->addresses_ = std::move(addresses);
        state->resolved_ = true;
      }
      state->reportIfChanged();
    });
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kRetryInterval = std::chrono::seconds(30);

  // The addresses of `name`; none when it does not resolve. `transientFailure` tells a resolver that could
  // not answer now from a name that does not exist.
  static std::vector<sockaddr_storage> resolveName(const std::string& name, bool& transientFailure) {
    std::vector<sockaddr_storage> addresses;
    if (name.empty()) return addresses;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &results);
    if (status != 0) {
      transientFailure = status == EAI_AGAIN || status == EAI_SYSTEM || status == EAI_MEMORY;
      return addresses;
    }
    for (auto* result = results; result != nullptr; result = result->ai_next) {
      if ((result->ai_family != AF_INET && result->ai_family != AF_INET6) ||
          result->ai_addrlen > sizeof(sockaddr_storage)) {
        continue;
      }
      sockaddr_storage address{};
      std::memcpy(&address, result->ai_addr, result->ai_addrlen);
      addresses.push_back(address);
    }
    ::freeaddrinfo(results);
    return addresses;
  }

  sockaddr_storage address_{};
  const std::string name_;
  const bool isName_ = false;
  ReachabilityTarget::ChangePoster poster_;  // set once, before the state is shared

  std::mutex mutex_;  // guards the resolution fields
  bool resolved_ = false;
  std::vector<sockaddr_storage> addresses_;
  std::uint64_t generation_ = 0;
  bool resolving_ = false;
  Clock::time_point lastAttempt_{};

  std::mutex evaluationMutex_;  // one evaluation at a time, so reports keep the order of the flags read
  std::optional<ReachabilityFlags> lastFlags_;
};

// The one rtnetlink listener of the process. It runs while at least one target is scheduled: a socket
// joined to the link, address and route groups of IPv4 and IPv6, read on a thread of its own.
class ChangeMonitor {
 public:
  static ChangeMonitor& shared() {
    static ChangeMonitor* const monitor = new ChangeMonitor();  // never destroyed, as the worker pool
    return *monitor;
  }

  void add(const std::shared_ptr<TargetState>& state) {
    {
      std::lock_guard lock(mutex_);
      targets_.push_back(state);
      if (!listener_) listener_ = Listener::start(*this);
    }
    // Joined before the baseline is taken, so no change after it is missed.
    state->takeBaseline();
  }

  void remove(const TargetState* state) {
    std::shared_ptr<Listener> stopping;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(targets_, [&](const auto& target) { return target.get() == state; });
      if (targets_.empty()) stopping = std::move(listener_);
    }
    if (stopping) stopping->stop();
  }

 private:
  class Listener {
   public:
    static std::shared_ptr<Listener> start(ChangeMonitor& monitor) {
      auto listener = std::make_shared<Listener>();
      listener->socket_ =
          FileDescriptor(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
      listener->wake_ = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!listener->socket_.valid() || !listener->wake_.valid()) return listener;  // no changes to report
      sockaddr_nl local{};
      local.nl_family = AF_NETLINK;
      local.nl_groups =
          RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
      if (::bind(listener->socket_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        listener->socket_.reset();
        return listener;
      }
      listener->thread_ = std::thread([&monitor, raw = listener.get()] { raw->run(monitor); });
      return listener;
    }

    void stop() {
      if (wake_.valid()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
      }
      if (thread_.joinable()) thread_.join();
    }

    ~Listener() {
      if (thread_.joinable()) stop();
    }

   private:
    // Reads every message waiting; answers false when the listener must end.
    bool drain() {
      std::vector<char> buffer(kReceiveBufferSize);
      for (;;) {
        ssize_t received = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (received > 0) continue;  // any message may be a change; its content does not matter
        if (received < 0 && errno == EINTR) continue;
        // ENOBUFS: messages were lost, which is a change as well.
        return received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS);
      }
    }

    void run(ChangeMonitor& monitor) {
      pollfd descriptors[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      for (;;) {
        if (::poll(descriptors, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (descriptors[1].revents != 0) return;
        if (descriptors[0].revents == 0) continue;
        if (!drain()) return;
        // One change (a link going down) arrives as a burst of link, address and route messages: let the
        // burst end, so targets are evaluated once on the settled state.
        for (int round = 0; round < 5; ++round) {
          pollfd settle[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
          if (::poll(settle, 2, 20) <= 0) break;
          if (settle[1].revents != 0) return;
          if (!drain()) return;
        }
        for (const auto& target : monitor.snapshot()) target->networkChanged(target);
      }
    }

    FileDescriptor socket_;
    FileDescriptor wake_;
    std::thread thread_;
  };

  std::vector<std::shared_ptr<TargetState>> snapshot() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<TargetState>> targets_;  // the scheduled ones
  std::shared_ptr<Listener> listener_;
};

class NetlinkReachabilityTarget final : public ReachabilityTarget {
 public:
  explicit NetlinkReachabilityTarget(std::shared_ptr<TargetState> state) : state_(std::move(state)) {
    state_->setPoster(changePoster());
  }
  ~NetlinkReachabilityTarget() override { unscheduleFromMainQueue(); }

  bool getFlags(ReachabilityFlags& flags) override {
    auto current = state_->currentFlags();
    if (!current) return false;
    flags = *current;
    return true;
  }

 private:
  void didSchedule() override { ChangeMonitor::shared().add(state_); }
  void didUnschedule() override { ChangeMonitor::shared().remove(state_.get()); }

  std::shared_ptr<TargetState> state_;
};

class SystemReachabilityFactory final : public ReachabilityFactory {
 public:
  std::shared_ptr<ReachabilityTarget> createWithName(const std::string& name) override {
    auto state = std::make_shared<TargetState>(name);
    auto target = std::make_shared<NetlinkReachabilityTarget>(state);
    TargetState::resolve(state);
    return target;
  }

  std::shared_ptr<ReachabilityTarget> createWithAddress(const sockaddr* address) override {
    if (address == nullptr) return nullptr;
    std::size_t length;
    if (address->sa_family == AF_INET) {
      length = sizeof(sockaddr_in);
    } else if (address->sa_family == AF_INET6) {
      length = sizeof(sockaddr_in6);
    } else {
      return nullptr;
    }
    return std::make_shared<NetlinkReachabilityTarget>(std::make_shared<TargetState>(address, length));
  }
};

}  // namespace

std::shared_ptr<ReachabilityFactory> ReachabilityFactory::system() {
  static const auto factory = std::make_shared<SystemReachabilityFactory>();
  return factory;
}

}  // namespace hvx::platform
